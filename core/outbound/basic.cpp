// The outbounds that need no cryptography: "freedom" (straight out),
// "blackhole", the "dns" outbound, SOCKS5 and HTTP CONNECT proxies.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/config/check.h"
#include "core/internal.h"
#include "core/loop/net.h"
#include "core/outbound/outbound.h"
#include "core/transport/sock.h"
#include "core/transport/transport.h"
#include "internal/base/crypto.h"
#include "internal/base/strings.h"

namespace stavel::core {

using base::Errorf;

namespace {

// Texts for the reply codes of a SOCKS5 server. The caller has handled 0, success, before; codes
// outside 1 to 8 get the general text.
const char* SocksReply(int code) {
  switch (code) {
    case 1:
      return "general failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
  }
  return "unknown failure";
}

// The greeting, the login when the server asks for one, and one request
// (CONNECT 1, UDP ASSOCIATE 3); the reply's bound address goes to *bound.
Task<base::Error> SocksRequest(Stream& c, const Server& s, int cmd, Dest d, Dest* bound) {
  // Either one being set is enough, so a user name with an empty password still logs in.
  bool auth = !s.user.empty() || !s.pass.empty();
  auto addr = SocksAddr(d);
  if (!addr) co_return addr.error();
  // The length is given because the literal holds zero bytes, which would end a C string early.
  // The middle byte is a place for cmd.
  std::string req("\x05\x00\x00", 3);
  req[1] = static_cast<char>(cmd);
  req += *addr;
  // Version, number of methods, methods: 0 is none, 2 is user name and password. With a login
  // configured both are offered and the server chooses.
  std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  // With the one method "none" offered, the server's choice is known: the
  // request goes with the greeting, which saves a round trip per
  // connection. A server that picks otherwise fails the greeting below.
  if (!auth) hello += req;
  if (auto e = co_await c.Write(hello)) co_return e;
  char rep[2];
  if (auto e = co_await ReadFull(c, std::span<char>(rep, 2))) co_return Errorf("greeting: %w", e);
  if (rep[0] != 5) co_return base::Error::New("greeting: not a SOCKS5 server");
  if (rep[1] == 2) {
    if (!auth) co_return base::Error::New("the server asks for a user name and password");
    // Each length is sent in a single byte.
    if (s.user.size() > 255 || s.pass.size() > 255)
      co_return base::Error::New("user name or password too long");
    // The login message has its own version byte, 1: user "ab" with password "c" is 1, 2, 'a',
    // 'b', 1, 'c'. This req hides the outer one, which is still to be sent below.
    std::string req = "\x01";
    req += static_cast<char>(s.user.size());
    req += s.user;
    req += static_cast<char>(s.pass.size());
    req += s.pass;
    if (auto e = co_await c.Write(req)) co_return e;
    if (auto e = co_await ReadFull(c, std::span<char>(rep, 2)))
      co_return Errorf("authentication: %w", e);
    // The second byte is the status, and 0 is the only success.
    if (rep[1] != 0) co_return base::Error::New("authentication failed");
  } else if (rep[1] != 0) {
    co_return base::Error::New("no acceptable authentication method");
  }
  // With a login offered the request had to wait for the server's choice; it goes out now whether
  // the server took the login or method 0. Without one it has already gone with the greeting.
  if (auth)
    if (auto e = co_await c.Write(req)) co_return e;
  char head[4];
  // Version, reply code, reserved byte and address type; the type decides how much follows.
  if (auto e = co_await ReadFull(c, std::span<char>(head, 4))) co_return Errorf("connect: %w", e);
  const char* what = cmd == 3 ? "udp associate" : "connect to";
  if (head[1] != 0)
    co_return Errorf("%s %s: %s", what, HostPort(d.host, d.port),
                     SocksReply(static_cast<uint8_t>(head[1])));
  // The bound address is read to its end even when the caller does not want it, since leftover
  // bytes would appear at the front of the tunnel's data.
  size_t rest = 0;
  // The longest remainder is a name of 255 bytes plus the port, 257 bytes.
  char buf[260];
  switch (head[3]) {
    case 1:
      rest = 4 + 2;
      break;
    case 4:
      rest = 16 + 2;
      break;
    case 3:
      if (auto e = co_await ReadFull(c, std::span<char>(buf, 1))) co_return e;
      // The length byte has done its work and is overwritten by the next read, so buf then starts
      // with the name itself and ends with the port.
      rest = static_cast<uint8_t>(buf[0]) + 2;
      break;
    default:
      co_return Errorf("%s: bad address type in reply", what);
  }
  if (auto e = co_await ReadFull(c, std::span<char>(buf, rest))) co_return e;
  if (bound) {
    *bound = Dest{};
    // The port is the last two bytes for all address types: 0x01, 0xbb is 443. The casts prevent
    // sign extension.
    bound->port = (static_cast<uint8_t>(buf[rest - 2]) << 8) | static_cast<uint8_t>(buf[rest - 1]);
    if (head[3] == 1 || head[3] == 4) {
      bound->family = head[3] == 1 ? AF_INET : AF_INET6;
      std::memcpy(bound->addr.data(), buf, head[3] == 1 ? 4 : 16);
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(bound->family, bound->addr.data(), text, sizeof text);
      bound->host = text;
    } else {
      // family stays 0 for a name, which ListenDatagrams takes as "no usable address" and answers
      // by using the server's own.
      bound->host = std::string(buf, rest - 2);
    }
  }
  co_return base::Error{};
}

// The association through a SOCKS5 server's relay; it lives as long as the
// control connection.
class SocksDatagrams : public Datagrams {
 public:
  // Takes over both. udp must already be connected to the relay, because sends and receives here
  // name no peer.
  SocksDatagrams(std::unique_ptr<Stream> control, asio::ip::udp::socket udp)
      : control_(std::move(control)), udp_(std::move(udp)) {}
  Task<base::Error> WriteTo(std::string_view payload, const Dest& to) override {
    // SOCKS5's UDP header: RSV RSV FRAG, then the address.
    auto addr = SocksAddr(to);
    if (!addr) co_return addr.error();
    // Header and payload must leave in a single datagram, so they are joined in one string. It
    // lives in the coroutine's frame until the send is done.
    std::string pkt = std::string("\x00\x00\x00", 3) + *addr + std::string(payload);
    auto [ec, n] = co_await udp_.async_send(asio::buffer(pkt.data(), pkt.size()), kAwait);
    if (ec) co_return Errorf("send: %s", ec.message());
    co_return base::Error{};
  }
  // Waits until a well-formed datagram arrives; others are dropped without an error, so one bad
  // packet does not end the association. A socket error does end the call. from may be null.
  Task<base::Result<size_t>> ReadFrom(std::span<char> buf, Dest* from) override {
    for (;;) {
      // Larger than any UDP payload, so the header and data arrive uncut. pkt_ is shared by all
      // calls, so one ReadFrom must finish before the next begins.
      pkt_.resize(65536);
      auto [ec, got] = co_await udp_.async_receive(asio::buffer(pkt_.data(), pkt_.size()), kAwait);
      if (ec) co_return base::Unexpected(Errorf("receive: %s", ec.message()));
      std::string_view d(pkt_.data(), got);
      // Fragments are not reassembled (RFC 1928 allows dropping them).
      if (d.size() < 4 || d[2] != 0) continue;
      // Offset past the reserved bytes, the fragment byte and the type; each branch moves it on to
      // the port.
      size_t at = 4;
      Dest src;
      // The least sizes cover the header, address and port: 4 + 4 + 2 = 10 here, 4 + 16 + 2 = 22
      // for IPv6 and 4 + 1 + length + 2 for a name. A datagram with no payload passes.
      if (d[3] == 1 && d.size() >= 10) {
        src.family = AF_INET;
        std::memcpy(src.addr.data(), d.data() + 4, 4);
        at += 4;
      } else if (d[3] == 4 && d.size() >= 22) {
        src.family = AF_INET6;
        std::memcpy(src.addr.data(), d.data() + 4, 16);
        at += 16;
      } else if (d[3] == 3 && d.size() >= 5 && d.size() >= 7u + static_cast<uint8_t>(d[4])) {
        src.host = std::string(d.substr(5, static_cast<uint8_t>(d[4])));
        // One more for the length byte: a name of 3 bytes puts the port at 8 and the payload at
        // 10.
        at += 1 + static_cast<uint8_t>(d[4]);
      } else {
        continue;
      }
      if (src.family != 0) {
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(src.family, src.addr.data(), text, sizeof text);
        src.host = text;
      }
      src.port = (static_cast<uint8_t>(d[at]) << 8) | static_cast<uint8_t>(d[at + 1]);
      at += 2;
      // A payload longer than buf is cut and the rest is lost, as UDP has no later read to deliver
      // it.
      size_t len = std::min(buf.size(), d.size() - at);
      std::memcpy(buf.data(), d.data() + at, len);
      if (from) *from = src;
      co_return len;
    }
  }
  void Close() override {
    boost::system::error_code ec;
    // Ends a pending send or receive with an error. Closing the control connection ends the
    // association on the server's side too; errors from the socket are ignored.
    udp_.close(ec);
    control_->Close();
  }

