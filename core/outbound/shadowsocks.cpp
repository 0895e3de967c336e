// The "shadowsocks" outbound with the AEAD methods: TCP streams and UDP
// packets to the first server of settings.servers.
#include "core/outbound/shadowsocks.h"

#include <cstring>

#include "core/config/check.h"
#include "core/loop/net.h"
#include "core/outbound/outbound.h"
#include "core/transport/sock.h"
#include "internal/base/crypto.h"
#include "internal/base/strings.h"

namespace stavel::core {

using base::Errorf;

namespace {

constexpr std::string_view kSubkeyInfo = "ss-subkey";

void Increment(std::array<uint8_t, kAeadNonce>& n) {
  for (uint8_t& b : n)
    if (++b != 0) break;
}

base::Result<Aead> SubkeyAead(AeadKind kind, std::string_view key, std::string_view salt) {
  auto sub = HkdfSha1(key, salt, kSubkeyInfo, AeadKeySize(kind));
  if (!sub) return base::Unexpected(sub.error());
  return Aead::New(kind, *sub);
}

const base::Error kAuthFailed =
    base::Error::New("data from the server failed authentication (wrong password or method?)");

}  // namespace

std::optional<AeadKind> SsMethodKind(std::string_view method) {
  if (method == "aes-128-gcm") return AeadKind::Aes128Gcm;
  if (method == "aes-256-gcm") return AeadKind::Aes256Gcm;
  if (method == "chacha20-ietf-poly1305" || method == "chacha20-poly1305")
    return AeadKind::Chacha20Poly1305;
  return std::nullopt;
}

base::Result<SsWriter> SsWriter::New(AeadKind kind, std::string_view key) {
  auto salt = base::RandomBytes(AeadKeySize(kind));
  if (!salt) return base::Unexpected(salt.error());
  auto a = SubkeyAead(kind, key, *salt);
  if (!a) return base::Unexpected(a.error());
  return SsWriter(std::move(*a), std::move(*salt));
}

base::Error SsWriter::Append(std::string_view data, std::string* out) {
  if (!salt_.empty()) {
    *out += salt_;
    salt_.clear();
  }
  while (!data.empty()) {
    std::string_view part = data.substr(0, kSsMaxPayload);
    data.remove_prefix(part.size());
    char len[2] = {static_cast<char>(part.size() >> 8), static_cast<char>(part.size() & 0xff)};
    if (auto e = aead_.Seal(nonce_.data(), std::string_view(len, 2), out)) return e;
    Increment(nonce_);
    if (auto e = aead_.Seal(nonce_.data(), part, out)) return e;
    Increment(nonce_);
  }
  return {};
}

base::Error SsReader::Feed(std::string_view in, std::string* plain) {
  if (failed_) return failed_;
  buf_.append(in);
  size_t at = 0;
  auto fail = [&](base::Error e) {
    failed_ = e;
    buf_.clear();
    return e;
  };
  for (;;) {
    std::string_view rest(buf_.data() + at, buf_.size() - at);
    if (!aead_) {
      size_t n = AeadKeySize(kind_);
      if (rest.size() < n) break;
      auto a = SubkeyAead(kind_, key_, rest.substr(0, n));
      if (!a) return fail(a.error());
      aead_.emplace(std::move(*a));
      at += n;
      continue;
    }
    if (!payload_) {
      if (rest.size() < 2 + kAeadTag) break;
      std::string len;
      if (aead_->Open(nonce_.data(), rest.substr(0, 2 + kAeadTag), &len)) return fail(kAuthFailed);
      Increment(nonce_);
      size_t n = static_cast<uint8_t>(len[0]) << 8 | static_cast<uint8_t>(len[1]);
      if (n > kSsMaxPayload)
        return fail(Errorf("chunk length %d out of range", static_cast<int>(n)));
      payload_ = n;
      at += 2 + kAeadTag;
      continue;
    }
    if (rest.size() < *payload_ + kAeadTag) break;
    if (aead_->Open(nonce_.data(), rest.substr(0, *payload_ + kAeadTag), plain))
      return fail(kAuthFailed);
    Increment(nonce_);
    at += *payload_ + kAeadTag;
    payload_.reset();
  }
  buf_.erase(0, at);
  return {};
}

base::Result<std::string> SsSealPacket(AeadKind kind, std::string_view key,
                                       std::string_view payload) {
  auto salt = base::RandomBytes(AeadKeySize(kind));
  if (!salt) return base::Unexpected(salt.error());
  auto a = SubkeyAead(kind, key, *salt);
  if (!a) return base::Unexpected(a.error());
  std::string out = *salt;
  std::array<uint8_t, kAeadNonce> zero{};
  if (auto e = a->Seal(zero.data(), payload, &out)) return base::Unexpected(e);
  return out;
}

base::Result<std::string> SsOpenPacket(AeadKind kind, std::string_view key,
                                       std::string_view packet) {
  size_t n = AeadKeySize(kind);
  if (packet.size() < n + kAeadTag) return base::Unexpected(base::Error::New("packet too short"));
  auto a = SubkeyAead(kind, key, packet.substr(0, n));
  if (!a) return base::Unexpected(a.error());
  std::string out;
  std::array<uint8_t, kAeadNonce> zero{};
  if (a->Open(zero.data(), packet.substr(n), &out))
    return base::Unexpected(base::Error::New(
        "packet from the server failed authentication (wrong password or method?)"));
  return out;
}

namespace {

struct SsServer {
  std::string address;
  int port = 0;
  AeadKind kind = AeadKind::Aes128Gcm;
  std::string method;
  std::string key;  // from the password
};

class SsConn : public Conn {
 public:
  SsConn(std::unique_ptr<Conn> c, SsWriter w, SsReader r, std::string level)
      : c_(std::move(c)), w_(std::move(w)), r_(std::move(r)), level_(std::move(level)) {}

  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
    if (failed_) return base::Unexpected(failed_);
    auto r = ReadSome(ctx, buf, n);
    if (!r) failed_ = r.error();
    return r;
  }

