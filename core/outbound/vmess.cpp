// The "vmess" outbound, with the AEAD header (alterId 0) or the legacy one
// (alterId above 0): TCP streams and UDP
// (one destination per association, its datagrams as chunks of the stream)
// through the first server of settings.vnext and its first user.
#include "core/outbound/vmess.h"

#include <cstring>
#include <ctime>
#include <deque>
#include <vector>

#include "core/config/check.h"
#include "core/outbound/outbound.h"
#include "core/transport/sock.h"
#include "internal/base/crypto.h"
#include "internal/base/strings.h"

namespace stavel::core {

using base::Errorf;

namespace {

using Hash32 = std::array<uint8_t, 32>;

std::string_view View(const uint8_t* p, size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}
template <size_t N>
std::string_view View(const std::array<uint8_t, N>& a) {
  return View(a.data(), N);
}

// HMAC whose hash function is the level below: level 0 is HMAC-SHA256.
Hash32 KdfLevel(const std::vector<std::string_view>& keys, size_t level, std::string_view msg) {
  auto inner = [&](std::string_view m) -> Hash32 {
    return level == 0 ? base::Sha256(m) : KdfLevel(keys, level - 1, m);
  };
  std::string k(keys[level]);
  if (k.size() > 64) {
    Hash32 h = inner(k);
    k.assign(View(h));
  }
  k.resize(64, '\0');
  std::string ipad(64, '\0'), opad(64, '\0');
  for (size_t i = 0; i < 64; i++) {
    ipad[i] = static_cast<char>(k[i] ^ 0x36);
    opad[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  Hash32 ih = inner(ipad + std::string(msg));
  return inner(opad + std::string(View(ih)));
}

std::string Kdf16(std::string_view key, std::initializer_list<std::string_view> path) {
  Hash32 h = VmessKdf(key, path);
  return std::string(View(h.data(), 16));
}

void PutU16(uint16_t v, std::string* out) {
  *out += static_cast<char>(v >> 8);
  *out += static_cast<char>(v & 0xff);
}

uint16_t GetU16(std::string_view s) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[0]) << 8 | static_cast<uint8_t>(s[1]));
}

// The body key of a security: AES-128 takes it as it is, ChaCha20 wants 32
// bytes made from it.
base::Result<std::optional<Aead>> BodyAead(VmessSecurity sec, const std::array<uint8_t, 16>& key) {
  if (sec == VmessSecurity::None) return std::optional<Aead>();
  if (sec == VmessSecurity::Aes128Gcm) {
    auto a = Aead::New(AeadKind::Aes128Gcm, View(key));
    if (!a) return base::Unexpected(a.error());
    return std::optional<Aead>(std::move(*a));
  }
  auto m1 = base::Md5(View(key));
  auto m2 = base::Md5(View(m1));
  auto a = Aead::New(AeadKind::Chacha20Poly1305, std::string(View(m1)) + std::string(View(m2)));
  if (!a) return base::Unexpected(a.error());
  return std::optional<Aead>(std::move(*a));
}

std::array<uint8_t, kAeadNonce> ChunkNonce(uint16_t count, const std::array<uint8_t, 16>& iv) {
  std::array<uint8_t, kAeadNonce> n{};
  std::memcpy(n.data(), iv.data(), kAeadNonce);
  n[0] = static_cast<uint8_t>(count >> 8);
  n[1] = static_cast<uint8_t>(count & 0xff);
  return n;
}

constexpr std::string_view kAuthIdKey = "AES Auth ID Encryption";
constexpr std::string_view kRespLenKey = "AEAD Resp Header Len Key";
constexpr std::string_view kRespLenIv = "AEAD Resp Header Len IV";
constexpr std::string_view kRespKey = "AEAD Resp Header Key";
constexpr std::string_view kRespIv = "AEAD Resp Header IV";
constexpr std::string_view kHeadKey = "VMess Header AEAD Key";
constexpr std::string_view kHeadIv = "VMess Header AEAD Nonce";
constexpr std::string_view kHeadLenKey = "VMess Header AEAD Key_Length";
constexpr std::string_view kHeadLenIv = "VMess Header AEAD Nonce_Length";

// The response header: what the server echoes, its options and a command.
constexpr size_t kMaxResponseHeader = 4 + 255;

}  // namespace

