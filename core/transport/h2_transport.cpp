// The transports on the HTTP/2 client: "grpc" (a streaming call) and "http"
// (a PUT whose request and response bodies are the stream).
#include "core/outbound/outbound.h"
#include "core/transport/grpc.h"
#include "core/transport/h2.h"
#include "core/transport/transport.h"
#include "internal/base/crypto.h"
#include "internal/base/strings.h"

namespace stavel::core {

using base::Errorf;

namespace {

base::Result<std::unique_ptr<Conn>> OverH2(const base::Context& ctx, std::unique_ptr<Conn> c,
                                           const Transport& t, const std::string& host, int port) {
  bool tls = t.security == "tls";
  std::string authority = HostPort(host, port);
  if (t.network == "grpc") {
    auto h = ClientH2(ctx, std::move(c), GrpcTarget(authority, t.grpcService, t.grpcMulti, tls));
    if (!h) return base::Unexpected(Errorf("grpc: %w", h.error()));
    return GrpcStream(std::move(*h));
  }
  H2Target target;
  target.method = "PUT";
  target.scheme = "https";
  target.authority = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!t.httpHosts.empty()) {
    auto rnd = base::RandomBytes(2);
    if (!rnd) return base::Unexpected(rnd.error());
    size_t pick = (static_cast<uint8_t>((*rnd)[0]) << 8 | static_cast<uint8_t>((*rnd)[1])) %
                  t.httpHosts.size();
    target.authority = t.httpHosts[pick];
  }
  target.path = t.httpPath;
  auto h = ClientH2(ctx, std::move(c), target);
  if (!h) return base::Unexpected(Errorf("http2: %w", h.error()));
  return std::unique_ptr<Conn>(std::move(*h));
}

}  // namespace

base::Result<std::unique_ptr<Conn>> DialH2Transport(const base::Context& parent,
                                                    const std::string& host, int port,
                                                    const Transport& t, const SockOpt& so) {
  if (t.tcpHeader != "none")
    return base::Unexpected(
        Errorf("tcp header type %q is not supported by this core", t.tcpHeader));
  if (t.security != "none" && t.security != "tls")
    return base::Unexpected(Errorf("security %q is not supported by this core", t.security));
  if (t.network != "grpc" && t.security != "tls")
    return base::Unexpected(
        base::Error::New("transport \"http\" runs over TLS only (security \"tls\")"));
  auto [ctx, cancel] = base::WithTimeout(parent, t.handshakeTimeout);
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  auto c = DialTCP(ctx, host, port, so);
  if (!c) return c;
  std::string name = t.serverName.empty() ? host : t.serverName;
  if (t.security == "tls") {
    TlsOptions o{name, {"h2"}, t.allowInsecure};
    c = ClientTls(ctx, std::move(*c), o);
    if (!c) return c;
  }
  return OverH2(ctx, std::move(*c), t, t.security == "tls" ? name : host, port);
}

}  // namespace stavel::core