  base::Error Write(const base::Context& ctx, std::string_view data) override {
    out_.clear();
    if (auto e = w_.Append(data, &out_)) return Level(level_, e);
    if (auto e = c_->Write(ctx, out_)) return Level(level_, e);
    return {};
  }

  void Close() override { c_->Close(); }

 private:
  base::Result<size_t> ReadSome(const base::Context& ctx, char* buf, size_t n) {
    while (plain_.empty()) {
      std::string* plain = plain_.Refill();
      // A server that refuses a stranger closes (or stays silent) without
      // ever sending its salt.
      auto more = ReadSealed(ctx, *c_, &answered_, r_.Partial(), "wrong password or method?",
                             [&](std::string_view in) { return r_.Feed(in, plain); });
      if (!more) return base::Unexpected(Level(level_, more.error()));
      if (!*more) return size_t{0};
    }
    return plain_.Take(buf, n);
  }

  std::unique_ptr<Conn> c_;
  SsWriter w_;
  SsReader r_;
  std::string level_;
  Opened plain_;
  bool answered_ = false;
  base::Error failed_;  // a failed read fails every later one
  std::string out_;
};

base::Error SysErr(std::string_view what, int err) {
  return base::Error::New(base::Sprintf("%s: %s", what, SockErrorText(err)));
}

// A UDP socket connected to the server, with the outbound's socket options.
base::Result<Sock> DialUDP(const base::Context& ctx, const std::string& host, int port,
                           const SockOpt& so) {
  std::string what = "dial udp " + HostPort(host, port);
  if (auto e = ctx.Err()) return base::Unexpected(e);
  auto found = LookupBlocking(ctx, host, 0);
  if (!found) return base::Unexpected(Errorf("%s: %w", what, found.error()));
  base::Error last;
  for (const asio::ip::address& a : *found) {
    sockaddr_storage sa;
    socklen_t salen = ToSockaddr(a, port, &sa);
    int family = a.is_v4() ? AF_INET : AF_INET6;
    Sock fd = OpenSocket(family, SOCK_DGRAM, IPPROTO_UDP);
    if (fd == kNoSock) {
      last = Level(what, SysErr("socket", SockError()));
      continue;
    }
    if (!so.iface.empty()) {
      if (int err = BindToInterface(fd, family, so.iface)) {
        last = Level(what, SysErr("bind to interface " + so.iface, err));
        CloseSocket(fd);
        continue;
      }
    }
    if (so.mark != 0) {
      if (int err = SetMark(fd, static_cast<uint32_t>(so.mark))) {
        last = Level(what, SysErr("set mark", err));
        CloseSocket(fd);
        continue;
      }
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), salen) != 0) {
      last = Level(what, SysErr("connect", SockError()));
      CloseSocket(fd);
      continue;
    }
    return fd;
  }
  if (!last) last = Errorf("%s: no address", what);
  return base::Unexpected(last);
}