std::optional<Uuid> ParseUuid(std::string_view text) {
  std::string hex;
  if (text.size() == 36) {
    for (size_t i = 0; i < text.size(); i++) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) hex += text[i];
    }
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return std::nullopt;
  }
  auto raw = base::HexDecode(hex);
  if (!raw || raw->size() != 16) return std::nullopt;
  Uuid u{};
  std::memcpy(u.data(), raw->data(), 16);
  return u;
}

uint8_t VmessOptions(VmessSecurity sec) {
  uint8_t o = kVmessChunkStream | kVmessChunkMasking;
  if (sec != VmessSecurity::None) o |= kVmessGlobalPadding;
  return o;
}

std::array<uint8_t, 16> VmessCmdKey(const Uuid& id) {
  return base::Md5(std::string(View(id)) + "c48619fe-8f02-49e0-b9e9-edf763e17e21");
}

std::array<uint8_t, 32> VmessKdf(std::string_view key,
                                 std::initializer_list<std::string_view> path) {
  std::vector<std::string_view> keys{"VMess AEAD KDF"};
  keys.insert(keys.end(), path.begin(), path.end());
  return KdfLevel(keys, keys.size() - 1, key);
}

base::Result<VmessRequest> NewVmessRequest(uint8_t command, const Dest& dest,
                                           VmessSecurity security) {
  VmessRequest r;
  r.command = command;
  r.dest = dest;
  r.security = security;
  r.options = VmessOptions(security);
  auto rnd = base::RandomBytes(33);
  if (!rnd) return base::Unexpected(rnd.error());
  std::memcpy(r.key.data(), rnd->data(), 16);
  std::memcpy(r.iv.data(), rnd->data() + 16, 16);
  r.auth = static_cast<uint8_t>((*rnd)[32]);
  return r;
}

base::Result<std::string> VmessRequestFields(const VmessRequest& req) {
  auto rnd = base::RandomBytes(16);
  if (!rnd) return base::Unexpected(rnd.error());
  size_t padding = static_cast<uint8_t>((*rnd)[0]) % 16;
  std::string head;
  head += '\x01';  // version
  head += View(req.iv);
  head += View(req.key);
  head += static_cast<char>(req.auth);
  head += static_cast<char>(req.options);
  head += static_cast<char>(padding << 4 | static_cast<uint8_t>(req.security));
  head += '\0';
  head += static_cast<char>(req.command);
  AppendPort(req.dest.port, &head);
  if (auto e = AppendAddr(req.dest, kVlessCodes, &head)) return base::Unexpected(e);
  head += std::string_view(*rnd).substr(1, padding);
  uint32_t f = Fnv1a32(head);
  PutU16(static_cast<uint16_t>(f >> 16), &head);
  PutU16(static_cast<uint16_t>(f & 0xffff), &head);
  return head;
}

