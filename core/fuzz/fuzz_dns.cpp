// libFuzzer target: any bytes as a DNS message. The reader must never read
// outside the message, and the DNS module must answer every query of at
// least a header with that query's id, without asking any server. A
// message cut to fit a UDP client must stay a readable message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/dns/dns.h"
#include "core/dns/dnsmsg.h"
#include "core/fuzz/fuzz_conn.h"

namespace px = stavel::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static px::DnsModule* module = [] {
    auto cfg = px::Load(R"({"dns": {"servers": [], "queryStrategy": "UseIPv4"}})");
    if (!cfg) std::abort();
    auto m = px::DnsModule::Create(**cfg, {});
    if (!m) std::abort();
    return m->release();
  }();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto m = px::dnsmsg::Parse(in)) {
    if (m->questionsEnd > size) std::abort();
    for (const auto& r : m->records) {
      if (r.end > size || r.rdataAt + r.rdlength != r.end || r.ttlAt + 4 > r.rdataAt) std::abort();
      if (r.type == px::dnsmsg::kTypeSOA) px::dnsmsg::SoaMinimum(in, r);
    }
    // Cut for a classic client, what is kept must read again and fit.
    std::string cut = px::dnsmsg::FitUdp(in, px::dnsmsg::kUdpClassicSize);
    if (cut.size() < size && (cut.size() > px::dnsmsg::kUdpClassicSize || !px::dnsmsg::Parse(cut)))
      std::abort();
  }
  std::string answer;
  std::string query(in);
  auto ask = [&]() -> px::Task<void> {
    stavel::base::Context bg;
    answer = co_await module->Answer(bg, query);
  };
  px::fuzzing::RunHere(ask());
  if (size < 12) {
    if (!answer.empty()) std::abort();
  } else if (answer.size() < 12 || answer.compare(0, 2, in.substr(0, 2)) != 0) {
    std::abort();
  }
  return 0;
}
