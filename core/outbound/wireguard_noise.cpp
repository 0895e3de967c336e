#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstring>

#include "core/outbound/wireguard.h"
#include "internal/base/bytes.h"
#include "internal/base/strings.h"

namespace stavel::core {

using base::Errorf;

namespace {

using H32 = std::array<uint8_t, 32>;

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

constexpr WgMs kRekeyAfterTime = 120000, kRejectAfterTime = 180000;
constexpr WgMs kRekeyAttemptTime = 90000, kRekeyTimeout = 5000, kKeepaliveTimeout = 10000;
constexpr WgMs kCookieLife = 120000;
constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);
constexpr size_t kMaxQueue = 1024;
constexpr size_t kWindow = 2048;  // replay window, in counters

template <size_t N>
std::string_view V(const std::array<uint8_t, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}
const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

H32 Hmac(std::string_view key, std::string_view data) {
  H32 out{};
  unsigned len = 0;
  HMAC(EVP_blake2s256(), key.data(), static_cast<int>(key.size()), U8(data), data.size(),
       out.data(), &len);
  return out;
}

// KDF_n of the protocol: n chained HMAC outputs from one extraction.
std::array<H32, 3> Kdf(std::string_view key, std::string_view input, int n) {
  std::array<H32, 3> out{};
  H32 t0 = Hmac(key, input);
  std::string prev;
  for (int i = 0; i < n; i++) {
    prev += static_cast<char>(i + 1);
    out[i] = Hmac(V(t0), prev);
    prev.assign(V(out[i]));
  }
  return out;
}

base::Result<H32> Dh(const WgKey& priv, const WgKey& pub) {
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), 32);
  EVP_PKEY_CTX* c = a ? EVP_PKEY_CTX_new(a, nullptr) : nullptr;
  H32 out{};
  size_t len = 32;
  bool ok = a && b && c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, b) == 1 &&
            EVP_PKEY_derive(c, out.data(), &len) == 1 && len == 32;
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(b);
  EVP_PKEY_free(a);
  if (!ok) return base::Unexpected(base::Error::New("wireguard: x25519 failed"));
  if (out == H32{}) return base::Unexpected(base::Error::New("wireguard: a weak public key"));
  return out;
}

std::array<uint8_t, 12> Nonce(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  for (int i = 0; i < 8; i++) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

base::Error SealKey(const H32& key, uint64_t counter, std::string_view plain, std::string_view ad,
                 std::string* out) {
  auto a = Aead::New(AeadKind::Chacha20Poly1305, V(key));
  if (!a) return a.error();
  return a->Seal(Nonce(counter).data(), plain, out, ad);
}

base::Error OpenKey(const H32& key, uint64_t counter, std::string_view sealed, std::string_view ad,
                 std::string* out) {
  auto a = Aead::New(AeadKind::Chacha20Poly1305, V(key));
  if (!a) return a.error();
  return a->Open(Nonce(counter).data(), sealed, out, ad);
}

void PutLe32(uint32_t v, std::string* out) {
  for (int i = 0; i < 4; i++) *out += static_cast<char>(v >> (8 * i));
}
uint32_t GetLe32(std::string_view s) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = v << 8 | static_cast<uint8_t>(s[i]);
  return v;
}
uint64_t GetLe64(std::string_view s) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | static_cast<uint8_t>(s[i]);
  return v;
}

uint32_t RandomIndex() {
  auto r = base::RandomBytes(4);
  return r ? GetLe32(*r) : static_cast<uint32_t>(
                               std::chrono::steady_clock::now().time_since_epoch().count());
}

std::array<uint8_t, 12> WallTai64n() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  uint64_t s = static_cast<uint64_t>(secs.count()) + 0x400000000000000aULL;
  std::array<uint8_t, 12> t{};
  for (int i = 0; i < 8; i++) t[i] = static_cast<uint8_t>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) t[8 + i] = static_cast<uint8_t>(static_cast<uint32_t>(nanos) >> (24 - 8 * i));
  return t;
}

uint32_t Rotl(uint32_t v, int n) { return v << n | v >> (32 - n); }

void QuarterRound(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = Rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = Rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = Rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = Rotl(x[b] ^ x[c], 7);
}

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

