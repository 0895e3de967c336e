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

Task<base::Error> ReadSocksAddr(Stream& c, Dest* out) {
  char t;
  if (auto e = co_await ReadFull(c, std::span<char>(&t, 1))) co_return e;
  *out = Dest{};
  char buf[256];
  switch (t) {
    case 1:
    case 4: {
      size_t n = t == 1 ? 4 : 16;
      if (auto e = co_await ReadFull(c, std::span<char>(buf, n))) co_return e;
      std::memcpy(out->addr.data(), buf, n);
      out->family = t == 1 ? AF_INET : AF_INET6;
      char text[64];
      inet_ntop(out->family, out->addr.data(), text, sizeof text);
      out->host = text;
      break;
    }
    case 3: {
      if (auto e = co_await ReadFull(c, std::span<char>(buf, 1))) co_return e;
      size_t n = static_cast<uint8_t>(buf[0]);
      if (auto e = co_await ReadFull(c, std::span<char>(buf, n))) co_return e;
      out->host = base::ToLower(std::string_view(buf, n));
      break;
    }
    default:
      co_return Errorf("unknown address type %d", static_cast<int>(static_cast<uint8_t>(t)));
  }
  char p[2];
  if (auto e = co_await ReadFull(c, std::span<char>(p, 2))) co_return e;
  out->port = static_cast<uint8_t>(p[0]) << 8 | static_cast<uint8_t>(p[1]);
  co_return base::Error{};
}

base::Error DatagramLength(size_t size, std::string* out) {
  if (size > 0xffff) return base::Error::New("datagram too long");
  *out += static_cast<char>(size >> 8);
  *out += static_cast<char>(size & 0xff);
  return {};
}

Task<base::Result<size_t>> ReadDatagram(Stream& c, size_t len, std::span<char> buf) {
  size_t keep = std::min(len, buf.size());
  if (auto e = co_await ReadFull(c, buf.first(keep))) co_return base::Unexpected(e);
  char skip[4096];
  for (size_t left = len - keep; left > 0;) {
    size_t k = std::min(left, sizeof skip);
    if (auto e = co_await ReadFull(c, std::span<char>(skip, k))) co_return base::Unexpected(e);
    left -= k;
  }
  co_return keep;
}

namespace {

constexpr char kConnect = 1, kAssociate = 3;

class TrojanPackets : public Datagrams {
 public:
  TrojanPackets(std::unique_ptr<Stream> c, std::string level)
      : c_(std::move(c)), level_(std::move(level)) {}

  Task<base::Error> WriteTo(std::string_view payload, const Dest& to) override {
    std::string length;
    if (auto e = DatagramLength(payload.size(), &length)) co_return Level(level_, e);
    auto a = SocksAddr(to);
    if (!a) co_return Level(level_, a.error());
    std::string f = *a + length + "\r\n";
    f += payload;
    if (auto e = co_await c_->Write(f)) co_return Level(level_, e);
    co_return base::Error{};
  }

  Task<base::Result<size_t>> ReadFrom(std::span<char> buf, Dest* from) override {
    auto r = co_await Next(buf, from);
    if (!r) co_return base::Unexpected(Level(level_, r.error()));
    co_return r;
  }

  void Close() override { c_->Close(); }

 private:
  Task<base::Result<size_t>> Next(std::span<char> buf, Dest* from) {
    if (auto e = co_await ReadSocksAddr(*c_, from)) co_return base::Unexpected(e);
    char h[4];
    if (auto e = co_await ReadFull(*c_, std::span<char>(h, 4))) co_return base::Unexpected(e);
    if (h[2] != '\r' || h[3] != '\n')
      co_return base::Unexpected(base::Error::New("malformed datagram header"));
    size_t len = size_t{static_cast<uint8_t>(h[0])} << 8 | static_cast<uint8_t>(h[1]);
    co_return co_await ReadDatagram(*c_, len, buf);
  }

  std::unique_ptr<Stream> c_;
  std::string level_;
};

class Trojan : public Protocol {
 public:
  Trojan(Server s, std::string key, Transport t, SockOpt so)
      : server_(std::move(s)), key_(std::move(key)), t_(std::move(t)), so_(std::move(so)) {
    level_ = "trojan " + HostPort(server_.address, server_.port);
  }


  Task<base::Result<std::unique_ptr<Stream>>> DialStream(base::Context ctx, Dest d) const override {
    co_return co_await Open(ctx, kConnect, d);
  }

  Task<base::Result<std::unique_ptr<Datagrams>>> ListenDatagrams(base::Context ctx,
                                                                 Dest first) const override {
    auto c = co_await Open(ctx, kAssociate, first);
    if (!c) co_return base::Unexpected(c.error());
    co_return std::unique_ptr<Datagrams>(std::make_unique<TrojanPackets>(std::move(*c), level_));
  }

 private:
  Task<base::Result<std::unique_ptr<Stream>>> Open(base::Context ctx, char cmd, Dest d) const {
    auto a = SocksAddr(d);
    if (!a) co_return base::Unexpected(Level(level_, a.error()));
    auto c = co_await DialTransportStream(ctx, server_.address, server_.port, t_, so_);
    if (!c) co_return base::Unexpected(Level(level_, c.error()));
    // One write, so that the server finds the whole request in its first
    // read. The server answers nothing: a wrong password shows as a stream
    // that the server ends (or hands to its fallback site).
    std::string req = key_ + "\r\n" + cmd + *a + "\r\n";
    if (auto e = co_await (*c)->Write(req)) {
      (*c)->Close();
      co_return base::Unexpected(Level(level_, e));
    }
    co_return std::move(*c);
  }

  Server server_;
  std::string key_;
  Transport t_;
  SockOpt so_;
  std::string level_;
};

}  // namespace

std::unique_ptr<Datagrams> TrojanDatagrams(std::unique_ptr<Stream> c) {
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
