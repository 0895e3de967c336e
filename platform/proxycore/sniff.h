// Names read from a flow's first bytes, for routing.
#pragma once

#include <string>
#include <string_view>

namespace stavel::proxycore {

enum class SniffResult { Found, NeedMore, NotThis };
struct Sniffed {
  SniffResult result;
  std::string host;
  std::string protocol;  // "http", "tls", "quic"
};
Sniffed SniffHttp(std::string_view first_bytes);
Sniffed SniffTls(std::string_view first_bytes);
Sniffed SniffQuic(std::string_view datagram);

}  // namespace stavel::proxycore
