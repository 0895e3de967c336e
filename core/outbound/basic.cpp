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
base::Error SocksRequest(const base::Context& ctx, Conn& c, const Server& s, int cmd, const Dest& d,
                         Dest* bound) {
  bool auth = !s.user.empty() || !s.pass.empty();
  std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto e = c.Write(ctx, hello)) return e;
  char rep[2];
  if (auto e = ReadFull(ctx, c, rep, 2)) return Errorf("greeting: %w", e);
  if (rep[0] != 5) return base::Error::New("greeting: not a SOCKS5 server");
  if (rep[1] == 2) {
    if (!auth) return base::Error::New("the server asks for a user name and password");
    if (s.user.size() > 255 || s.pass.size() > 255)
      return base::Error::New("user name or password too long");
    std::string req = "\x01";
    req += static_cast<char>(s.user.size());
    req += s.user;
    req += static_cast<char>(s.pass.size());
    req += s.pass;
    if (auto e = c.Write(ctx, req)) return e;
    if (auto e = ReadFull(ctx, c, rep, 2)) return Errorf("authentication: %w", e);
    if (rep[1] != 0) return base::Error::New("authentication failed");
  } else if (rep[1] != 0) {
    return base::Error::New("no acceptable authentication method");
  }
  auto addr = SocksAddr(d);
  if (!addr) return addr.error();
  std::string req("\x05\x00\x00", 3);
  req[1] = static_cast<char>(cmd);
  req += *addr;
  if (auto e = c.Write(ctx, req)) return e;
  char head[4];
  if (auto e = ReadFull(ctx, c, head, 4)) return Errorf("connect: %w", e);
  const char* what = cmd == 3 ? "udp associate" : "connect to";
  if (head[1] != 0)
    return Errorf("%s %s: %s", what, HostPort(d.host, d.port),
                  SocksReply(static_cast<uint8_t>(head[1])));
  size_t rest = 0;
  char buf[260];
  switch (head[3]) {
    case 1:
      rest = 4 + 2;
      break;
    case 4:
      rest = 16 + 2;
      break;
    case 3:
      if (auto e = ReadFull(ctx, c, buf, 1)) return e;
      rest = static_cast<uint8_t>(buf[0]) + 2;
      break;
    default:
      return Errorf("%s: bad address type in reply", what);
  }
  if (auto e = ReadFull(ctx, c, buf, rest)) return e;
  if (bound) {
    *bound = Dest{};
    bound->port = (static_cast<uint8_t>(buf[rest - 2]) << 8) | static_cast<uint8_t>(buf[rest - 1]);
    if (head[3] == 1 || head[3] == 4) {
      bound->family = head[3] == 1 ? AF_INET : AF_INET6;
      std::memcpy(bound->addr.data(), buf, head[3] == 1 ? 4 : 16);
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(bound->family, bound->addr.data(), text, sizeof text);
      bound->host = text;
    } else {
      bound->host = std::string(buf, rest - 2);
    }
  }
  return {};
}

base::Error SocksHandshake(const base::Context& ctx, Conn& c, const Server& s, const Dest& d) {
  return SocksRequest(ctx, c, s, 1, d, nullptr);
}

// The association through a SOCKS5 server's relay; it lives as long as the
// control connection.
class SocksPacketConn : public PacketConn {
 public:
  SocksPacketConn(std::unique_ptr<Conn> control, std::unique_ptr<UdpSocket> udp)
      : control_(std::move(control)), udp_(std::move(udp)) {}
  base::Error WriteTo(const base::Context& ctx, std::string_view payload, const Dest& to) override {
    // SOCKS5's UDP header: RSV RSV FRAG, then the address.
    auto addr = SocksAddr(to);
    if (!addr) return addr.error();
    return udp_->Send(ctx, std::string("\x00\x00\x00", 3) + *addr + std::string(payload));
  }
  base::Result<size_t> ReadFrom(const base::Context& ctx, char* buf, size_t n,
                                Dest* from) override {
    std::vector<char> pkt(65536);
    for (;;) {
      auto r = udp_->Recv(ctx, pkt.data(), pkt.size(), nullptr);
      if (!r) return r;
      std::string_view d(pkt.data(), *r);
      // Fragments are not reassembled (RFC 1928 allows dropping them).
      if (d.size() < 4 || d[2] != 0) continue;
      size_t at = 4;
      Dest src;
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
      size_t len = std::min(n, d.size() - at);
      std::memcpy(buf, d.data() + at, len);
      if (from) *from = src;
      return len;
    }
  }
  void Close() override {
    udp_->Close();
    control_->Close();
  }

