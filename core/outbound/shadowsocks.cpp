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

// The HKDF info string is part of the wire format. A peer that derives with other text gets
// another subkey, and the first tag it checks fails.
constexpr std::string_view kSubkeyInfo = "ss-subkey";

// Adds one to the nonce as a little-endian number. The loop goes on only while a byte wraps to
// zero, so ff 00 00 becomes 00 01 00, and 05 00 00 becomes 06 00 00 after one step.
void Increment(std::array<uint8_t, kAeadNonce>& n) {
  for (uint8_t& b : n)
    if (++b != 0) break;
}

// Streams and packets both get their cipher here. The master key never seals data itself; a new
// salt gives a new subkey, which is why nonces can start from zero again for each stream and
// packet.
base::Result<Aead> SubkeyAead(AeadKind kind, std::string_view key, std::string_view salt) {
  auto sub = HkdfSha1(key, salt, kSubkeyInfo, AeadKeySize(kind));
  if (!sub) return base::Unexpected(sub.error());
  return Aead::New(kind, *sub);
}

// Used for a sealed length and a sealed payload alike. A wrong password, a wrong method and
// altered bytes all show up as the same tag mismatch, so the text can only suggest the cause.
const base::Error kAuthFailed =
    base::Error::New("data from the server failed authentication (wrong password or method?)");

}  // namespace

// The match is exact and in lower case, so ParseShadowsocks lowers the configured name first.
// nullopt leaves it to the caller to tell a known method it cannot speak from an unknown name.
std::optional<AeadKind> SsMethodKind(std::string_view method) {
  if (method == "aes-128-gcm") return AeadKind::Aes128Gcm;
  if (method == "aes-256-gcm") return AeadKind::Aes256Gcm;
  if (method == "chacha20-ietf-poly1305" || method == "chacha20-poly1305")
    return AeadKind::Chacha20Poly1305;
  return std::nullopt;
}

// The subkey is fixed here, but the salt is only stored. The peer can open nothing until Append
// has put that salt on the wire ahead of the first chunk.
base::Result<SsWriter> SsWriter::New(AeadKind kind, std::string_view key) {
  auto salt = base::RandomBytes(AeadKeySize(kind));
  if (!salt) return base::Unexpected(salt.error());
  auto a = SubkeyAead(kind, key, *salt);
  if (!a) return base::Unexpected(a.error());
  return SsWriter(std::move(*a), std::move(*salt));
}

// 20000 bytes become two chunks, of 16383 and 3617 bytes, and use four nonces. A chunk of n bytes
// takes n + 34 on the wire: 2 + 16 for the sealed length and n + 16 for the payload. Empty data
// adds no chunk, though a first call still emits the salt.
base::Error SsWriter::Append(std::string_view data, std::string* out) {
  if (!salt_.empty()) {
    *out += salt_;
    // An empty salt_ marks it as sent. A second salt in mid-stream would be read by the peer as a
    // sealed length and fail to open.
    salt_.clear();
  }
  while (!data.empty()) {
    std::string_view part = data.substr(0, kSsMaxPayload);
    data.remove_prefix(part.size());
    // High byte first: a part of 300 bytes gives 01 2c. kSsMaxPayload keeps the length well within
    // two bytes.
    char len[2] = {static_cast<char>(part.size() >> 8), static_cast<char>(part.size() & 0xff)};
    if (auto e = aead_.Seal(nonce_.data(), std::string_view(len, 2), out)) return e;
    // The length and the payload are two separate AEAD messages under one subkey, so the counter
    // must move between them as well as after them. The reader counts in the same step.
    Increment(nonce_);
    if (auto e = aead_.Seal(nonce_.data(), part, out)) return e;
    Increment(nonce_);
  }
  return {};
}

// The reader's stage is not stored but follows from two optionals: no aead_ means the salt is
// next, no payload_ means a sealed length of 18 bytes, else the payload and its tag. An empty
// chunk has payload_ set to 0, so 16 bytes are still due.
size_t SsReader::Need() const {
  if (!aead_) return AeadKeySize(kind_);
  if (!payload_) return 2 + kAeadTag;
  return *payload_ + kAeadTag;
}