 private:
  std::unique_ptr<Stream> control_;
  asio::ip::udp::socket udp_;
  std::string pkt_;
};

// Asks an HTTP proxy for a tunnel to d. On success the stream stands at the first byte after the
// answer's empty line, which already belongs to the tunnel.
Task<base::Error> HttpConnect(Stream& c, const Server& s, Dest d) {
  std::string target = HostPort(d.host, d.port);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  // As with SOCKS5, a user name or a password alone is enough to send credentials.
  if (!s.user.empty() || !s.pass.empty())
    req += "Proxy-Authorization: Basic " + base::Base64Encode(s.user + ":" + s.pass) + "\r\n";
  req += "\r\n";
  if (auto e = co_await c.Write(req)) co_return e;
  // Byte by byte, so that nothing of the tunnel's own stream is taken.
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    // Bounds what a server that never ends its header can make this side store.
    if (head.size() > 16384) co_return base::Error::New("answer header too long");
    char ch;
    if (auto e = co_await ReadFull(c, std::span<char>(&ch, 1)))
      co_return Errorf("reading the answer: %w", e);
    head += ch;
  }
  // The loop has ended on a blank line, so a line end is certain to be found.
  std::string_view line(head.data(), head.find("\r\n"));
  auto parts = base::Split(line, " ");
  if (parts.size() < 2 || !parts[0].starts_with("HTTP/"))
    co_return base::Error::New("malformed answer");
  // Just 200 counts as an open tunnel. For "HTTP/1.1 407 Proxy Authentication Required" the second
  // part is 407, and the message carries everything after "HTTP/1.1".
  if (parts[1] != "200")
    co_return Errorf("CONNECT %s answered %s", target,
                     PeerText(base::TrimSpace(line.substr(parts[0].size()))));
  co_return base::Error{};
}

// d.family must be set: whatever is not AF_INET is read as 16 bytes of IPv6. Callers rule out
// names first.
asio::ip::address ToAddress(const Dest& d) {
  if (d.family == AF_INET) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), d.addr.data(), 4);
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), d.addr.data(), 16);
  return asio::ip::address_v6(b);
}

