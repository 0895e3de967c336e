// Reading the destination's name from the first bytes of a flow: the Host
// header of an HTTP request, the server name of a TLS ClientHello and that of
// a QUIC v1 Initial packet. Each sniffer is a pure function of the bytes it
// is given, so the caller buffers the flow's first bytes and calls again with
// more of them while the answer is NeedMore.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace stavel::core {

enum class SniffResult {
  Found,     // host holds the name
  NeedMore,  // the bytes so far are a prefix of something this sniffer reads
  NotThis,   // not this protocol, malformed, or no name in it
};

struct Sniffed {
  SniffResult result = SniffResult::NotThis;
  std::string host;      // lower case, without port or trailing dot; set only when Found
  std::string protocol;  // "http", "tls" or "quic"; set only when Found
};

// The largest ClientHello the TLS and QUIC sniffers read; a longer one is
// NotThis. A caller never needs to buffer more than kSniffMaxBytes of a
// stream's first bytes: past that every sniffer has decided.
inline constexpr size_t kMaxClientHello = 16384;
inline constexpr size_t kSniffMaxBytes = kMaxClientHello + 1024;

// The Host header of an HTTP/1.x request (request line and headers).
Sniffed SniffHttp(std::string_view first_bytes);
// The server name of a TLS ClientHello, which may span several records and
// arrive in several segments.
Sniffed SniffTls(std::string_view first_bytes);
// The server name of a QUIC v1 client Initial. datagram is one UDP datagram,
// or several of one flow joined in order when the ClientHello does not fit
// into the first (NeedMore says so).
Sniffed SniffQuic(std::string_view datagram);

}  // namespace stavel::core