 private:
  std::unique_ptr<Conn> control_;
  std::unique_ptr<UdpSocket> udp_;
};

base::Error HttpConnect(const base::Context& ctx, Conn& c, const Server& s, const Dest& d) {
  std::string target = HostPort(d.host, d.port);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!s.user.empty() || !s.pass.empty())
    req += "Proxy-Authorization: Basic " + base::Base64Encode(s.user + ":" + s.pass) + "\r\n";
  req += "\r\n";
  if (auto e = c.Write(ctx, req)) return e;
  // Byte by byte, so that nothing of the tunnel's own stream is taken.
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() > 16384) return base::Error::New("answer header too long");
    char ch;
    if (auto e = ReadFull(ctx, c, &ch, 1)) return Errorf("reading the answer: %w", e);
    head += ch;
  }
  std::string_view line(head.data(), head.find("\r\n"));
  auto parts = base::Split(line, " ");
  if (parts.size() < 2 || !parts[0].starts_with("HTTP/"))
    return base::Error::New("malformed answer");
  if (parts[1] != "200")
    return Errorf("CONNECT %s answered %s", target,
                  PeerText(base::TrimSpace(line.substr(parts[0].size()))));
  return {};
}

// Datagrams straight out of one socket to any destination.
class FreedomPacketConn : public PacketConn {
 public:
  FreedomPacketConn(SockOpt so, std::unique_ptr<UdpSocket> s)
      : so_(std::move(so)), s_(std::move(s)) {}
  base::Error WriteTo(const base::Context& ctx, std::string_view payload, const Dest& to) override {
    sockaddr_storage sa{};
    socklen_t len = 0;
    if (auto e = ResolveUdp(to, s_->family(), &sa, &len)) return e;
    return s_->SendTo(ctx, payload, reinterpret_cast<sockaddr*>(&sa), len);
  }
  base::Result<size_t> ReadFrom(const base::Context& ctx, char* buf, size_t n,
                                Dest* from) override {
    return s_->Recv(ctx, buf, n, from);
  }
  void Close() override { s_->Close(); }

 private:
  SockOpt so_;
  std::unique_ptr<UdpSocket> s_;
};

class Freedom : public Protocol {
 public:
  explicit Freedom(SockOpt so) : so_(std::move(so)) {}
  base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const Dest& d) const override {
    return DialOnLoop(*this, ctx, d);
  }
  Task<base::Result<std::unique_ptr<Stream>>> DialStream(base::Context ctx, Dest d) const override {
    auto c = co_await DialTcpStream(ctx, d.host, d.port, so_);
    if (!c) co_return base::Unexpected(Level("freedom", c.error()));
    co_return c;
  }
  base::Result<std::unique_ptr<PacketConn>> ListenPacket(const base::Context&,
                                                         const Dest& first) const override {
    int family = first.family == AF_INET6 ? AF_INET6 : AF_INET;
    auto s = UdpSocket::Open(family, so_);
    if (!s) return base::Unexpected(Level("freedom", s.error()));
    return std::unique_ptr<PacketConn>(std::make_unique<FreedomPacketConn>(so_, std::move(*s)));
  }

 private:
  SockOpt so_;
};

class Blackhole : public Protocol {
 public:
  base::Result<std::unique_ptr<Conn>> Dial(const base::Context&, const Dest&) const override {
    return base::Unexpected(base::Error::New("blackhole: connection dropped"));
  }
  Task<base::Result<std::unique_ptr<Stream>>> DialStream(base::Context, Dest) const override {
    co_return base::Unexpected(base::Error::New("blackhole: connection dropped"));
  }
  Task<base::Result<std::unique_ptr<Datagrams>>> ListenDatagrams(base::Context,
                                                                 Dest) const override {
    co_return base::Unexpected(base::Error::New("blackhole: packets dropped"));
  }
  base::Result<std::unique_ptr<PacketConn>> ListenPacket(const base::Context&,
                                                         const Dest&) const override {
    return base::Unexpected(base::Error::New("blackhole: packets dropped"));
  }
};

class DnsOut : public Protocol {
 public:
  base::Result<std::unique_ptr<Conn>> Dial(const base::Context&, const Dest&) const override {
    return base::Unexpected(
        base::Error::New("dns: this outbound does not carry TCP streams, it answers DNS queries"));
  }
};