Dest FromEndpoint(const asio::ip::udp::endpoint& ep) {
  Dest d;
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  d.port = ep.port();
  d.host = a.to_string();
  if (a.is_v4()) {
    d.family = AF_INET;
    auto b = a.to_v4().to_bytes();
    std::memcpy(d.addr.data(), b.data(), 4);
  } else {
    d.family = AF_INET6;
    auto b = a.to_v6().to_bytes();
    std::memcpy(d.addr.data(), b.data(), 16);
  }
  return d;
}

// Datagrams straight out of one socket to any destination.
class FreedomDatagrams : public Datagrams {
 public:
  // family must be that of the open socket: WriteTo checks numeric targets against it and looks up
  // names for it.
  FreedomDatagrams(asio::ip::udp::socket s, int family) : s_(std::move(s)), family_(family) {}
  // payload is sent from the caller's memory without a copy, so it must stay valid until the task
  // completes.
  Task<base::Error> WriteTo(std::string_view payload, const Dest& to) override {
    if (to.family != 0 && to.family != family_)
      co_return Errorf("udp to %s: no socket of that address family", HostPort(to.host, to.port));
    asio::ip::address a;
    if (to.family != 0) {
      a = ToAddress(to);
    } else {
      // A name needs the resolver of the pool this coroutine runs on; a numeric target gets by
      // without one.
      IoPool* pool = IoPool::Current();
      if (!pool) co_return base::Error::New("udp: not on the core's loop");
      base::Context bg;
      std::string host = to.host;
      // Limited to the socket's family, so the address found can be sent to. The first one is
      // used, and the lookup runs again for each datagram to a name.
      auto found = co_await pool->resolver().Lookup(bg, host, family_);
      if (!found) co_return found.error();
      a = found->front();
    }
    asio::ip::udp::endpoint ep(a, static_cast<uint16_t>(to.port));
    auto [ec, n] =
        co_await s_.async_send_to(asio::buffer(payload.data(), payload.size()), ep, kAwait);
    if (ec) co_return Errorf("udp to %s: %s", HostPort(to.host, to.port), ec.message());
    co_return base::Error{};
  }
  Task<base::Result<size_t>> ReadFrom(std::span<char> buf, Dest* from) override {
    asio::ip::udp::endpoint ep;
    auto [ec, n] = co_await s_.async_receive_from(asio::buffer(buf.data(), buf.size()), ep, kAwait);
    // A longer datagram is cut to the buffer, as with a blocking receive.
    if (ec && ec != asio::error::message_size)
      co_return base::Unexpected(Errorf("udp receive: %s", ec.message()));
    // from may be null when the sender does not matter.
    if (from) *from = FromEndpoint(ep);
    co_return n;
  }
  void Close() override {
    boost::system::error_code ec;
    // A receive still waiting ends with an error; errors from closing itself are ignored.
    s_.close(ec);
  }