base::Result<std::string> SealVmessRequest(const std::array<uint8_t, 16>& cmd_key,
                                           const VmessRequest& req, int64_t now) {
  auto rnd = base::RandomBytes(4 + 8);
  if (!rnd) return base::Unexpected(rnd.error());
  std::string_view r = *rnd;
  auto fields = VmessRequestFields(req);
  if (!fields) return base::Unexpected(fields.error());
  const std::string& head = *fields;

  std::string_view ck = View(cmd_key);
  std::array<uint8_t, 16> id{};
  for (int i = 0; i < 8; i++)
    id[i] = static_cast<uint8_t>(static_cast<uint64_t>(now) >> (56 - 8 * i));
  std::memcpy(id.data() + 8, r.data(), 4);
  uint32_t crc = Crc32(View(id.data(), 12));
  for (int i = 0; i < 4; i++) id[12 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  auto auth_id = Aes128Block(Kdf16(ck, {kAuthIdKey}), id.data());
  if (!auth_id) return base::Unexpected(auth_id.error());
  std::string_view aid = View(*auth_id);
  std::string_view nonce = r.substr(4, 8);

  std::string out(aid);
  std::string len;
  PutU16(static_cast<uint16_t>(head.size()), &len);
  auto lk = Aead::New(AeadKind::Aes128Gcm, Kdf16(ck, {kHeadLenKey, aid, nonce}));
  if (!lk) return base::Unexpected(lk.error());
  if (auto e = lk->Seal(VmessKdf(ck, {kHeadLenIv, aid, nonce}).data(), len, &out, aid))
    return base::Unexpected(e);
  out += nonce;
  auto hk = Aead::New(AeadKind::Aes128Gcm, Kdf16(ck, {kHeadKey, aid, nonce}));
  if (!hk) return base::Unexpected(hk.error());
  if (auto e = hk->Seal(VmessKdf(ck, {kHeadIv, aid, nonce}).data(), head, &out, aid))
    return base::Unexpected(e);
  return out;
}

base::Result<VmessWriter> VmessWriter::New(VmessSecurity sec, uint8_t options,
                                           const std::array<uint8_t, 16>& key,
                                           const std::array<uint8_t, 16>& iv) {
  VmessWriter w;
  w.sec_ = sec;
  w.options_ = options;
  w.iv_ = iv;
  auto a = BodyAead(sec, key);
  if (!a) return base::Unexpected(a.error());
  w.aead_ = std::move(*a);
  if (options & kVmessChunkMasking) w.mask_.emplace(View(iv));
  return w;
}

base::Error VmessWriter::AppendChunk(std::string_view data, std::string* out) {
  if (data.size() > kVmessMaxPayload) return base::Error::New("chunk too long");
  if (!(options_ & kVmessChunkStream)) {
    *out += data;
    return {};
  }
  size_t padding = 0;
  if (mask_ && (options_ & kVmessGlobalPadding)) padding = mask_->NextUint16() % 64;
  size_t size = data.size() + (aead_ ? kAeadTag : 0) + padding;
  uint16_t field = static_cast<uint16_t>(size);
  if (mask_) field ^= mask_->NextUint16();
  PutU16(field, out);
  if (aead_) {
    if (auto e = aead_->Seal(ChunkNonce(count_++, iv_).data(), data, out)) return e;
  } else {
    *out += data;
  }
  if (padding) {
    auto pad = base::RandomBytes(padding);
    if (!pad) return pad.error();
    *out += *pad;
  }
  return {};
}

base::Error VmessWriter::Append(std::string_view data, std::string* out) {
  if (!(options_ & kVmessChunkStream)) {
    *out += data;
    return {};
  }
  while (!data.empty()) {
    std::string_view part = data.substr(0, kVmessMaxPayload);
    data.remove_prefix(part.size());
    if (auto e = AppendChunk(part, out)) return e;
  }
  return {};
}

base::Result<VmessReader> VmessReader::New(const VmessRequest& req) {
  VmessReader r;
  r.sec_ = req.security;
  r.options_ = req.options;
  r.auth_ = req.auth;
  if (req.legacy) {
    r.key_ = base::Md5(View(req.key));
    r.iv_ = base::Md5(View(req.iv));
    auto cfb = AesCfb::New(r.key_, r.iv_, false);
    if (!cfb) return base::Unexpected(cfb.error());
    r.cfb_ = std::move(*cfb);
    r.step_ = Step::LegacyHead;
    r.need_ = 4;
  } else {
    auto k = base::Sha256(View(req.key));
    auto v = base::Sha256(View(req.iv));
    std::memcpy(r.key_.data(), k.data(), 16);
    std::memcpy(r.iv_.data(), v.data(), 16);
    r.need_ = 2 + kAeadTag;
  }
  auto a = BodyAead(req.security, r.key_);
  if (!a) return base::Unexpected(a.error());
  r.aead_ = std::move(*a);
  if (req.options & kVmessChunkMasking) r.mask_.emplace(View(r.iv_));
  return r;
}

base::Error VmessReader::Feed(std::string_view in,
                              const std::function<void(std::string_view)>& chunk) {
  return FeedTo(in, nullptr, &chunk);
}

base::Error VmessReader::Feed(std::string_view in, std::string* plain) {
  return FeedTo(in, plain, nullptr);
}

// Each header piece, size field and chunk is opened where it lies in the
// input; only one that a read cut off waits in buf_, topped up to its end
// before the rest is read in place again.
base::Error VmessReader::FeedTo(std::string_view in, std::string* plain,
                                const std::function<void(std::string_view)>* chunk) {
  if (failed_) return failed_;
  while (!ended_) {
    if (step_ == Step::Raw) {
      if (!in.empty()) {
        if (plain)
          plain->append(in);
        else
          (*chunk)(in);
      }
      return {};
    }
    size_t need = step_ == Step::Size ? 2 : need_;
    std::string_view unit;
    if (!NextUnit(buf_, in, need, &unit)) return {};
    base::Error e = Take(unit, plain, chunk);
    buf_.clear();
    if (e) {
      failed_ = e;
      return e;
    }
  }
  return {};
}

base::Error VmessReader::Take(std::string_view unit, std::string* plain,
                              const std::function<void(std::string_view)>* chunk) {
  switch (step_) {
    case Step::HeadLen: {
      std::string len;
      auto a = Aead::New(AeadKind::Aes128Gcm, Kdf16(View(key_), {kRespLenKey}));
      if (!a) return a.error();
      if (a->Open(VmessKdf(View(iv_), {kRespLenIv}).data(), unit, &len))
        return base::Error::New("the response header failed authentication");
      size_t n = GetU16(len);
      if (n < 4 || n > kMaxResponseHeader)
        return Errorf("response header length %d out of range", static_cast<int>(n));
      need_ = n + kAeadTag;
      step_ = Step::Head;
      return {};
    }
    case Step::Head: {
      std::string head;
      auto a = Aead::New(AeadKind::Aes128Gcm, Kdf16(View(key_), {kRespKey}));
      if (!a) return a.error();
      if (a->Open(VmessKdf(View(iv_), {kRespIv}).data(), unit, &head))
        return base::Error::New("the response header failed authentication");
      if (static_cast<uint8_t>(head[0]) != auth_)
        return base::Error::New("the response header answers another request");
      if (static_cast<size_t>(static_cast<uint8_t>(head[3])) > head.size() - 4)
        return base::Error::New("the response header's command is truncated");
      step_ = (options_ & kVmessChunkStream) ? Step::Size : Step::Raw;
      return {};
    }
    case Step::LegacyHead: {
      std::string head;
      if (auto e = cfb_->Apply(unit, &head)) return e;
      if (static_cast<uint8_t>(head[0]) != auth_)
        return base::Error::New("the response header answers another request");
      // The command (a dynamic port, for servers that still send one) is
      // read past; nothing here acts on it.
      need_ = static_cast<uint8_t>(head[2]) != 0 ? static_cast<uint8_t>(head[3]) : 0;
      step_ = Step::LegacyCommand;
      return {};
    }
    case Step::LegacyCommand: {
      std::string command;
      if (auto e = cfb_->Apply(unit, &command)) return e;
      cfb_.reset();
      step_ = (options_ & kVmessChunkStream) ? Step::Size : Step::Raw;
      return {};
    }
    case Step::Size: {
      size_t padding = 0;
      if (mask_ && (options_ & kVmessGlobalPadding)) padding = mask_->NextUint16() % 64;
      uint16_t size = GetU16(unit);
      if (mask_) size ^= mask_->NextUint16();
      size_t overhead = aead_ ? kAeadTag : 0;
      if (size < padding + overhead)
        return Errorf("chunk size %d out of range", static_cast<int>(size));
      if (size == 0) {
        ended_ = true;
        return {};
      }
      need_ = size;
      padding_ = padding;
      step_ = Step::Body;
      return {};
    }
    case Step::Body: {
      std::string_view body = unit.substr(0, need_ - padding_);
      step_ = Step::Size;
      if (aead_) {
        std::string* to = plain ? plain : &scratch_;
        if (!plain) scratch_.clear();
        size_t at = to->size();
        if (aead_->Open(ChunkNonce(count_++, iv_).data(), body, to))
          return base::Error::New("a chunk from the server failed authentication");
        body = std::string_view(to->data() + at, to->size() - at);
        if (body.empty()) {
          ended_ = true;
          return {};
        }
        if (!plain) (*chunk)(body);
        return {};
      }
      if (body.empty()) {
        ended_ = true;
        return {};
      }
      if (plain)
        plain->append(body);
      else
        (*chunk)(body);
      return {};
    }
    case Step::Raw:
      break;
  }
  return {};
}

namespace {

struct VmessServer {
  std::string address;
  int port = 0;
  Uuid id{};
  VmessSecurity security = VmessSecurity::Aes128Gcm;
  bool zero = false;        // "zero": no chunks on streams
  std::vector<Uuid> alter;  // the alter ids; not empty: the legacy header
};

// One request's stream: the header goes out at once, the response header is
// read with the first answer. The sending side (writer, sealed bytes) and the
// reading side (reader, its buffer) are apart, so that one send and one pull
// may be pending at once on the stream's strand.
class VmessStream {
 public:
  VmessStream(std::unique_ptr<Stream> c, VmessWriter w, VmessReader r, std::string where)
      : c_(std::move(c)), w_(std::move(w)), r_(std::move(r)), where_(std::move(where)) {}

  Task<base::Error> Send(std::string_view data, bool one_chunk) {
    out_.clear();
    base::Error e = one_chunk ? w_.AppendChunk(data, &out_) : w_.Append(data, &out_);
    if (!e) e = co_await c_->Write(out_);
    co_return e ? Level(where_, e) : base::Error();
  }
  Task<base::Error> SendRaw(std::string_view data) {
    if (auto e = co_await c_->Write(data)) co_return Level(where_, e);
    co_return base::Error{};
  }
  // The chunk of no payload that ends this direction (where there are
  // chunks: not with "zero"), then the end of the lower stream's sending side.
  Task<base::Error> SendEnd(bool chunks) {
    out_.clear();
    base::Error e = chunks ? w_.AppendChunk({}, &out_) : base::Error();
    if (!e && !out_.empty()) e = co_await c_->Write(out_);
    if (!e) e = co_await c_->CloseWrite();
    co_return e ? Level(where_, e) : base::Error();
  }

  // Feeds the reader until it has given out at least one payload: appended
  // to *plain for a stream, as one datagram each onto *got for datagrams;
  // false at the end of the server's direction.
  Task<base::Result<bool>> Pull(std::string* plain, std::deque<std::string>* got) {
    if (failed_) co_return base::Unexpected(failed_);
    auto r = co_await PullSome(plain, got);
    if (!r) failed_ = r.error();
    co_return r;
  }

  void Close() { c_->Close(); }
  bool Drained() const { return in_.Drained(); }

 private:
  Task<base::Result<bool>> PullSome(std::string* plain, std::deque<std::string>* got) {
    std::function<void(std::string_view)> chunk;
    if (got) chunk = [got](std::string_view b) { got->emplace_back(b); };
    auto some = [&] { return plain ? !plain->empty() : !got->empty(); };
    while (!some()) {
      if (r_.Ended()) co_return false;
      std::span<char> in = in_.Room();
      auto n = co_await ReadSealed(*c_, in, &answered_, r_.Partial(), "wrong id or security?");
      if (!n) co_return base::Unexpected(Level(where_, n.error()));
      if (*n == 0) co_return false;
      std::string_view bytes(in.data(), *n);
      if (plain) plain->reserve(plain->size() + *n);  // opened, the bytes are fewer
      base::Error e = plain ? r_.Feed(bytes, plain) : r_.Feed(bytes, chunk);
      in_.Got(*n);
      if (e) co_return base::Unexpected(Level(where_, e));
    }
    co_return true;
  }

  std::unique_ptr<Stream> c_;
  VmessWriter w_;
  VmessReader r_;
  std::string where_;
  std::string out_;
  SealedBuffer in_;
  bool answered_ = false;
  base::Error failed_;  // a failed read fails every later one
};

class VmessConn : public Stream {
 public:
  VmessConn(std::unique_ptr<VmessStream> s, bool chunks) : s_(std::move(s)), chunks_(chunks) {}
  Task<base::Result<size_t>> Read(std::span<char> buf) override {
    while (plain_.empty()) {
      std::string* plain = plain_.Refill();
      auto more = co_await s_->Pull(plain, nullptr);
      if (!more) co_return base::Unexpected(more.error());
      if (!*more) co_return size_t{0};
    }
    size_t n = plain_.Take(buf.data(), buf.size());
    if (s_->Drained()) plain_.Release();
    co_return n;
  }
  Task<base::Error> Write(std::string_view data) override {
    // An empty write would be the chunk that ends the stream.
    if (data.empty()) co_return base::Error{};
    co_return co_await s_->Send(data, false);
  }
  Task<base::Error> CloseWrite() override { return s_->SendEnd(chunks_); }
  void Close() override { s_->Close(); }

 private:
  std::unique_ptr<VmessStream> s_;
  bool chunks_;
  Opened plain_;
};

// The destination is in the request header, so an association carries the
// datagrams of one destination.
class VmessPacketConn : public Datagrams {
 public:
  VmessPacketConn(std::unique_ptr<VmessStream> s, Dest to, std::string where)
      : s_(std::move(s)), to_(std::move(to)), where_(std::move(where)) {}
  Task<base::Error> WriteTo(std::string_view payload, const Dest& to) override {
    if (to.host != to_.host || to.port != to_.port)
      co_return Level(where_, Errorf("this association carries datagrams to %s only",
                                     HostPort(to_.host, to_.port)));
    if (payload.size() > kVmessMaxPayload)
      co_return Level(where_, base::Error::New("datagram too long"));
    // An empty datagram cannot travel: its chunk would end the association.
    if (payload.empty()) co_return base::Error{};
    co_return co_await s_->Send(payload, true);
  }
  Task<base::Result<size_t>> ReadFrom(std::span<char> buf, Dest* from) override {
    while (queue_.empty()) {
      auto more = co_await s_->Pull(nullptr, &queue_);
      if (!more) co_return base::Unexpected(more.error());
      if (!*more)
        co_return base::Unexpected(
            Level(where_, base::Error::New("the server ended the association")));
    }
    size_t k = std::min(buf.size(), queue_.front().size());
    std::memcpy(buf.data(), queue_.front().data(), k);
    queue_.pop_front();
    *from = to_;
    co_return k;
  }
  void Close() override { s_->Close(); }

 private:
  std::unique_ptr<VmessStream> s_;
  Dest to_;
  std::string where_;
  std::deque<std::string> queue_;
};

class Vmess : public Protocol {
 public:
  Vmess(VmessServer s, Transport t, SockOpt so)
      : s_(std::move(s)), t_(std::move(t)), so_(std::move(so)) {}


  Task<base::Result<std::unique_ptr<Stream>>> DialStream(base::Context ctx, Dest d) const override {
    auto s = co_await Open(ctx, kVmessTcp, d);
    if (!s) co_return base::Unexpected(s.error());
    co_return std::unique_ptr<Stream>(std::make_unique<VmessConn>(std::move(*s), !s_.zero));
  }

  Task<base::Result<std::unique_ptr<Datagrams>>> ListenDatagrams(base::Context ctx,
                                                                 Dest first) const override {
    auto s = co_await Open(ctx, kVmessUdp, first);
    if (!s) co_return base::Unexpected(s.error());
    co_return std::unique_ptr<Datagrams>(
        std::make_unique<VmessPacketConn>(std::move(*s), first, Where()));
  }

 private:
  std::string Where() const { return base::Sprintf("vmess %s", HostPort(s_.address, s_.port)); }

  Task<base::Result<std::unique_ptr<VmessStream>>> Open(base::Context ctx, uint8_t command,
                                                        Dest d) const {
    std::string where = Where();
    auto req = NewVmessRequest(command, d, s_.security);
    if (!req) co_return base::Unexpected(Level(where, req.error()));
    // A datagram needs its chunk to stay one, so "zero" carries UDP as "none".
    if (s_.zero && command == kVmessTcp) req->options = 0;
    req->legacy = !s_.alter.empty();
    auto now = static_cast<int64_t>(std::time(nullptr));
    base::Result<std::string> head;
    if (req->legacy) {
      // Any of the alter ids authenticates, as clients of these servers pick.
      auto rnd = base::RandomBytes(2);
      if (!rnd) co_return base::Unexpected(Level(where, rnd.error()));
      size_t pick = (static_cast<uint8_t>((*rnd)[0]) << 8 | static_cast<uint8_t>((*rnd)[1])) %
                    s_.alter.size();
      head = SealVmessLegacyRequest(s_.id, s_.alter[pick], *req, now);
    } else {
      head = SealVmessRequest(VmessCmdKey(s_.id), *req, now);
    }
    if (!head) co_return base::Unexpected(Level(where, head.error()));
    auto w = VmessWriter::New(req->security, req->options, req->key, req->iv);
    if (!w) co_return base::Unexpected(Level(where, w.error()));
    auto r = VmessReader::New(*req);
    if (!r) co_return base::Unexpected(Level(where, r.error()));
    auto c = co_await DialTransportStream(ctx, s_.address, s_.port, t_, so_);
    if (!c) co_return base::Unexpected(Level(where, c.error()));
    auto s = std::make_unique<VmessStream>(std::move(*c), std::move(*w), std::move(*r), where);
    if (auto e = co_await s->SendRaw(*head)) {
      s->Close();
      co_return base::Unexpected(e);
    }
    co_return std::move(s);
  }

  VmessServer s_;
  Transport t_;
  SockOpt so_;
};

// What "auto" stands for: AES-GCM where the processor has AES instructions.
VmessSecurity AutoSecurity() {
#if defined(__x86_64__) || defined(_M_X64) || defined(__aarch64__) || defined(_M_ARM64)
  return VmessSecurity::Aes128Gcm;
#else
  return VmessSecurity::Chacha20Poly1305;
#endif
}

}  // namespace

base::Result<std::shared_ptr<const Protocol>> ParseVmess(const OutboundSpec& spec) {
  VmessServer first;
  std::string unsupported;
  auto each = [&](size_t i, const base::Json& js, const std::string& p,
                  const Server& srv) -> base::Error {
    const base::Json* users = Opt(js, "users");
    std::string up = Sub(p, "users");
    if (!users || users->empty()) return Bad(up, "no users");
    for (size_t k = 0; k < users->size(); k++) {
      const base::Json& u = (*users)[k];
      std::string uk = Idx(up, k);
      std::string id, security;
      int64_t alter = 0;
      if (auto e = GetString(u, "id", uk, &id)) return e;
      if (auto e = GetString(u, "security", uk, &security)) return e;
      if (auto e = GetInt(u, "alterId", uk, &alter)) return e;
      // Other cores take any text as an id, so one odd server must not
      // refuse the whole document: its dials name the id instead.
      auto uuid = ParseUuid(id);
      if (!uuid && i == 0 && k == 0)
        unsupported = base::Sprintf("vmess: this core does not take id %q, only a UUID", id);
      if (alter < 0 || alter > 65535)
        return Bad(Sub(uk, "alterId"), base::Sprintf("%d is out of range", alter));
      VmessSecurity sec = AutoSecurity();
      bool zero = false;
      security = base::ToLower(security);
      if (security == "aes-128-gcm") {
        sec = VmessSecurity::Aes128Gcm;
      } else if (security == "chacha20-poly1305") {
        sec = VmessSecurity::Chacha20Poly1305;
      } else if (security == "none") {
        sec = VmessSecurity::None;
      } else if (security == "zero") {
        sec = VmessSecurity::None;
        zero = true;
      } else if (security == "aes-128-cfb" || security == "legacy") {
        if (i == 0 && k == 0)
          unsupported = base::Sprintf("vmess: this core does not speak security %q", security);
      } else if (!security.empty() && security != "auto") {
        return Bad(Sub(uk, "security"),
                   base::Sprintf(
                       "unknown security %q (aes-128-gcm, chacha20-poly1305, none, zero, auto)",
                       security));
      }
      if (i == 0 && k == 0 && uuid) {
        first.address = srv.address;
        first.port = srv.port;
        first.id = *uuid;
        first.security = sec;
        first.zero = zero;
        first.alter = VmessAlterIds(*uuid, static_cast<size_t>(alter));
      }
    }
    return {};
  };
  if (auto e = EachServer(spec.settings, "vnext", Sub(spec.path, "settings"), each))
    return base::Unexpected(e);
  auto t = ParseTransport(spec.stream, spec.path);
  if (!t) return base::Unexpected(t.error());
  if (!unsupported.empty()) return Unsupported(unsupported);
  return std::make_shared<Vmess>(std::move(first), std::move(*t), spec.sockopt);
}

}  // namespace stavel::core