base::Result<WgKey> WgPublicKey(const WgKey& priv) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  WgKey pub{};
  size_t len = 32;
  bool ok = k && EVP_PKEY_get_raw_public_key(k, pub.data(), &len) == 1 && len == 32;
  EVP_PKEY_free(k);
  if (!ok) return base::Unexpected(base::Error::New("wireguard: not an x25519 key"));
  return pub;
}

base::Result<WgKey> WgParseKey(std::string_view text) {
  auto raw = base::Base64Decode(text);
  if (!raw || raw->size() != 32)
    return base::Unexpected(base::Error::New("not a key (32 bytes in base64)"));
  WgKey k{};
  std::memcpy(k.data(), raw->data(), 32);
  return k;
}

std::array<uint8_t, 32> WgHash(std::initializer_list<std::string_view> parts) {
  H32 out{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_blake2s256(), nullptr);
  for (std::string_view p : parts) EVP_DigestUpdate(c, p.data(), p.size());
  unsigned len = 0;
  EVP_DigestFinal_ex(c, out.data(), &len);
  EVP_MD_CTX_free(c);
  return out;
}

std::array<uint8_t, 16> WgMac(std::string_view key, std::string_view data) {
  std::array<uint8_t, 16> out{};
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_MAC_CTX* c = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  size_t size = 16, len = 0;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  if (c && EVP_MAC_init(c, U8(key), key.size(), params) == 1 &&
      EVP_MAC_update(c, U8(data), data.size()) == 1)
    EVP_MAC_final(c, out.data(), &len, out.size());
  EVP_MAC_CTX_free(c);
  EVP_MAC_free(mac);
  return out;
}

WgKey HChaCha20(const WgKey& key, const uint8_t* nonce16) {
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; i++) x[4 + i] = Le32(key.data() + 4 * i);
  for (int i = 0; i < 4; i++) x[12 + i] = Le32(nonce16 + 4 * i);
  for (int r = 0; r < 10; r++) {
    QuarterRound(x, 0, 4, 8, 12);
    QuarterRound(x, 1, 5, 9, 13);
    QuarterRound(x, 2, 6, 10, 14);
    QuarterRound(x, 3, 7, 11, 15);
    QuarterRound(x, 0, 5, 10, 15);
    QuarterRound(x, 1, 6, 11, 12);
    QuarterRound(x, 2, 7, 8, 13);
    QuarterRound(x, 3, 4, 9, 14);
  }
  WgKey out{};
  const int words[8] = {0, 1, 2, 3, 12, 13, 14, 15};
  for (int i = 0; i < 8; i++)
    for (int b = 0; b < 4; b++) out[4 * i + b] = static_cast<uint8_t>(x[words[i]] >> (8 * b));
  return out;
}

bool WgXOpen(const WgKey& key, const uint8_t* nonce24, std::string_view sealed,
             std::string_view ad, std::string* out) {
  WgKey sub = HChaCha20(key, nonce24);
  std::array<uint8_t, 12> n{};
  std::memcpy(n.data() + 4, nonce24 + 16, 8);
  auto a = Aead::New(AeadKind::Chacha20Poly1305, V(sub));
  return a && !a->Open(n.data(), sealed, out, ad);
}

// A session's keys: ours to send, theirs to receive.
struct WgTunnel::Session {
  uint32_t local = 0, remote = 0;
  H32 send{}, recv{};
  uint64_t sendCounter = 0;
  uint64_t maxRecv = 0;  // the highest counter received + 1 (0: none yet)
  std::array<uint64_t, kWindow / 64> window{};
  WgMs created = 0;

  bool Usable(WgMs now) const {
    return now - created < kRejectAfterTime && sendCounter < kRejectAfterMessages;
  }
  // Whether counter is fresh; marks it seen when mark is set.
  bool Fresh(uint64_t counter, bool mark) {
    if (counter >= kRejectAfterMessages) return false;
    if (counter + 1 > maxRecv) {
      if (!mark) return true;
      uint64_t shift = counter + 1 - maxRecv;
      if (shift >= kWindow) {
        window.fill(0);
      } else {
        for (uint64_t c = maxRecv; c <= counter; c++) window[(c / 64) % window.size()] &= ~(1ULL << (c % 64));
      }
      maxRecv = counter + 1;
    } else if (maxRecv - counter > kWindow) {
      return false;
    }
    uint64_t& word = window[(counter / 64) % window.size()];
    uint64_t bit = 1ULL << (counter % 64);
    if (word & bit) return false;
    if (mark) word |= bit;
    return true;
  }
};

