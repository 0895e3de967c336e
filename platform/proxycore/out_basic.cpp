// The outbounds that need no cryptography: "freedom" (straight out),
// "blackhole", the "dns" outbound, SOCKS5 and HTTP CONNECT proxies.
#include <sys/socket.h>

#include "internal/base/crypto.h"
#include "internal/base/strings.h"
#include "platform/proxycore/check.h"
#include "platform/proxycore/internal.h"
#include "platform/proxycore/outbound.h"

namespace stavel::proxycore {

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

base::Error SocksHandshake(const base::Context& ctx, Conn& c, const Server& s, const Dest& d) {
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
  std::string req("\x05\x01\x00", 3);
  if (d.family == AF_INET) {
    req += '\x01';
    req.append(reinterpret_cast<const char*>(d.addr.data()), 4);
  } else if (d.family == AF_INET6) {
    req += '\x04';
    req.append(reinterpret_cast<const char*>(d.addr.data()), 16);
  } else {
    if (d.host.size() > 255) return base::Error::New("host name too long");
    req += '\x03';
    req += static_cast<char>(d.host.size());
    req += d.host;
  }
  req += static_cast<char>(d.port >> 8);
  req += static_cast<char>(d.port & 0xff);
  if (auto e = c.Write(ctx, req)) return e;
  char head[4];
  if (auto e = ReadFull(ctx, c, head, 4)) return Errorf("connect: %w", e);
  if (head[1] != 0)
    return Errorf("connect to %s: %s", HostPort(d.host, d.port),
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
      return base::Error::New("connect: bad address type in reply");
  }
  return ReadFull(ctx, c, buf, rest);
}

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
    return Errorf("CONNECT %s answered %s", target, base::TrimSpace(line.substr(parts[0].size())));
  return {};
}

class Freedom : public Protocol {
 public:
  explicit Freedom(SockOpt so) : so_(std::move(so)) {}
  base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const Dest& d) const override {
    auto c = DialTCP(ctx, d.host, d.port, so_);
    if (!c) return base::Unexpected(Level("freedom", c.error()));
    return c;
  }

 private:
  SockOpt so_;
};

class Blackhole : public Protocol {
 public:
  base::Result<std::unique_ptr<Conn>> Dial(const base::Context&, const Dest&) const override {
    return base::Unexpected(base::Error::New("blackhole: connection dropped"));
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

}  // namespace stavel::proxycore