// SOCKS5 or HTTP CONNECT through the first server.
class Proxy : public Protocol {
 public:
  Proxy(std::string protocol, Server s, SockOpt so)
      : protocol_(std::move(protocol)), server_(std::move(s)), so_(std::move(so)) {}
  base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const Dest& d) const override {
    std::string level = base::Sprintf("%s %s", protocol_, HostPort(server_.address, server_.port));
    auto c = DialTCP(ctx, server_.address, server_.port, so_);
    if (!c) return base::Unexpected(Level(level, c.error()));
    base::Error e = protocol_ == "socks" ? SocksHandshake(ctx, **c, server_, d)
                                         : HttpConnect(ctx, **c, server_, d);
    if (e) return base::Unexpected(Level(level, e));
    return c;
  }
  // SOCKS5 carries UDP by UDP ASSOCIATE; an HTTP proxy has no way to.
  bool CarriesUdp() const override { return protocol_ == "socks"; }
  base::Result<std::unique_ptr<PacketConn>> ListenPacket(const base::Context& ctx,
                                                         const Dest& first) const override {
    if (protocol_ != "socks") return Protocol::ListenPacket(ctx, first);
    std::string level = base::Sprintf("socks %s", HostPort(server_.address, server_.port));
    auto c = DialTCP(ctx, server_.address, server_.port, so_);
    if (!c) return base::Unexpected(Level(level, c.error()));
    auto* sc = dynamic_cast<SocketConn*>(c->get());
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    if (!sc || ::getpeername(sc->fd(), reinterpret_cast<sockaddr*>(&peer), &plen) != 0)
      return base::Unexpected(Level(level, base::Error::New("no address of the server")));
    auto udp = UdpSocket::Open(peer.ss_family, so_);
    if (!udp) return base::Unexpected(Level(level, udp.error()));
    // The address this side sends from: the port is known, the address is
    // the one the server sees on the control connection.
    Dest mine;
    mine.family = peer.ss_family;
    mine.host = peer.ss_family == AF_INET ? "0.0.0.0" : "::";
    mine.port = (*udp)->LocalPort();
    Dest relay;
    if (auto e = SocksRequest(ctx, **c, server_, 3, mine, &relay))
      return base::Unexpected(Level(level, e));
    sockaddr_storage ra = peer;
    bool unspecified = relay.family == 0 || std::all_of(relay.addr.begin(), relay.addr.end(),
                                                        [](uint8_t b) { return b == 0; });
    if (!unspecified && relay.family == peer.ss_family) {
      if (relay.family == AF_INET)
        std::memcpy(&reinterpret_cast<sockaddr_in*>(&ra)->sin_addr, relay.addr.data(), 4);
      else
        std::memcpy(&reinterpret_cast<sockaddr_in6*>(&ra)->sin6_addr, relay.addr.data(), 16);
    }
    if (ra.ss_family == AF_INET)
      reinterpret_cast<sockaddr_in*>(&ra)->sin_port = htons(static_cast<uint16_t>(relay.port));
    else
      reinterpret_cast<sockaddr_in6*>(&ra)->sin6_port = htons(static_cast<uint16_t>(relay.port));
    if (auto e = (*udp)->Connect(reinterpret_cast<sockaddr*>(&ra), plen))
      return base::Unexpected(Level(level, e));
    return std::unique_ptr<PacketConn>(
        std::make_unique<SocksPacketConn>(std::move(*c), std::move(*udp)));
  }

 private:
  std::string protocol_;
  Server server_;
  SockOpt so_;
};

base::Result<std::shared_ptr<const Protocol>> ParseProxy(const OutboundSpec& spec) {
  Server s;
  if (auto e = FirstServer(spec.settings, "servers", Sub(spec.path, "settings"), &s))
    return base::Unexpected(e);
  return std::make_shared<Proxy>(std::string(spec.protocol), std::move(s), spec.sockopt);
}

}  // namespace

base::Result<std::shared_ptr<const Protocol>> ParseFreedom(const OutboundSpec& spec) {
  return std::make_shared<Freedom>(spec.sockopt);
}
base::Result<std::shared_ptr<const Protocol>> ParseBlackhole(const OutboundSpec&) {
  return std::make_shared<Blackhole>();
}
base::Result<std::shared_ptr<const Protocol>> ParseDnsOut(const OutboundSpec&) {
  return std::make_shared<DnsOut>();
}
base::Result<std::shared_ptr<const Protocol>> ParseSocks(const OutboundSpec& spec) {
  return ParseProxy(spec);
}
base::Result<std::shared_ptr<const Protocol>> ParseHttp(const OutboundSpec& spec) {
  return ParseProxy(spec);
}

}  // namespace stavel::core
