// The transports on the HTTP/2 client: "grpc" (a streaming call) and "http"
// (a PUT whose request and response bodies are the stream).
#include "core/loop/net.h"
#include "core/outbound/outbound.h"
#include "core/transport/grpc.h"
#include "core/transport/h2.h"
#include "core/transport/transport.h"
#include "internal/base/crypto.h"
#include "internal/base/strings.h"

namespace stavel::core {

using base::Errorf;

namespace {

// The request that opens the "http" transport's stream.
base::Result<H2Target> PutTarget(const Transport& t, const std::string& host) {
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
  return target;
}

}  // namespace

Task<base::Result<std::unique_ptr<Stream>>> DialH2Transport(base::Context parent, std::string host,
                                                            int port, Transport t, SockOpt so) {
  if (t.tcpHeader != "none")
    co_return base::Unexpected(
        Errorf("tcp header type %q is not supported by this core", t.tcpHeader));
  if (t.security != "none" && t.security != "tls")
    co_return base::Unexpected(Errorf("security %q is not supported by this core", t.security));
  if (t.network != "grpc" && t.security != "tls")
    co_return base::Unexpected(
        base::Error::New("transport \"http\" runs over TLS only (security \"tls\")"));
  auto [ctx, cancel] = base::WithTimeout(parent, t.handshakeTimeout);
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  auto c = co_await DialTcpStream(ctx, host, port, so);
  if (!c) co_return c;
  bool tls = t.security == "tls";
  std::string name = t.serverName.empty() ? host : t.serverName;
  if (tls) {
    TlsOptions o{name, {"h2"}, t.allowInsecure};
    c = co_await ClientTlsStream(ctx, std::move(*c), o);
    if (!c) co_return c;
  }
  if (t.network == "grpc") {
    H2Target target = GrpcTarget(HostPort(tls ? name : host, port), t.grpcService, t.grpcMulti, tls);
    auto h = co_await ClientH2(ctx, std::move(*c), target);
    if (!h) co_return base::Unexpected(Errorf("grpc: %w", h.error()));
    co_return GrpcStream(std::move(*h));
  }
  auto target = PutTarget(t, tls ? name : host);
  if (!target) co_return base::Unexpected(target.error());
  auto h = co_await ClientH2(ctx, std::move(*c), *target);
  if (!h) co_return base::Unexpected(Errorf("http2: %w", h.error()));
  co_return std::unique_ptr<Stream>(std::move(*h));
}

}  // namespace stavel::core