 private:
  asio::ip::udp::socket s_;
  int family_;
};

// Connects straight to the destination. It holds socket options alone and its methods are const,
// so one object serves many connections.
class Freedom : public Protocol {
 public:
  explicit Freedom(SockOpt so) : so_(std::move(so)) {}
  Task<base::Result<std::unique_ptr<Stream>>> DialStream(base::Context ctx, Dest d) const override {
    auto c = co_await DialTcpStream(ctx, d.host, d.port, so_);
    if (!c) co_return base::Unexpected(Level("freedom", c.error()));
    co_return c;
  }
  Task<base::Result<std::unique_ptr<Datagrams>>> ListenDatagrams(base::Context,
                                                                 Dest first) const override {
    // The first destination fixes the family for the whole life of the socket. A name has no
    // family and gets IPv4, after which numeric IPv6 targets are refused by WriteTo.
    int family = first.family == AF_INET6 ? AF_INET6 : AF_INET;
    auto ex = co_await asio::this_coro::executor;
    auto s = OpenUdpSocket(ex, family, so_);
    if (!s) co_return base::Unexpected(Level("freedom", s.error()));
    co_return std::unique_ptr<Datagrams>(std::make_unique<FreedomDatagrams>(std::move(*s), family));
  }

 private:
  SockOpt so_;
};

// Fails each dial at once, without opening a socket.
class Blackhole : public Protocol {
 public:
  Task<base::Result<std::unique_ptr<Stream>>> DialStream(base::Context, Dest) const override {
    co_return base::Unexpected(base::Error::New("blackhole: connection dropped"));
  }
  Task<base::Result<std::unique_ptr<Datagrams>>> ListenDatagrams(base::Context,
                                                                 Dest) const override {
    co_return base::Unexpected(base::Error::New("blackhole: packets dropped"));
  }
};

