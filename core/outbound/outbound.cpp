// The table of outbound protocols, the transports under them and the
// protocols this core accepts but cannot speak.
#include "core/outbound/outbound.h"

#include <map>

#include "core/config/check.h"
#include "core/loop/net.h"
#include "core/transport/transport.h"
#include "internal/base/strings.h"

namespace stavel::core {

using base::Errorf;

// Runs the protocol's DialStream coroutine to its end on a new strand of the shared pool while the
// calling thread waits in Await. The stream stays paired with that strand in BlockingConn, which
// also takes over this function's handle on the pool. A protocol need only implement the coroutine
// to get the blocking form.
base::Result<std::unique_ptr<Conn>> Protocol::Dial(const base::Context& ctx, const Dest& d) const {
  auto pool = IoPool::Shared();
  Executor ex = pool->Strand();
  auto s = Await(ex, DialStream(ctx, d));
  if (!s) return base::Unexpected(s.error());
  return BlockingConn(std::move(pool), ex, std::move(*s));
}

// The same bridge as Dial, for datagrams: ListenDatagrams runs on its own strand and first is
// handed to it unchanged.
base::Result<std::unique_ptr<PacketConn>> Protocol::ListenPacket(const base::Context& ctx,
                                                                 const Dest& first) const {
  auto pool = IoPool::Shared();
  Executor ex = pool->Strand();
  auto s = Await(ex, ListenDatagrams(ctx, first));
  if (!s) return base::Unexpected(s.error());
  return BlockingPacketConn(std::move(pool), ex, std::move(*s));
}

// The match is exact and case-sensitive, and an unknown name gives nullptr, so a caller must test
// the result before calling it. The table is built once, on the first call; its keys view string
// literals, which live as long as the program.
ProtocolParser FindProtocol(std::string_view name) {
  static const std::map<std::string_view, ProtocolParser> kTable = {
      {"freedom", ParseFreedom},
      {"blackhole", ParseBlackhole},
      {"dns", ParseDnsOut},
      {"socks", ParseSocks},
      {"http", ParseHttp},
      {"vless", ParseVless},
      {"vmess", ParseVmess},
      {"trojan", ParseTrojan},
      {"shadowsocks", ParseShadowsocks},
      {"wireguard", ParseWireguard},
      {"hysteria", ParseHysteria}};
  auto it = kTable.find(name);
  return it == kTable.end() ? nullptr : it->second;
}

namespace {

// Lets a configuration name a protocol that cannot be dialled: the object exists like any other,
// and the error text in what_ comes out only when a stream or datagrams are asked for. Protocol's
// blocking Dial and ListenPacket go through these two coroutines, so they report it too.
class UnsupportedProtocol : public Protocol {
 public:
  explicit UnsupportedProtocol(std::string what) : what_(std::move(what)) {}
  Task<base::Result<std::unique_ptr<Stream>>> DialStream(base::Context, Dest) const override {
    co_return base::Unexpected(base::Error::New(what_));
  }
  Task<base::Result<std::unique_ptr<Datagrams>>> ListenDatagrams(base::Context,
                                                                 Dest) const override {
    co_return base::Unexpected(base::Error::New(what_));
  }
  bool CarriesUdp() const override { return false; }

