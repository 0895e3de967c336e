// libFuzzer target: any text as a routing setting. Lines make up the rules:
// the first byte of a line picks the kind and the action, the rest, split at
// '|', gives the values. Whatever passes must check again to itself, and
// resolving it must not fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/routing/routing.h"

using namespace stavel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* kinds[] = {"domain", "ip", "process", "category", "other"};
  static const char* actions[] = {"proxy", "direct", "block", "Proxy"};
  std::string_view in(reinterpret_cast<const char*>(data), size);
  routing::Routing r;
  r.RU = size % 2 == 1;
  while (!in.empty()) {
    auto nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    if (line.empty()) continue;
    unsigned char sel = static_cast<unsigned char>(line[0]);
    routing::Rule rule{kinds[sel % 5], {}, actions[(sel / 5) % 4]};
    line.remove_prefix(1);
    while (true) {
      auto bar = line.find('|');
      rule.Values.emplace_back(line.substr(0, bar));
      if (bar == std::string_view::npos) break;
      line.remove_prefix(bar + 1);
    }
    r.Rules.push_back(std::move(rule));
  }
  auto checked = routing::CheckAll(r);
  if (!checked) {
    if (checked.error().Text().empty()) std::abort();
    return 0;
  }
  auto again = routing::CheckAll(*checked);
  if (!again || !(*again == *checked)) std::abort();
  auto cats = std::make_shared<const routing::CategoryIndex>(
      routing::CategoryIndex{{"google", {"cn"}}, {"category-ru", {}}});
  (void)routing::Resolve(*checked, cats);
  return 0;
}