// The largest datagram this association carries either way.
constexpr size_t kMaxDatagram = 65535;

class SsPacketConn : public PacketConn {
 public:
  SsPacketConn(Sock fd, const SsServer& s, std::string level)
      : fd_(fd), kind_(s.kind), key_(s.key), level_(std::move(level)) {}
  ~SsPacketConn() override { Close(); }

  base::Error WriteTo(const base::Context& ctx, std::string_view payload, const Dest& to) override {
    std::string plain;
    if (auto e = AppendAddr(to, kSocksCodes, &plain)) return Level(level_, e);
    AppendPort(to.port, &plain);
    plain += payload;
    if (plain.size() + AeadKeySize(kind_) + kAeadTag > kMaxDatagram)
      return Level(level_, base::Error::New("datagram too long"));
    auto pkt = SsSealPacket(kind_, key_, plain);
    if (!pkt) return Level(level_, pkt.error());
    for (;;) {
      if (fd_ == kNoSock) return Level(level_, base::Error::New("write on a closed association"));
      auto r = ::send(fd_, pkt->data(), static_cast<int>(pkt->size()), 0);
      if (r >= 0) return {};
      int err = SockError();
      if (Interrupted(err)) continue;
      if (!WouldBlock(err)) return Level(level_, SysErr("send", err));
      if (auto e = WaitFd(ctx, fd_, POLLOUT)) return Level(level_, e);
    }
  }

  // A datagram that does not open under the key, or holds no address, is
  // dropped: anyone who can reach the socket could send one, and it must
  // not end the association.
  base::Result<size_t> ReadFrom(const base::Context& ctx, char* buf, size_t n,
                                Dest* from) override {
    std::string& pkt = in_;
    for (;;) {
      pkt.resize(kMaxDatagram);
      if (fd_ == kNoSock)
        return base::Unexpected(Level(level_, base::Error::New("read on a closed association")));
      auto r = ::recv(fd_, pkt.data(), static_cast<int>(pkt.size()), 0);
      if (r < 0) {
        int err = SockError();
        if (Interrupted(err)) continue;
        if (!WouldBlock(err)) return base::Unexpected(Level(level_, SysErr("receive", err)));
        if (auto e = WaitFd(ctx, fd_, POLLIN)) return base::Unexpected(Level(level_, e));
        continue;
      }
      pkt.resize(static_cast<size_t>(r));
      auto plain = SsOpenPacket(kind_, key_, pkt);
      if (!plain) continue;
      size_t used = 0;
      if (ParseSocksAddr(*plain, from, &used)) continue;
      size_t k = std::min(n, plain->size() - used);
      std::memcpy(buf, plain->data() + used, k);
      return k;
    }
  }

  void Close() override {
    if (fd_ != kNoSock) {
      CloseSocket(fd_);
      fd_ = kNoSock;
    }
  }

 private:
  Sock fd_;
  AeadKind kind_;
  std::string key_;
  std::string level_;
  std::string in_;  // the datagram being read
};

