// Independent servers of the encrypted outbounds for tests and benchmarks:
// Debian's v2ray (vless, trojan, vmess and shadowsocks over raw TCP, TLS and
// WebSocket), trojan and ss-server, run on loopback with configurations
// written here, with certificates from a test authority that only this
// process trusts; the destinations the traffic goes to, and the checks of
// what comes back through them.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/outbound/outbound.h"
#include "core/testing/testpeers.h"
#include "internal/base/context.h"
#include "internal/base/json.h"

namespace stavel::core::testing {

inline constexpr const char* kId = "0b7a3f4e-5c1d-4e8f-9a2b-3c4d5e6f7a8b";
// An id the servers do not know.
inline constexpr const char* kOtherId = "0b7a3f4e-5c1d-4e8f-9a2b-3c4d5e6f7a8c";
inline constexpr const char* kPassword = "correct horse";

// Makes a test authority in dir (ca.pem) and the certificates it signed for
// localhost and 127.0.0.1 (leaf.pem, leaf.key) and for other.example only
// (other.pem, other.key), and points SSL_CERT_FILE at the authority. The
// process reads that at its first TLS session, so this comes before any.
// False when openssl failed.
bool MakeCertificates(const TempDir& dir);

// The streamSettings of a server's inbound: "tcp" or "ws" (at wsPath), with
// TLS from this certificate when cert is not empty.
base::Json ServerStream(const std::string& network, const std::string& cert = "",
                        const std::string& key = "", const std::string& wsPath = "/tunnel");

// v2ray with the inbounds that inbounds makes for `count` free ports, once
// every one of them accepts; *ports gets them. Null when it did not start
// in three tries, with its log in *log.
std::unique_ptr<Peer> StartV2ray(const TempDir& dir, const std::string& name, size_t count,
                                 const std::function<base::Json(const std::vector<int>&)>& inbounds,
                                 std::vector<int>* ports, std::string* log = nullptr);
// ss-server for TCP and UDP on a free port; null when it did not start.
std::unique_ptr<Peer> StartSsServer(const TempDir& dir, const std::string& method,
                                    const std::string& password);

// The ports of the servers, one per way of reaching them.
struct InteropPorts {
  int vlessTCP, vlessTLS, vlessWs, vlessWsTLS;
  int trojanTLS, trojanWsTLS;
  // Servers whose certificate names other.example only.
  int vlessWrongCert, trojanWrongCert;
  int gfw;  // Debian's trojan
  // The gRPC relay (python3-grpcio) in front of vlessTCP, plain and TLS.
  int vlessGrpc, vlessGrpcTLS;
  int vmessH2TLS;  // v2ray's vmess over HTTP/2 (host localhost, path /h2)
};

class InteropServers {
 public:
  // Makes the certificates in dir, points SSL_CERT_FILE at the authority
  // (read at the process's first TLS session, so before any) and starts
  // the servers. error() says why when something is missing.
  explicit InteropServers(const TempDir& dir);
  ~InteropServers();
  const std::string& error() const { return error_; }
  const InteropPorts& ports() const { return ports_; }
  std::string Logs() const;

 private:
  std::string error_;
  InteropPorts ports_{};
  std::unique_ptr<Peer> v2ray_, trojan_, relay_;
};

// streamSettings of an outbound: "tcp"/"raw"/"ws" (path "/tunnel", Host
// localhost), "grpc" (service kGrpcService) or "http" (host localhost, path
// /h2), TLS with a server name when not empty.
base::Json Stream(const std::string& network, bool tls, const std::string& serverName = "");
base::Json Vless(const std::string& tag, int port, base::Json stream, const std::string& id = kId);
base::Json Vmess(const std::string& tag, int port, base::Json stream, const std::string& id = kId);
// stream null: no streamSettings at all.
base::Json Trojan(const std::string& tag, const std::string& address, int port, base::Json stream,
                  const std::string& password = kPassword);
// Every working way through the servers, as outbounds p0, p1, ...; kWays
// names them.
base::Json Working(const InteropPorts& p);
inline constexpr const char* kWays[] = {"vless over TCP",
                                        "vless over TLS",
                                        "vless over WebSocket",
                                        "vless over WebSocket and TLS",
                                        "trojan (v2ray)",
                                        "trojan over WebSocket (v2ray)",
                                        "trojan (trojan)",
                                        "vless over gRPC (python3-grpcio to v2ray)",
                                        "vless over gRPC and TLS",
                                        "vless over gRPC in multi mode and TLS",
                                        "vmess over HTTP/2 and TLS (v2ray)"};
inline constexpr const char* kGrpcService = "stavel.test.Tunnel";

// Sends `size` bytes of Pattern to every client, then closes.
std::unique_ptr<Server> DownloadServer(size_t size);
char Pattern(size_t i);

// The checks through a stream or an association: empty when all came back
// as it should, else what went wrong.
// c's bytes up to its end are `size` bytes of Pattern.
std::string ExpectDownload(const base::Context& ctx, Conn& c, size_t size);
// `size` bytes of Pattern written to an echo, then the end of our sending
// side: the echo (which answers until our end and then ends its own) sends
// them all back and then its end, while our reading side stayed open.
std::string ExpectHalfClose(const base::Context& ctx, Conn& c, size_t size);
// `size` bytes of Pattern written to an echo on another thread come back
// while they go out.
std::string ExpectEcho(const base::Context& ctx, Conn& c, size_t size);
// A datagram of each size sent to an echo at `to` comes back from there.
std::string ExpectDatagramEcho(const base::Context& ctx, PacketConn& pc, const Dest& to,
                               std::initializer_list<size_t> sizes);

}  // namespace stavel::core::testing
