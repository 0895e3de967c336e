// Independent servers of the encrypted outbounds for tests and benchmarks:
// Debian's v2ray (vless and trojan over raw TCP, TLS and WebSocket) and
// trojan, run on loopback with configurations written here, with
// certificates from a test authority that only this process trusts. Also
// the destinations the traffic goes to.
#pragma once

#include <memory>
#include <string>

#include "internal/base/json.h"
#include "platform/proxycore/testpeers.h"

namespace stavel::proxycore::testing {

inline constexpr const char* kId = "0b7a3f4e-5c1d-4e8f-9a2b-3c4d5e6f7a8b";
inline constexpr const char* kPassword = "correct horse";

// The ports of the servers, one per way of reaching them.
struct InteropPorts {
  int vless_tcp, vless_tls, vless_ws, vless_ws_tls;
  int trojan_tls, trojan_ws_tls;
  // Servers whose certificate names other.example only.
  int vless_wrong_cert, trojan_wrong_cert;
  int gfw;  // Debian's trojan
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
  std::unique_ptr<Peer> v2ray_, trojan_;
};

// streamSettings of an outbound: "tcp"/"raw"/"ws" (path "/tunnel", Host
// localhost), TLS with a server name when not empty.
base::Json Stream(const std::string& network, bool tls, const std::string& server_name = "");
base::Json Vless(const std::string& tag, int port, base::Json stream, const std::string& id = kId);
// stream null: no streamSettings at all.
base::Json Trojan(const std::string& tag, const std::string& address, int port, base::Json stream,
                  const std::string& password = kPassword);
// Every working way through the servers, as outbounds p0, p1, ...; kWays
// names them.
base::Json Working(const InteropPorts& p);
inline constexpr const char* kWays[] = {"vless over TCP",       "vless over TLS",
                                        "vless over WebSocket", "vless over WebSocket and TLS",
                                        "trojan (v2ray)",       "trojan over WebSocket (v2ray)",
                                        "trojan (trojan)"};

// Sends `size` bytes of Pattern to every client, then closes.
std::unique_ptr<Server> DownloadServer(size_t size);
char Pattern(size_t i);

}  // namespace stavel::proxycore::testing