// An initiation sent and its state, to finish with the response.
struct WgTunnel::Pending {
  uint32_t local = 0;
  WgKey ephemeral{};
  H32 hash{}, chain{};
  std::array<uint8_t, 16> mac1{};  // of the initiation, for a cookie reply
  WgMs sent = 0;
};

WgTunnel::~WgTunnel() = default;

base::Result<std::unique_ptr<WgTunnel>> WgTunnel::New(WgConfig cfg) {
  std::unique_ptr<WgTunnel> t(new WgTunnel());
  auto pub = WgPublicKey(cfg.localPrivate);
  if (!pub) return base::Unexpected(pub.error());
  t->localPublic_ = *pub;
  if (!cfg.timestamp) cfg.timestamp = WallTai64n;
  std::string_view peer = V(cfg.remotePublic);
  t->mac1Key_ = WgHash({kLabelMac1, peer});
  t->cookieKey_ = WgHash({kLabelCookie, peer});
  t->initChain_ = WgHash({kConstruction});
  H32 h = WgHash({V(t->initChain_), kIdentifier});
  t->initHash_ = WgHash({V(h), peer});
  t->cfg_ = std::move(cfg);
  return t;
}

void WgTunnel::StartHandshake(WgMs now) {
  if (hsActive_) return;
  hsActive_ = true;
  hsStarted_ = now;
  SendInitiation(now);
}

void WgTunnel::SendInitiation(WgMs now) {
  auto p = std::make_unique<Pending>();
  p->local = RandomIndex();
  auto rnd = base::RandomBytes(32);
  if (!rnd) return;
  std::memcpy(p->ephemeral.data(), rnd->data(), 32);
  auto epub = WgPublicKey(p->ephemeral);
  if (!epub) return;
  H32 ck = initChain_, h = initHash_;
  std::string msg;
  msg += static_cast<char>(kWgInitiation);
  msg.append(V(cfg_.reserved));
  PutLe32(p->local, &msg);
  msg.append(V(*epub));
  ck = Kdf(V(ck), V(*epub), 1)[0];
  h = WgHash({V(h), V(*epub)});
  auto es = Dh(p->ephemeral, cfg_.remotePublic);
  if (!es) return;
  auto k = Kdf(V(ck), V(*es), 2);
  ck = k[0];
  size_t at = msg.size();
  if (SealKey(k[1], 0, V(localPublic_), V(h), &msg)) return;
  h = WgHash({V(h), std::string_view(msg).substr(at)});
  auto ss = Dh(cfg_.localPrivate, cfg_.remotePublic);
  if (!ss) return;
  k = Kdf(V(ck), V(*ss), 2);
  ck = k[0];
  at = msg.size();
  auto ts = cfg_.timestamp();
  if (SealKey(k[1], 0, V(ts), V(h), &msg)) return;
  h = WgHash({V(h), std::string_view(msg).substr(at)});
  p->mac1 = WgMac(V(mac1Key_), msg);
  msg.append(V(p->mac1));
  if (cookie_ && now - cookieAt_ < kCookieLife) {
    msg.append(V(WgMac(V(*cookie_), msg)));
  } else {
    msg.append(16, '\0');
  }
  p->hash = h;
  p->chain = ck;
  p->sent = now;
  hs_ = std::move(p);
  out_.push_back(std::move(msg));
  lastSent_ = now;
}

WgTunnel::Session* WgTunnel::Current(WgMs now) {
  if (cur_ && cur_->Usable(now)) return cur_.get();
  return nullptr;
}

bool WgTunnel::Established(WgMs now) const { return cur_ && cur_->Usable(now); }

