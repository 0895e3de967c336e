// libFuzzer target: any body of the settings request, read as the route
// reads it, with the routing part checked as the core object checks it.
// What passes the check must check again to itself and read back from its
// own JSON form unchanged.
#include <cstdlib>
#include <string_view>

#include "internal/base/json.h"
#include "internal/daemon/wire.h"
#include "internal/ipc/ipc.h"
#include "internal/routing/routing.h"

using namespace stavel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto j = base::ParseJson(in);
  if (!j) {
    if (j.error().Text().empty()) std::abort();
    return 0;
  }
  ipc::Settings s;
  if (base::Error e = ipc::FromJson(*j, s)) {
    if (e.Text().empty()) std::abort();
    return 0;
  }
  if (!s.Routing) return 0;
  auto checked = routing::CheckAll(daemon::fromWire(*s.Routing));
  if (!checked) {
    if (checked.error().Text().empty()) std::abort();
    return 0;
  }
  auto again = routing::CheckAll(*checked);
  if (!again || !(*again == *checked)) std::abort();
  auto text = base::ParseJson(base::DumpJson(ipc::ToJson(daemon::toWire(*checked))));
  if (!text) std::abort();
  ipc::Routing back;
  if (ipc::FromJson(*text, back) || !(daemon::fromWire(back) == *checked)) std::abort();
  return 0;
}