// Handles one unit of exactly Need() bytes and moves to the next stage. Feed must therefore ask
// Need() again after each call.
base::Error SsReader::Take(std::string_view unit, std::string* plain) {
  if (!aead_) {
    auto a = SubkeyAead(kind_, key_, unit);
    if (!a) return a.error();
    aead_.emplace(std::move(*a));
    return {};
  }
  if (!payload_) {
    uint8_t len[2];
    if (aead_->Open(nonce_.data(), unit, len)) return kAuthFailed;
    Increment(nonce_);
    size_t n = size_t{len[0]} << 8 | len[1];
    // The length is authentic by now but is still bounded, as it decides how much Feed waits for.
    // The bytes 40 00 give 16384, one above the limit, and are refused.
    if (n > kSsMaxPayload) return Errorf("chunk length %d out of range", static_cast<int>(n));
    payload_ = n;
    return {};
  }
  // The nonce and the stage move on only after a successful open, so they keep matching what the
  // server sealed. Resetting payload_ makes a sealed length the next unit.
  if (aead_->Open(nonce_.data(), unit, plain)) return kAuthFailed;
  Increment(nonce_);
  payload_.reset();
  return {};
}

// Whole salts and chunks are opened where they lie in the input; only the
// piece of one that a read cut off waits in buf_, topped up to its end
// before the rest is read in place again.
base::Error SsReader::Feed(std::string_view in, std::string* plain) {
  // Once a unit has failed, the position in the stream is lost and later bytes cannot be framed.
  // The stored error answers every further call, even one with empty input.
  if (failed_) return failed_;
  for (;;) {
    size_t need = Need();
    std::string_view unit;
    if (!NextUnit(buf_, in, need, &unit)) return {};
    base::Error e = Take(unit, plain);
    // The unit may lie in buf_, so the buffer can be cleared only after Take is done with it.
    buf_.clear();
    if (e) {
      failed_ = e;
      return e;
    }
  }
}

// The result is longer than the payload by the salt and the tag: 32 bytes with aes-128-gcm, 48
// with the methods that have 32-byte keys.
base::Result<std::string> SsSealPacket(AeadKind kind, std::string_view key,
                                       std::string_view payload) {
  auto salt = base::RandomBytes(AeadKeySize(kind));
  if (!salt) return base::Unexpected(salt.error());
  auto a = SubkeyAead(kind, key, *salt);
  if (!a) return base::Unexpected(a.error());
  std::string out = *salt;
  // A fixed nonce works because the subkey comes from this packet's own random salt and seals just
  // one message.
  std::array<uint8_t, kAeadNonce> zero{};
  if (auto e = a->Seal(zero.data(), payload, &out)) return base::Unexpected(e);
  return out;
}

base::Result<std::string> SsOpenPacket(AeadKind kind, std::string_view key,
                                       std::string_view packet) {
  size_t n = AeadKeySize(kind);
  // This keeps both substr calls in range. A packet of exactly salt and tag passes and opens to an
  // empty payload.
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
  // Set only for a method that SsMethodKind knows. For the others ParseShadowsocks returns an
  // Unsupported protocol, and this default and the empty key go unused.
  AeadKind kind = AeadKind::Aes128Gcm;
  std::string method;
  std::string key;  // from the password
};

// A stream through the server. Reading and writing keep apart what each
// touches (reader, opened bytes / writer, sealed bytes), so that one Read and
// one Write may be pending at once on the stream's strand.
class SsStream : public Stream {
 public:
  SsStream(std::unique_ptr<Stream> c, SsWriter w, SsReader r, std::string level)
      : c_(std::move(c)), w_(std::move(w)), r_(std::move(r)), level_(std::move(level)) {}

  Task<base::Result<size_t>> Read(std::span<char> buf) override {
    if (failed_) co_return base::Unexpected(failed_);
    // One socket read may bring just the salt or part of a chunk, which opens to nothing.
    // Returning 0 then would look like the end of the stream, so the loop reads on until there is
    // plaintext, an end or an error.
    while (plain_.empty()) {
      std::string* plain = plain_.Refill();
      std::span<char> in = in_.Room();
      // A server that refuses a stranger closes (or stays silent) without
      // ever sending its salt.
      auto got =
          co_await ReadSealed(*c_, in, &answered_, r_.Partial(), "wrong password or method?");
      if (!got) co_return Fail(Level(level_, got.error()));
      if (*got == 0) co_return size_t{0};
      plain->reserve(*got);  // opened, the bytes are fewer
      base::Error e = r_.Feed(std::string_view(in.data(), *got), plain);
      in_.Got(*got);
      if (e) co_return Fail(Level(level_, e));
    }
    // Opened bytes that do not fit in buf stay in plain_, and later Reads take them without
    // touching the socket.
    size_t n = plain_.Take(buf.data(), buf.size());
    if (in_.Drained()) plain_.Release();
    co_return n;
  }

