// The outbound protocols. Each protocol reads its own members when the
// configuration loads (so the check refuses what it cannot use) and is then
// asked for TCP streams and UDP associations by the router.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/internal.h"
#include "core/loop/stream.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace stavel::core {

// A UDP association through an outbound: datagrams to and from any
// destination. Every wait honours the context.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // Sends one datagram to `to`.
  virtual base::Error WriteTo(const base::Context& ctx, std::string_view payload,
                              const Dest& to) = 0;
  // Receives one datagram into buf (a longer one is cut to n bytes) and
  // stores its source in *from.
  virtual base::Result<size_t> ReadFrom(const base::Context& ctx, char* buf, size_t n,
                                        Dest* from) = 0;
  virtual void Close() = 0;
};

// How an outbound reaches its server ("streamSettings"): the transport
// ("network") and the security layer over it.
struct Transport {
  std::string network = "tcp";    // "tcp" (raw), "ws", "grpc", "http" ("h2"), or a name we cannot dial
  std::string security = "none";  // "none", "tls", or a name we cannot dial
  // tcpSettings.header.type: "none", or a disguise we cannot dial
  std::string tcpHeader = "none";
  // tlsSettings
  std::string serverName;  // empty: the server's address
  std::vector<std::string> alpn;
  bool allowInsecure = false;
  // wsSettings
  std::string wsPath = "/";
  std::string wsHost;  // empty: the TLS server name, else the address
  // grpcSettings
  std::string grpcService;  // the call's service: /<grpcService>/Tun
  bool grpcMulti = false;   // TunMulti
  // httpSettings
  std::vector<std::string> httpHosts;  // one at random per stream; empty: the server name
  std::string httpPath = "/";
  // How long the connection and its handshakes may take, so that a server
  // that accepts and then stays silent cannot hold a flow.
  std::chrono::milliseconds handshakeTimeout{15000};
};

// Reads "streamSettings" (nullptr when absent); path names the outbound.
base::Result<Transport> ParseTransport(const base::Json* stream, std::string_view path);
// A stream to the server at host:port through the transport, with the
// outbound's socket options on the underlying TCP connection, on the
// calling coroutine's executor.
Task<base::Result<std::unique_ptr<Stream>>> DialTransportStream(base::Context ctx, std::string host,
                                                                int port, Transport t, SockOpt so);

// What one outbound protocol does.
class Protocol {
 public:
  virtual ~Protocol() = default;
  // A TCP stream to d, on the calling coroutine's executor.
  virtual Task<base::Result<std::unique_ptr<Stream>>> DialStream(base::Context ctx,
                                                                 Dest d) const = 0;
  // A UDP association whose first datagram goes to first, on the calling
  // coroutine's executor.
  virtual Task<base::Result<std::unique_ptr<Datagrams>>> ListenDatagrams(base::Context ctx,
                                                                         Dest first) const = 0;
  // Whether ListenDatagrams can succeed at all, so that a balancer keeps UDP
  // flows off outbounds that would drop every datagram.
  virtual bool CarriesUdp() const { return true; }

  // The same for callers off the loop: the stream (the association) on a
  // strand of the shared pool behind a blocking facade.
  base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const Dest& d) const;
  base::Result<std::unique_ptr<PacketConn>> ListenPacket(const base::Context& ctx,
                                                         const Dest& first) const;
};

// A protocol's input: its members and where they are, for error texts.
struct OutboundSpec {
  std::string_view protocol;
  const base::Json& settings;  // an empty object when absent
  const base::Json* stream;    // "streamSettings"; nullptr when absent
  std::string path;            // e.g. `outbound "p0"`
  SockOpt sockopt;
};

using ProtocolParser = base::Result<std::shared_ptr<const Protocol>> (*)(const OutboundSpec& spec);

// The parser of a protocol name; nullptr for a protocol we do not know.
ProtocolParser FindProtocol(std::string_view name);

// One parser per protocol; each lives in the file of its protocol.
base::Result<std::shared_ptr<const Protocol>> ParseFreedom(const OutboundSpec& spec);
base::Result<std::shared_ptr<const Protocol>> ParseBlackhole(const OutboundSpec& spec);
base::Result<std::shared_ptr<const Protocol>> ParseDnsOut(const OutboundSpec& spec);
base::Result<std::shared_ptr<const Protocol>> ParseSocks(const OutboundSpec& spec);
base::Result<std::shared_ptr<const Protocol>> ParseHttp(const OutboundSpec& spec);
base::Result<std::shared_ptr<const Protocol>> ParseVless(const OutboundSpec& spec);
base::Result<std::shared_ptr<const Protocol>> ParseVmess(const OutboundSpec& spec);
base::Result<std::shared_ptr<const Protocol>> ParseTrojan(const OutboundSpec& spec);
base::Result<std::shared_ptr<const Protocol>> ParseShadowsocks(const OutboundSpec& spec);
base::Result<std::shared_ptr<const Protocol>> ParseWireguard(const OutboundSpec& spec);
base::Result<std::shared_ptr<const Protocol>> ParseHysteria(const OutboundSpec& spec);

// A protocol that the check accepts and that fails every dial with a clear
// error naming what is missing.
std::shared_ptr<const Protocol> Unsupported(std::string what);

// "host:port", with brackets around an IPv6 host.
std::string HostPort(const std::string& host, int port);

}  // namespace stavel::core