// The adapter's queries that reach it are answered by the instance's DNS
// module; every other dial through it fails.
class DnsOut : public Protocol {
 public:
  Task<base::Result<std::unique_ptr<Stream>>> DialStream(base::Context, Dest) const override {
    co_return base::Unexpected(
        base::Error::New("dns: this outbound does not carry TCP streams, it answers DNS queries"));
  }
  Task<base::Result<std::unique_ptr<Datagrams>>> ListenDatagrams(base::Context,
                                                                 Dest) const override {
    co_return base::Unexpected(base::Error::New("this outbound does not carry UDP"));
  }
};

// SOCKS5 or HTTP CONNECT through the first server.
class Proxy : public Protocol {
 public:
  Proxy(std::string protocol, Server s, SockOpt so)
      : protocol_(std::move(protocol)), server_(std::move(s)), so_(std::move(so)) {}
  // SOCKS5 carries UDP by UDP ASSOCIATE; an HTTP proxy has no way to.
  bool CarriesUdp() const override { return protocol_ == "socks"; }

  // Connects to the proxy, not to d; d travels inside the handshake, so a name in it is left for
  // the proxy to resolve. The stream is returned once the proxy has agreed.
  Task<base::Result<std::unique_ptr<Stream>>> DialStream(base::Context ctx, Dest d) const override {
    // Names the protocol and server in each error below, to tell a proxy's failure from the
    // destination's.
    std::string level = Where();
    auto c = co_await DialTcpStream(ctx, server_.address, server_.port, so_);
    if (!c) co_return base::Unexpected(Level(level, c.error()));
    base::Error e = co_await Handshake(ctx, **c, d);
    if (e) {
      (*c)->Close();
      co_return base::Unexpected(Level(level, e));
    }
    co_return c;
  }

  // Looks up the server, opens the control connection, opens a UDP socket of the same family, asks
  // for the association and connects the socket to the relay. The destination is ignored, as every
  // datagram names its own.
  Task<base::Result<std::unique_ptr<Datagrams>>> ListenDatagrams(base::Context ctx,
                                                                 Dest) const override {
    if (protocol_ != "socks")
      co_return base::Unexpected(base::Error::New("this outbound does not carry UDP"));
    std::string level = Where();
    IoPool* pool = IoPool::Current();
    if (!pool) co_return base::Unexpected(Level(level, base::Error::New("not on the core's loop")));
    // The server's address is needed for its relay, so the control
    // connection goes to an address of ours, not to a name.
    auto found = co_await pool->resolver().Lookup(ctx, server_.address, 0);
    if (!found) co_return base::Unexpected(Level(level, found.error()));
    // Stands if the lookup gave no addresses. Otherwise each failed dial replaces it, so the error
    // of the last address tried is reported.
    base::Result<std::unique_ptr<Stream>> c = base::Unexpected(base::Error::New("no address"));
    asio::ip::address peer;
    for (const asio::ip::address& a : *found) {
      std::string host = a.to_string();
      c = co_await DialTcpStream(ctx, host, server_.port, so_);
      if (c) {
        // Remembered because the relay may turn out to be at this same address.
        peer = a;
        break;
      }
    }
    if (!c) co_return base::Unexpected(Level(level, c.error()));
    // The UDP socket follows the control connection's family, since the relay is expected on the
    // same server.
    int family = peer.is_v4() ? AF_INET : AF_INET6;
    auto ex = co_await asio::this_coro::executor;
    auto udp = OpenUdpSocket(ex, family, so_);
    // From here on the control connection is open, and each failure closes it before returning.
    if (!udp) {
      (*c)->Close();
      co_return base::Unexpected(Level(level, udp.error()));
    }
    // The address this side sends from: the port is known, the address is
    // the one the server sees on the control connection.
    boost::system::error_code ec;
    // The client's side of the association: an all-zero address leaves the host open and the port
    // tells the server where datagrams will come from.
    Dest mine;
    mine.family = family;
    mine.host = family == AF_INET ? "0.0.0.0" : "::";
    mine.port = udp->local_endpoint(ec).port();
    Dest relay;
    base::Error e;
    {
      // The block ends the watch before c is moved or closed further down; its callback uses a
      // bare pointer to that stream.
      Stream* raw = c->get();
      Watch w(ctx, ex, [raw] { raw->Close(); });
      e = co_await SocksRequest(**c, server_, 3, mine, &relay);
    }
    // When the context ends, the watch closes the stream and the request fails with a read or
    // write error; the context's own error tells the real cause and replaces it.
    if (auto ce = ctx.Err()) e = ce;
    if (e) {
      (*c)->Close();
      co_return base::Unexpected(Level(level, e));
    }
    bool unspecified = relay.family == 0 || std::all_of(relay.addr.begin(), relay.addr.end(),
                                                        [](uint8_t b) { return b == 0; });
    asio::ip::address ra = !unspecified && relay.family == family ? ToAddress(relay) : peer;
    // Fixes the relay as the only peer: SocksDatagrams sends without an address, and the system
    // drops datagrams from elsewhere.
    udp->connect(asio::ip::udp::endpoint(ra, static_cast<uint16_t>(relay.port)), ec);
    if (ec) {
      (*c)->Close();
      co_return base::Unexpected(Level(level, Errorf("connect: %s", ec.message())));
    }
    // Both move into the result, which keeps the control connection open as long as the
    // association is in use.
    co_return std::unique_ptr<Datagrams>(
        std::make_unique<SocksDatagrams>(std::move(*c), std::move(*udp)));
  }