void WgTunnel::Seal(Session& s, std::string_view packet, WgMs now) {
  std::string msg;
  msg += static_cast<char>(kWgData);
  msg.append(V(cfg_.reserved));
  PutLe32(s.remote, &msg);
  uint64_t c = s.sendCounter++;
  for (int i = 0; i < 8; i++) msg += static_cast<char>(c >> (8 * i));
  // Padded to 16 bytes, so that lengths tell less.
  std::string plain(packet);
  plain.resize((plain.size() + 15) / 16 * 16, '\0');
  if (SealKey(s.send, c, plain, {}, &msg)) return;
  out_.push_back(std::move(msg));
  lastSent_ = now;
  keepAliveDue_ = -1;
  if (!packet.empty() && unanswered_ < 0) unanswered_ = now;
}

void WgTunnel::Flush(WgMs now) {
  Session* s = Current(now);
  if (!s) return;
  while (!queue_.empty()) {
    Seal(*s, queue_.front(), now);
    queue_.pop_front();
  }
}

void WgTunnel::Send(std::string_view packet, WgMs now) {
  Session* s = Current(now);
  if (s) {
    Seal(*s, packet, now);
    if (now - s->created >= kRekeyAfterTime || s->sendCounter >= kRekeyAfterMessages)
      StartHandshake(now);
    return;
  }
  if (queue_.size() >= kMaxQueue) queue_.pop_front();
  queue_.emplace_back(packet);
  StartHandshake(now);
}

base::Error WgTunnel::OnResponse(std::string_view msg, WgMs now) {
  if (msg.size() != kWgResponseSize) return base::Error::New("a response of the wrong size");
  auto mac1 = WgMac(V(WgHash({kLabelMac1, V(localPublic_)})), msg.substr(0, 60));
  if (std::memcmp(mac1.data(), msg.data() + 60, 16) != 0)
    return base::Error::New("a response whose mac1 is wrong");
  if (!hs_ || GetLe32(msg.substr(8)) != hs_->local)
    return base::Error::New("a response to no initiation of ours");
  std::string_view epub = msg.substr(12, 32);
  WgKey er{};
  std::memcpy(er.data(), epub.data(), 32);
  H32 ck = Kdf(V(hs_->chain), epub, 1)[0];
  H32 h = WgHash({V(hs_->hash), epub});
  auto ee = Dh(hs_->ephemeral, er);
  if (!ee) return ee.error();
  ck = Kdf(V(ck), V(*ee), 1)[0];
  auto se = Dh(cfg_.localPrivate, er);
  if (!se) return se.error();
  ck = Kdf(V(ck), V(*se), 1)[0];
  auto k = Kdf(V(ck), V(cfg_.presharedKey), 3);
  ck = k[0];
  h = WgHash({V(h), V(k[1])});
  std::string empty;
  if (OpenKey(k[2], 0, msg.substr(44, 16), V(h), &empty))
    return base::Error::New("a response that does not authenticate (wrong keys?)");
  auto keys = Kdf(V(ck), "", 2);
  auto s = std::make_unique<Session>();
  s->local = hs_->local;
  s->remote = GetLe32(msg.substr(4));
  s->send = keys[0];
  s->recv = keys[1];
  s->created = now;
  prev_ = std::move(cur_);
  cur_ = std::move(s);
  hs_.reset();
  hsActive_ = false;
  rekeyAsked_ = false;
  failed_ = {};
  handshakes_++;
  lastReceived_ = now;
  unanswered_ = -1;
  // The responder takes the session once data comes on it: ours, or a
  // keep-alive when nothing waits.
  if (queue_.empty())
    Seal(*cur_, "", now);
  else
    Flush(now);
  return {};
}

base::Error WgTunnel::OnCookie(std::string_view msg) {
  if (msg.size() != kWgCookieSize) return base::Error::New("a cookie reply of the wrong size");
  if (!hs_ || GetLe32(msg.substr(4)) != hs_->local)
    return base::Error::New("a cookie reply to no initiation of ours");
  std::string cookie;
  if (!WgXOpen(cookieKey_, U8(msg.substr(8, 24)), msg.substr(32), V(hs_->mac1), &cookie) ||
      cookie.size() != 16)
    return base::Error::New("a cookie reply that does not authenticate");
  std::array<uint8_t, 16> c{};
  std::memcpy(c.data(), cookie.data(), 16);
  cookie_ = c;
  cookieAt_ = hs_->sent;
  return {};
}