  Task<base::Error> Write(std::string_view data) override {
    // out_ is a member, so it outlives the wait on the socket below and can reuse its storage. It
    // is also why two Writes must not overlap.
    out_.clear();
    if (auto e = w_.Append(data, &out_)) co_return Level(level_, e);
    if (auto e = co_await c_->Write(out_)) co_return Level(level_, e);
    co_return base::Error{};
  }

  // The method has no end marker of its own: the end of the socket's
  // sending side after the last chunk is the end of the stream.
  Task<base::Error> CloseWrite() override {
    if (auto e = co_await c_->CloseWrite()) co_return Level(level_, e);
    co_return base::Error{};
  }

  void Close() override { c_->Close(); }

 private:
  // A failed read fails every later one.
  base::Result<size_t> Fail(base::Error e) {
    failed_ = e;
    return base::Unexpected(std::move(e));
  }

  std::unique_ptr<Stream> c_;
  SsWriter w_;
  SsReader r_;
  std::string level_;
  Opened plain_;
  SealedBuffer in_;
  bool answered_ = false;
  // Set by Fail and checked first in Read, so a broken stream is not read from the server again.
  base::Error failed_;
  std::string out_;
};

// The largest datagram this association carries either way.
constexpr size_t kMaxDatagram = 65535;

// A UDP socket connected to the server, with the outbound's socket options,
// on the calling coroutine's executor.
Task<base::Result<asio::ip::udp::socket>> DialUdp(base::Context ctx, std::string host, int port,
                                                  SockOpt so) {
  std::string what = "dial udp " + HostPort(host, port);
  IoPool* pool = IoPool::Current();
  if (!pool) co_return base::Unexpected(Errorf("%s: not on the core's loop", what));
  if (auto e = ctx.Err()) co_return base::Unexpected(e);
  auto found = co_await pool->resolver().Lookup(ctx, host, 0);
  if (!found) co_return base::Unexpected(Errorf("%s: %w", what, found.error()));
  auto ex = co_await asio::this_coro::executor;
  base::Error last;
  // Connecting a UDP socket sends nothing; it fixes the peer and lets the system pick a route. The
  // first address that can be opened and connected wins, whether or not a server answers there. If
  // none can, the last failure is reported.
  for (const asio::ip::address& a : *found) {
    auto u = OpenUdpSocket(ex, a.is_v4() ? AF_INET : AF_INET6, so);
    if (!u) {
      last = Errorf("%s: %w", what, u.error());
      continue;
    }
    boost::system::error_code ec;
    u->connect(asio::ip::udp::endpoint(a, static_cast<uint16_t>(port)), ec);
    if (ec) {
      last = Errorf("%s: connect: %s", what, ec.message());
      continue;
    }
    co_return std::move(*u);
  }
  if (!last) last = Errorf("%s: no address", what);
  co_return base::Unexpected(last);
}

class SsDatagrams : public Datagrams {
 public:
  SsDatagrams(asio::ip::udp::socket u, const SsServer& s, std::string level)
      : u_(std::move(u)), kind_(s.kind), key_(s.key), level_(std::move(level)) {}

  Task<base::Error> WriteTo(std::string_view payload, const Dest& to) override {
    std::string plain;
    if (auto e = AppendAddr(to, kSocksCodes, &plain)) co_return Level(level_, e);
    AppendPort(to.port, &plain);
    plain += payload;
    if (plain.size() + AeadKeySize(kind_) + kAeadTag > kMaxDatagram)
      co_return Level(level_, base::Error::New("datagram too long"));
    auto pkt = SsSealPacket(kind_, key_, plain);
    if (!pkt) co_return Level(level_, pkt.error());
    if (!u_.is_open()) co_return Level(level_, base::Error::New("write on a closed association"));
    auto [ec, n] = co_await u_.async_send(asio::buffer(pkt->data(), pkt->size()), kAwait);
    if (ec) co_return Level(level_, Errorf("send: %s", ec.message()));
    co_return base::Error{};
  }

