// libFuzzer target: any bytes as the first bytes of a TCP stream and as a UDP
// datagram. The sniffers must never crash, and a name they find is a name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/route/sniff.h"

namespace {

void Check(const stavel::core::Sniffed& s) {
  using stavel::core::SniffResult;
  if (s.result != SniffResult::Found) {
    if (!s.host.empty()) std::abort();
    return;
  }
  if (s.host.empty() || s.host.size() > 253 || s.protocol.empty()) std::abort();
  for (char c : s.host)
    if ((c >= 'A' && c <= 'Z') || c == ' ' || c == '\r' || c == '\n') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Check(stavel::core::SniffHttp(in));
  Check(stavel::core::SniffTls(in));
  Check(stavel::core::SniffQuic(in));
  return 0;
}