 private:
  std::string Where() const {
    return base::Sprintf("%s %s", protocol_, HostPort(server_.address, server_.port));
  }
  // The proxy's request on a connected stream; a context that ends closes it.
  Task<base::Error> Handshake(base::Context ctx, Stream& c, Dest d) const {
    auto ex = co_await asio::this_coro::executor;
    base::Error e;
    {
      // The watch is confined to this block, so it cannot close the stream once the handshake has
      // returned it for use.
      Stream* raw = &c;
      Watch w(ctx, ex, [raw] { raw->Close(); });
      // Not a conditional over two co_awaits: GCC 12 destroys its result twice.
      if (protocol_ == "socks")
        e = co_await SocksRequest(c, server_, 1, d, nullptr);
      else
        e = co_await HttpConnect(c, server_, d);
    }
    // Tested even when the handshake succeeded: the context may have ended just after, and the
    // stream may then be closed already.
    if (auto ce = ctx.Err()) co_return ce;
    co_return e;
  }

  // "socks" selects SOCKS5; every other value is handled as HTTP CONNECT.
  std::string protocol_;
  Server server_;
  SockOpt so_;
};

// Serves both proxy kinds, which share the "servers" list in their settings. The protocol's name
// is copied from the spec and picks the handshake later.
base::Result<std::shared_ptr<const Protocol>> ParseProxy(const OutboundSpec& spec) {
  Server s;
  if (auto e = FirstServer(spec.settings, "servers", Sub(spec.path, "settings"), &s))
    return base::Unexpected(e);
  return std::make_shared<Proxy>(std::string(spec.protocol), std::move(s), spec.sockopt);
}

}  // namespace

base::Result<std::shared_ptr<const Protocol>> ParseFreedom(const OutboundSpec& spec) {
  // The options are copied, so the outbound does not depend on spec afterwards.
  return std::make_shared<Freedom>(spec.sockopt);
}
base::Result<std::shared_ptr<const Protocol>> ParseBlackhole(const OutboundSpec&) {
  return std::make_shared<Blackhole>();
}
base::Result<std::shared_ptr<const Protocol>> ParseDnsOut(const OutboundSpec&) {
  return std::make_shared<DnsOut>();
}
base::Result<std::shared_ptr<const Protocol>> ParseSocks(const OutboundSpec& spec) {
  // The same call as in ParseHttp; spec.protocol is what sets the two apart.
  return ParseProxy(spec);
}
base::Result<std::shared_ptr<const Protocol>> ParseHttp(const OutboundSpec& spec) {
  return ParseProxy(spec);
}

}  // namespace stavel::core