  // A datagram that does not open under the key, or holds no address, is
  // dropped: anyone who can reach the socket could send one, and it must
  // not end the association.
  Task<base::Result<size_t>> ReadFrom(std::span<char> buf, Dest* from) override {
    for (;;) {
      if (!u_.is_open())
        co_return base::Unexpected(Level(level_, base::Error::New("read on a closed association")));
      // The previous round shrank in_ to the size of its datagram, so it must grow back before the
      // next receive.
      in_.resize(kMaxDatagram);
      auto [ec, n] = co_await u_.async_receive(asio::buffer(in_.data(), in_.size()), kAwait);
      if (ec) co_return base::Unexpected(Level(level_, Errorf("receive: %s", ec.message())));
      in_.resize(n);
      auto plain = SsOpenPacket(kind_, key_, in_);
      if (!plain) continue;
      size_t used = 0;
      if (ParseSocksAddr(*plain, from, &used)) continue;
      // used is the length of the address and port in front of the payload. What does not fit in
      // buf is lost, and an empty payload returns 0, which is not an end here.
      size_t k = std::min(buf.size(), plain->size() - used);
      std::memcpy(buf.data(), plain->data() + used, k);
      co_return k;
    }
  }

  void Close() override {
    boost::system::error_code ec;
    u_.close(ec);
  }

 private:
  asio::ip::udp::socket u_;
  AeadKind kind_;
  std::string key_;
  std::string level_;
  std::string in_;  // the datagram being read
};

class Shadowsocks : public Protocol {
 public:
  Shadowsocks(SsServer s, Transport t, SockOpt so)
      : s_(std::move(s)), t_(std::move(t)), so_(std::move(so)) {}


  Task<base::Result<std::unique_ptr<Stream>>> DialStream(base::Context ctx, Dest d) const override {
    std::string where = Where();
    std::string head;
    // The address is encoded before dialling, so a destination that cannot be expressed fails
    // without opening a connection.
    if (auto e = AppendAddr(d, kSocksCodes, &head)) co_return base::Unexpected(Level(where, e));
    AppendPort(d.port, &head);
    auto w = SsWriter::New(s_.kind, s_.key);
    if (!w) co_return base::Unexpected(Level(where, w.error()));
    auto c = co_await DialTransportStream(ctx, s_.address, s_.port, t_, so_);
    if (!c) co_return base::Unexpected(Level(where, c.error()));
    auto s =
        std::make_unique<SsStream>(std::move(*c), std::move(*w), SsReader(s_.kind, s_.key), where);
    // The address goes out at once: the destination may be the one to speak first.
    if (auto e = co_await s->Write(head)) {
      s->Close();
      co_return base::Unexpected(e);
    }
    co_return std::unique_ptr<Stream>(std::move(s));
  }

  // The first destination is not needed, because WriteTo names one in every packet. The datagrams
  // go straight to the server over UDP and do not use the transport in t_.
  Task<base::Result<std::unique_ptr<Datagrams>>> ListenDatagrams(base::Context ctx,
                                                                 Dest) const override {
    std::string where = Where();
    auto u = co_await DialUdp(ctx, s_.address, s_.port, so_);
    if (!u) co_return base::Unexpected(Level(where, u.error()));
    co_return std::unique_ptr<Datagrams>(std::make_unique<SsDatagrams>(std::move(*u), s_, where));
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
  // Filled only by the server at index 0, the one that would be dialled. An unspoken method
  // further down the list changes nothing.
  std::string unsupported;
  auto each = [&](size_t i, const base::Json& js, const std::string& p,
                  const Server& srv) -> base::Error {
    SsServer s;
    s.address = srv.address;
    s.port = srv.port;
    std::string password;
    if (auto e = GetString(js, "method", p, &s.method)) return e;
    if (auto e = GetString(js, "password", p, &password)) return e;
    // Lowering comes before every comparison, so "AES-128-GCM" is accepted and error texts show
    // the lowered name.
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
    // Later servers are still checked in full, so a malformed one refuses the configuration
    // although it would never be used.
    if (i == 0) first = std::move(s);
    return {};
  };
  if (auto e = EachServer(spec.settings, "servers", Sub(spec.path, "settings"), each))
    return base::Unexpected(e);
  // The transport is read before the unsupported case returns, so bad stream settings are refused
  // whatever the method is.
  auto t = ParseTransport(spec.stream, spec.path);
  if (!t) return base::Unexpected(t.error());
  if (!unsupported.empty()) return Unsupported(unsupported);
  return std::make_shared<Shadowsocks>(std::move(first), std::move(*t), spec.sockopt);
}

}  // namespace stavel::core
