// "trojan": a request of the password's SHA-224 in hexadecimal, a command
// and the destination, always inside TLS; after it the stream is the
// destination's. UDP travels over the same kind of stream, each datagram
// with its own address and length.
#include <openssl/evp.h>

#include <cstring>

#include "core/config/check.h"
#include "core/outbound/aead.h"
#include "core/outbound/outbound.h"
#include "core/transport/sock.h"
#include "core/transport/transport.h"
#include "internal/base/crypto.h"
#include "internal/base/strings.h"

namespace stavel::core {

using base::Errorf;

base::Result<std::string> SocksAddr(const Dest& d) {
  std::string a;
  if (auto e = AppendAddr(d, kSocksCodes, &a)) return base::Unexpected(e);
  AppendPort(d.port, &a);
  return a;
}

base::Error ReadSocksAddr(const base::Context& ctx, Conn& c, Dest* out) {
  char t;
  if (auto e = ReadFull(ctx, c, &t, 1)) return e;
  *out = Dest{};
  char buf[256];
  switch (t) {
    case 1:
    case 4: {
      size_t n = t == 1 ? 4 : 16;
      if (auto e = ReadFull(ctx, c, buf, n)) return e;
      std::memcpy(out->addr.data(), buf, n);
      out->family = t == 1 ? AF_INET : AF_INET6;
      char text[64];
      inet_ntop(out->family, out->addr.data(), text, sizeof text);
      out->host = text;
      break;
    }
    case 3: {
      if (auto e = ReadFull(ctx, c, buf, 1)) return e;
      size_t n = static_cast<uint8_t>(buf[0]);
      if (auto e = ReadFull(ctx, c, buf, n)) return e;
      out->host = base::ToLower(std::string_view(buf, n));
      break;
    }
    default:
      return Errorf("unknown address type %d", static_cast<int>(static_cast<uint8_t>(t)));
  }
  unsigned char p[2];
  if (auto e = ReadFull(ctx, c, reinterpret_cast<char*>(p), 2)) return e;
  out->port = p[0] << 8 | p[1];
  return {};
}

base::Error DatagramLength(size_t size, std::string* out) {
  if (size > 0xffff) return base::Error::New("datagram too long");
  *out += static_cast<char>(size >> 8);
  *out += static_cast<char>(size & 0xff);
  return {};
}

base::Result<size_t> ReadDatagram(const base::Context& ctx, Conn& c, size_t len, char* buf,
                                  size_t n) {
  size_t keep = std::min(len, n);
  if (auto e = ReadFull(ctx, c, buf, keep)) return base::Unexpected(e);
  char skip[4096];
  for (size_t left = len - keep; left > 0;) {
    size_t k = std::min(left, sizeof skip);
    if (auto e = ReadFull(ctx, c, skip, k)) return base::Unexpected(e);
    left -= k;
  }
  return keep;
}

namespace {

constexpr char kConnect = 1, kAssociate = 3;

class TrojanPackets : public PacketConn {
 public:
  TrojanPackets(std::unique_ptr<Conn> c, std::string level)
      : c_(std::move(c)), level_(std::move(level)) {}

  base::Error WriteTo(const base::Context& ctx, std::string_view payload, const Dest& to) override {
    std::string length;
    if (auto e = DatagramLength(payload.size(), &length)) return Level(level_, e);
    auto a = SocksAddr(to);
    if (!a) return Level(level_, a.error());
    std::string f = *a + length + "\r\n";
    f += payload;
    if (auto e = c_->Write(ctx, f)) return Level(level_, e);
    return {};
  }

  base::Result<size_t> ReadFrom(const base::Context& ctx, char* buf, size_t n,
                                Dest* from) override {
    auto r = Next(ctx, buf, n, from);
    if (!r) return base::Unexpected(Level(level_, r.error()));
    return r;
  }

  void Close() override { c_->Close(); }

 private:
  base::Result<size_t> Next(const base::Context& ctx, char* buf, size_t n, Dest* from) {
    if (auto e = ReadSocksAddr(ctx, *c_, from)) return base::Unexpected(e);
    unsigned char h[4];
    if (auto e = ReadFull(ctx, *c_, reinterpret_cast<char*>(h), 4)) return base::Unexpected(e);
    if (h[2] != '\r' || h[3] != '\n')
      return base::Unexpected(base::Error::New("malformed datagram header"));
    return ReadDatagram(ctx, *c_, size_t{h[0]} << 8 | h[1], buf, n);
  }

  std::unique_ptr<Conn> c_;
  std::string level_;
};

class Trojan : public Protocol {
 public:
  Trojan(Server s, std::string key, Transport t, SockOpt so)
      : server_(std::move(s)), key_(std::move(key)), t_(std::move(t)), so_(std::move(so)) {
    level_ = "trojan " + HostPort(server_.address, server_.port);
  }

  base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const Dest& d) const override {
    return Open(ctx, kConnect, d);
  }

  base::Result<std::unique_ptr<PacketConn>> ListenPacket(const base::Context& ctx,
                                                         const Dest& first) const override {
    auto c = Open(ctx, kAssociate, first);
    if (!c) return base::Unexpected(c.error());
    return std::unique_ptr<PacketConn>(std::make_unique<TrojanPackets>(std::move(*c), level_));
  }

 private:
  base::Result<std::unique_ptr<Conn>> Open(const base::Context& ctx, char cmd,
                                           const Dest& d) const {
    auto a = SocksAddr(d);
    if (!a) return base::Unexpected(Level(level_, a.error()));
    auto c = DialTransport(ctx, server_.address, server_.port, t_, so_);
    if (!c) return base::Unexpected(Level(level_, c.error()));
    // One write, so that the server finds the whole request in its first
    // read. The server answers nothing: a wrong password shows as a stream
    // that the server ends (or hands to its fallback site).
    std::string req = key_ + "\r\n" + cmd + *a + "\r\n";
    if (auto e = (*c)->Write(ctx, req)) return base::Unexpected(Level(level_, e));
    return c;
  }

  Server server_;
  std::string key_;
  Transport t_;
  SockOpt so_;
  std::string level_;
};

}  // namespace

std::unique_ptr<PacketConn> TrojanDatagrams(std::unique_ptr<Conn> c) {
  return std::make_unique<TrojanPackets>(std::move(c), "trojan");
}

base::Result<std::shared_ptr<const Protocol>> ParseTrojan(const OutboundSpec& spec) {
  std::string sp = Sub(spec.path, "settings");
  Server s;
  if (auto e = FirstServer(spec.settings, "servers", sp, &s)) return base::Unexpected(e);
  std::string first = Idx(Sub(sp, "servers"), 0);
  std::string password;
  if (auto e = GetString(spec.settings["servers"][0], "password", first, &password))
    return base::Unexpected(e);
  if (password.empty()) return base::Unexpected(Bad(Sub(first, "password"), "missing password"));
  auto t = ParseTransport(spec.stream, spec.path);
  if (!t) return base::Unexpected(t.error());
  // The protocol lives inside TLS whatever the stream says; without TLS
  // settings the server's address is the name to check.
  if (t->security == "none") t->security = "tls";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(password.data(), password.size(), md, &len, EVP_sha224(), nullptr);
  std::string key = base::HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
  return std::make_shared<Trojan>(std::move(s), std::move(key), std::move(*t), spec.sockopt);
}

}  // namespace stavel::core