class Shadowsocks : public Protocol {
 public:
  Shadowsocks(SsServer s, Transport t, SockOpt so)
      : s_(std::move(s)), t_(std::move(t)), so_(std::move(so)) {}

  base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const Dest& d) const override {
    std::string where = Where();
    std::string head;
    if (auto e = AppendAddr(d, kSocksCodes, &head)) return base::Unexpected(Level(where, e));
    AppendPort(d.port, &head);
    auto w = SsWriter::New(s_.kind, s_.key);
    if (!w) return base::Unexpected(Level(where, w.error()));
    auto c = DialTransport(ctx, s_.address, s_.port, t_, so_);
    if (!c) return base::Unexpected(Level(where, c.error()));
    auto conn =
        std::make_unique<SsConn>(std::move(*c), std::move(*w), SsReader(s_.kind, s_.key), where);
    // The address goes out at once: the destination may be the one to speak first.
    if (auto e = conn->Write(ctx, head)) return base::Unexpected(e);
    return std::unique_ptr<Conn>(std::move(conn));
  }

  base::Result<std::unique_ptr<PacketConn>> ListenPacket(const base::Context& ctx,
                                                         const Dest&) const override {
    std::string where = Where();
    auto fd = DialUDP(ctx, s_.address, s_.port, so_);
    if (!fd) return base::Unexpected(Level(where, fd.error()));
    return std::unique_ptr<PacketConn>(std::make_unique<SsPacketConn>(*fd, s_, where));
  }

 private:
  std::string Where() const {
    return base::Sprintf("shadowsocks %s", HostPort(s_.address, s_.port));
  }
  SsServer s_;
  Transport t_;
  SockOpt so_;
};

}  // namespace

base::Result<std::shared_ptr<const Protocol>> ParseShadowsocks(const OutboundSpec& spec) {
  SsServer first;
  std::string unsupported;
  auto each = [&](size_t i, const base::Json& js, const std::string& p,
                  const Server& srv) -> base::Error {
    SsServer s;
    s.address = srv.address;
    s.port = srv.port;
    std::string password;
    if (auto e = GetString(js, "method", p, &s.method)) return e;
    if (auto e = GetString(js, "password", p, &password)) return e;
    s.method = base::ToLower(s.method);
    if (s.method.empty()) return Bad(Sub(p, "method"), "missing method");
    if (password.empty()) return Bad(Sub(p, "password"), "missing password");
    auto kind = SsMethodKind(s.method);
    if (kind) {
      s.kind = *kind;
      s.key = BytesToKey(password, AeadKeySize(s.kind));
    } else if (s.method.starts_with("2022-blake3-")) {
      // Known, with keys that are not passwords; no peer here speaks it.
      if (i == 0)
        unsupported = base::Sprintf(
            "shadowsocks: this core does not speak method %q (the 2022 edition)", s.method);
    } else if (s.method == "none" || s.method == "plain" || s.method == "xchacha20-poly1305" ||
               s.method == "xchacha20-ietf-poly1305") {
      // Methods that current cores take: one such server must not refuse
      // the whole document.
      if (i == 0)
        unsupported = base::Sprintf("shadowsocks: this core does not speak method %q", s.method);
    } else {
      return Bad(Sub(p, "method"),
                 base::Sprintf("method %q is not supported (aes-128-gcm, aes-256-gcm, "
                               "chacha20-ietf-poly1305)",
                               s.method));
    }
    if (i == 0) first = std::move(s);
    return {};
  };
  if (auto e = EachServer(spec.settings, "servers", Sub(spec.path, "settings"), each))
    return base::Unexpected(e);
  auto t = ParseTransport(spec.stream, spec.path);
  if (!t) return base::Unexpected(t.error());
  if (!unsupported.empty()) return Unsupported(unsupported);
  return std::make_shared<Shadowsocks>(std::move(first), std::move(*t), spec.sockopt);
}

}  // namespace stavel::core