 private:
  std::string what_;
};

}  // namespace

std::shared_ptr<const Protocol> Unsupported(std::string what) {
  return std::make_shared<UnsupportedProtocol>(std::move(what));
}

// ob.impl is dereferenced unchecked, so the outbound must already have its protocol.
base::Result<std::unique_ptr<Conn>> DialOutbound(const base::Context& ctx, const Outbound& ob,
                                                 const Dest& d) {
  return ob.impl->Dial(ctx, d);
}

// Reads and checks the settings without connecting. Without a stream object the defaults of
// Transport stand. Each section present is checked even if the chosen network does not use it,
// while an unknown network or security name passes here and is refused by DialTransportStream. The
// first error ends the parse.
base::Result<Transport> ParseTransport(const base::Json* stream, std::string_view path) {
  Transport t;
  if (!stream) return t;
  std::string sp = Sub(path, "streamSettings");
  auto bad = [](base::Error e) { return base::Unexpected(std::move(e)); };
  if (auto e = GetString(*stream, "network", sp, &t.network)) return bad(e);
  if (auto e = GetString(*stream, "security", sp, &t.security)) return bad(e);
  if (t.network.empty()) t.network = "tcp";
  if (t.security.empty()) t.security = "none";

  const base::Json* tcp = nullptr;
  if (auto e = GetObject(*stream, "tcpSettings", sp, &tcp)) return bad(e);
  if (tcp) {
    std::string tp = Sub(sp, "tcpSettings");
    const base::Json* header = nullptr;
    if (auto e = GetObject(*tcp, "header", tp, &header)) return bad(e);
    if (header) {
      if (auto e = GetString(*header, "type", Sub(tp, "header"), &t.tcpHeader)) return bad(e);
      // DialTransportStream accepts only "none", so an empty type has to become that word.
      if (t.tcpHeader.empty()) t.tcpHeader = "none";
    }
  }

  const base::Json* tls = nullptr;
  if (auto e = GetObject(*stream, "tlsSettings", sp, &tls)) return bad(e);
  if (tls) {
    std::string tp = Sub(sp, "tlsSettings");
    if (auto e = GetString(*tls, "serverName", tp, &t.serverName)) return bad(e);
    if (auto e = GetStrings(*tls, "alpn", tp, &t.alpn)) return bad(e);
    // TLS sends each ALPN name behind a one-byte length and forbids empty ones, so 1 to 255 bytes
    // fit and 256 do not.
    for (const std::string& a : t.alpn)
      if (a.empty() || a.size() > 255)
        return bad(Bad(Sub(tp, "alpn"), base::Quote(a) + " is not a protocol name"));
    if (auto e = GetBool(*tls, "allowInsecure", tp, &t.allowInsecure)) return bad(e);
    // Which client's handshake to imitate: ours is OpenSSL's, always.
    std::string fingerprint;
    // The value stays in this local and never reaches t; only a failure to read it has an effect.
    if (auto e = GetString(*tls, "fingerprint", tp, &fingerprint)) return bad(e);
  }

  const base::Json* ws = nullptr;
  if (auto e = GetObject(*stream, "wsSettings", sp, &ws)) return bad(e);
  if (ws) {
    std::string wp = Sub(sp, "wsSettings");
    if (auto e = GetString(*ws, "path", wp, &t.wsPath)) return bad(e);
    if (t.wsPath.empty()) t.wsPath = "/";
    const base::Json* headers = nullptr;
    if (auto e = GetObject(*ws, "headers", wp, &headers)) return bad(e);
    // Host is the one header taken from this object; others are not read.
    if (headers)
      if (auto e = GetString(*headers, "Host", Sub(wp, "headers"), &t.wsHost)) return bad(e);
    // What goes into the request line and a header must not end them.
    for (const std::string* s : {&t.wsPath, &t.wsHost})
      if (s->find_first_of(std::string_view("\r\n \0", 4)) != std::string::npos)
        return bad(Bad(wp, base::Quote(*s) + " cannot be sent in a request"));
  }

  const base::Json* grpc = nullptr;
  if (auto e = GetObject(*stream, "grpcSettings", sp, &grpc)) return bad(e);
  // The cast to unsigned char below matters where char is signed: a UTF-8 byte such as 0xC3 would
  // be negative there and count as a control character. '?' and '#' are refused because they would
  // end the path.
  if (grpc) {
    std::string gp = Sub(sp, "grpcSettings");
    if (auto e = GetString(*grpc, "serviceName", gp, &t.grpcService)) return bad(e);
    if (auto e = GetBool(*grpc, "multiMode", gp, &t.grpcMulti)) return bad(e);
    // It becomes the request's path.
    for (char c : t.grpcService)
      if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '?' || c == '#')
        return bad(Bad(Sub(gp, "serviceName"),
                       base::Quote(t.grpcService) + " cannot be sent in a request"));
  }

