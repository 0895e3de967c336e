// The layers between an outbound protocol and its server's TCP connection:
// TLS and WebSocket, each a stream over a stream, and the pieces of the
// protocols' wire forms that more than one protocol shares.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/internal.h"
#include "core/loop/stream.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace stavel::core {

struct TlsOptions {
  std::string serverName;  // a host name (sent as SNI) or an address literal
  std::vector<std::string> alpn;
  bool allowInsecure = false;
};

// A TLS client session over c, handshaken, on the calling coroutine's
// executor. The certificate is verified against the default trust store
// (SSL_CERT_FILE and SSL_CERT_DIR apply, read once at the first session of
// the process) and the server name. The stream ends cleanly only at the
// server's close_notify; a connection that ends without one is an error
// (the data may have been cut short). CloseWrite sends close_notify and ends
// the lower stream's sending side.
Task<base::Result<std::unique_ptr<Stream>>> ClientTlsStream(base::Context ctx,
                                                            std::unique_ptr<Stream> c,
                                                            TlsOptions o);

// A WebSocket client over c after the opening handshake for path with this
// Host header, on the calling coroutine's executor; data travels in masked
// binary frames. CloseWrite sends a close frame and ends the lower stream's
// sending side; the stream ends cleanly at the server's close frame, and a
// connection that ends without one is an error.
Task<base::Result<std::unique_ptr<Stream>>> ClientWebSocketStream(base::Context ctx,
                                                                  std::unique_ptr<Stream> c,
                                                                  std::string host,
                                                                  std::string path);
// The framing alone, over a stream whose handshake is done; buffered holds
// bytes of the stream read past the handshake. For the fuzz target.
std::unique_ptr<Stream> WebSocketStreamFrames(std::unique_ptr<Stream> c, std::string buffered,
                                              const Executor& ex);
struct Transport;
// The "grpc" or "http" transport to host:port on the calling coroutine's
// executor: TCP, TLS with ALPN h2 (always for "http"), and one HTTP/2
// request for the stream.
Task<base::Result<std::unique_ptr<Stream>>> DialH2Transport(base::Context ctx, std::string host,
                                                            int port, Transport t, SockOpt so);

// A payload larger than this in one WebSocket frame from the server is
// refused: no protocol over it sends more than a few tens of kilobytes.
inline constexpr uint64_t kMaxWsFrame = 1 << 24;

// An address as SOCKS5 and trojan write it: type (1 IPv4, 3 name, 4 IPv6),
// address, port.
base::Result<std::string> SocksAddr(const Dest& d);
// Reads one such address; the inverse of SocksAddr.
Task<base::Error> ReadSocksAddr(Stream& c, Dest* out);

// The datagrams of trojan and vless travel over the stream, each behind a
// 16-bit length. DatagramLength appends it, and refuses a payload that the
// field cannot hold.
base::Error DatagramLength(size_t size, std::string* out);
// Reads a datagram of len bytes into buf, cut to n; what does not fit is
// read and dropped, so that the next one starts where it should.
Task<base::Result<size_t>> ReadDatagram(Stream& c, size_t len, std::span<char> buf);

// The framings that the protocols read from their servers, over a stream
// whose request has been sent. For the fuzz targets.
std::unique_ptr<Datagrams> TrojanDatagrams(std::unique_ptr<Stream> c);
std::unique_ptr<Datagrams> VlessDatagrams(std::unique_ptr<Stream> c, Dest to);
std::unique_ptr<Stream> VlessStream(std::unique_ptr<Stream> c);

// "8-4-4-4-12" hexadecimal (or the 32 digits alone) into 16 bytes.
bool ParseUuid(std::string_view text, std::array<uint8_t, 16>* out);

}  // namespace stavel::core