base::Error WgTunnel::OnData(std::string_view msg, WgMs now,
                             const std::function<void(std::string_view)>& packet) {
  if (msg.size() < kWgDataHeader + kAeadTag) return base::Error::New("a data message cut short");
  uint32_t idx = GetLe32(msg.substr(4));
  Session* s = nullptr;
  for (Session* c : {cur_.get(), prev_.get()})
    if (c && c->local == idx) s = c;
  if (!s) return base::Error::New("data for no session of ours");
  if (now - s->created >= kRejectAfterTime) return base::Error::New("data on an expired session");
  uint64_t counter = GetLe64(msg.substr(8));
  if (!s->Fresh(counter, false)) return base::Error::New("data replayed or too old");
  std::string plain;
  if (OpenKey(s->recv, counter, msg.substr(kWgDataHeader), {}, &plain))
    return base::Error::New("data that does not authenticate");
  s->Fresh(counter, true);
  lastReceived_ = now;
  unanswered_ = -1;
  // An old session of ours is renewed before it expires, while the peer
  // still speaks on it.
  if (s == cur_.get() && !rekeyAsked_ &&
      now - s->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    rekeyAsked_ = true;
    StartHandshake(now);
  }
  if (plain.empty()) return {};  // a keep-alive
  if (keepAliveDue_ < 0) keepAliveDue_ = now + kKeepaliveTimeout;
  packet(plain);
  return {};
}

base::Error WgTunnel::Receive(std::string_view d, WgMs now,
                              const std::function<void(std::string_view)>& packet) {
  if (d.size() < 4) return base::Error::New("wireguard: a message cut short");
  base::Error e;
  switch (static_cast<uint8_t>(d[0])) {
    case kWgResponse:
      e = OnResponse(d, now);
      break;
    case kWgCookie:
      e = OnCookie(d);
      break;
    case kWgData:
      e = OnData(d, now, packet);
      break;
    case kWgInitiation:
      e = base::Error::New("an initiation: this side only initiates");
      break;
    default:
      e = Errorf("a message of type %d", static_cast<int>(static_cast<uint8_t>(d[0])));
  }
  return e ? Errorf("wireguard: %w", e) : base::Error();
}

void WgTunnel::Tick(WgMs now) {
  if (hsActive_ && hs_ && now - hs_->sent >= kRekeyTimeout) {
    if (now - hsStarted_ >= kRekeyAttemptTime) {
      hsActive_ = false;
      hs_.reset();
      if (!queue_.empty() || !Established(now))
        failed_ = base::Error::New("wireguard: the peer did not answer the handshake in 90 s");
      queue_.clear();
    } else {
      SendInitiation(now);
    }
  }
  // A session past its time carries nothing more, and its timers end.
  if (cur_ && !cur_->Usable(now)) prev_ = std::move(cur_);
  Session* s = Current(now);
  if (!s) keepAliveDue_ = -1;
  if (s && keepAliveDue_ >= 0 && now >= keepAliveDue_) Seal(*s, "", now);
  if (cfg_.keepAliveSeconds > 0 && now - lastSent_ >= cfg_.keepAliveSeconds * 1000LL) {
    if (s)
      Seal(*s, "", now);
    else
      StartHandshake(now);
  }
  // Data that found no answer: the peer may have lost our session.
  if (unanswered_ >= 0 && now - unanswered_ >= kKeepaliveTimeout + kRekeyTimeout) {
    unanswered_ = -1;
    StartHandshake(now);
  }
}

std::optional<WgMs> WgTunnel::NextTick() const {
  std::optional<WgMs> at;
  auto take = [&](WgMs t) {
    if (!at || t < *at) at = t;
  };
  if (hsActive_ && hs_) take(hs_->sent + kRekeyTimeout);
  if (keepAliveDue_ >= 0) take(keepAliveDue_);
  if (cfg_.keepAliveSeconds > 0 && lastSent_ >= 0)
    take(lastSent_ + cfg_.keepAliveSeconds * 1000LL);
  if (unanswered_ >= 0) take(unanswered_ + kKeepaliveTimeout + kRekeyTimeout);
  if (cur_) take(cur_->created + kRejectAfterTime);
  return at;
}

std::vector<std::string> WgTunnel::TakeOutput() {
  std::vector<std::string> o = std::move(out_);
  out_.clear();
  return o;
}

}  // namespace stavel::core