  const base::Json* http = nullptr;
  if (auto e = GetObject(*stream, "httpSettings", sp, &http)) return bad(e);
  if (http) {
    std::string hp = Sub(sp, "httpSettings");
    if (auto e = GetStrings(*http, "host", hp, &t.httpHosts)) return bad(e);
    if (auto e = GetString(*http, "path", hp, &t.httpPath)) return bad(e);
    if (t.httpPath.empty()) t.httpPath = "/";
    // These point into t, so t must not change until the loop is done. Unlike the gRPC service
    // name, the path may hold '?', and so a query.
    std::vector<const std::string*> sent = {&t.httpPath};
    for (const std::string& h : t.httpHosts) sent.push_back(&h);
    for (const std::string* v : sent)
      for (char c : *v)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
          return bad(Bad(hp, base::Quote(*v) + " cannot be sent in a request"));
  }
  return t;
}

// Builds the connection in layers, TCP, then TLS, then WebSocket, each taking ownership of the one
// beneath. The parameters are taken by value because a coroutine can outlive its caller's
// arguments while suspended.
Task<base::Result<std::unique_ptr<Stream>>> DialTransportStream(base::Context parent,
                                                                std::string host, int port,
                                                                Transport t, SockOpt so) {
  bool ws = t.network == "ws";
  // These networks leave here with the parent context, so neither the checks nor the timeout below
  // apply to them.
  if (t.network == "grpc" || t.network == "http" || t.network == "h2")
    co_return co_await DialH2Transport(parent, host, port, t, so);
  if (t.network != "tcp" && t.network != "raw" && !ws)
    co_return base::Unexpected(Errorf("transport %q is not supported by this core", t.network));
  // Checked for WebSocket as well as plain TCP, and before dialling, so a refused setting opens no
  // connection.
  if (t.tcpHeader != "none")
    co_return base::Unexpected(
        Errorf("tcp header type %q is not supported by this core", t.tcpHeader));
  if (t.security != "none" && t.security != "tls")
    co_return base::Unexpected(Errorf("security %q is not supported by this core", t.security));
  // One deadline covers all the layers together: with 10 seconds, a TCP connect that takes 6
  // leaves 4 for TLS and WebSocket.
  auto [ctx, cancel] = base::WithTimeout(parent, t.handshakeTimeout);
  // Cancels on every way out, success included. The context is therefore over by the time the
  // caller holds the stream, and a layer may use it for its handshake only.
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  auto c = co_await DialTcpStream(ctx, host, port, so);
  if (!c) co_return c;
  std::string name = t.serverName.empty() ? host : t.serverName;
  if (t.security == "tls") {
    TlsOptions o{name, t.alpn, t.allowInsecure};
    // The WebSocket handshake is HTTP/1.1; a server that picked h2 would
    // not understand it.
    if (ws) o.alpn = {"http/1.1"};
    c = co_await ClientTlsStream(ctx, std::move(*c), o);
    if (!c) co_return c;
  }
  if (ws) {
    std::string ws_host = t.wsHost;
    // An explicit wsHost is sent as it stands. Otherwise TLS uses the certificate name and plain
    // TCP the dialled host, even if serverName is set; an IPv6 address such as ::1 becomes [::1].
    if (ws_host.empty()) {
      ws_host = t.security == "tls" ? name : host;
      if (ws_host.find(':') != std::string::npos) ws_host = "[" + ws_host + "]";  // IPv6
    }
    std::string path = t.wsPath;
    // A failed handshake needs no test here, since c is returned next either way.
    c = co_await ClientWebSocketStream(ctx, std::move(*c), ws_host, path);
  }
  co_return c;
}

}  // namespace stavel::core
