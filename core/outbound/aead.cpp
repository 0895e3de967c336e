/*
 * Implements sealing and opening with AEAD ciphers, the key derivations and checksums beside them,
 * and the coding of addresses into bytes and back. An Aead keeps a key whose length New has
 * checked; its string forms of Seal and Open grow the output and hand over to the pointer forms,
 * which get a ready context from Keyed. Shake128 runs its own sponge on KeccakF and XorByte, and
 * its reads share one position. ReadSealed, SealedBuffer and Opened serve the reading side: one
 * read into a buffer that adapts its size, then opened bytes handed out piece by piece.
 */
#include "core/outbound/aead.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstring>

#include "core/transport/sock.h"
#include "internal/base/crypto.h"

namespace stavel::core {

namespace {

// The null after the switch is for a value outside the enumeration; Keyed then fails at its init
// call instead of running without a cipher.
const EVP_CIPHER* CipherOf(AeadKind k) {
  switch (k) {
    case AeadKind::Aes128Gcm:
      return EVP_aes_128_gcm();
    case AeadKind::Aes256Gcm:
      return EVP_aes_256_gcm();
    case AeadKind::Chacha20Poly1305:
      return EVP_chacha20_poly1305();
  }
  return nullptr;
}

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

size_t AeadKeySize(AeadKind kind) { return kind == AeadKind::Aes128Gcm ? 16 : 32; }

// A context per direction, keyed once: setting the cipher and key again for
// every message would redo the key schedule (and OpenSSL's cipher lookup)
// per chunk; a new nonce alone restarts the message.
struct Aead::Ctx {
  // Both stay null until Keyed fills them, so an Aead used in one direction sets up one context.
  // Freeing a null context does nothing.
  EVP_CIPHER_CTX* seal = nullptr;
  EVP_CIPHER_CTX* open = nullptr;
  ~Ctx() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
};

Aead::Aead(AeadKind kind, std::string key, std::unique_ptr<Ctx> ctx)
    : kind_(kind), key_(std::move(key)), ctx_(std::move(ctx)) {}
// The moves and the destructor are defined here because Ctx is an incomplete type in the header. A
// moved-from Aead has a null ctx_, so it must not seal or open before it is assigned again.
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;
Aead::~Aead() = default;

base::Result<Aead> Aead::New(AeadKind kind, std::string_view key) {
  // OpenSSL takes the key as a bare pointer and reads as many bytes as the cipher wants, so this
  // check is what keeps Keyed from reading past key_.
  if (key.size() != AeadKeySize(kind))
    return base::Unexpected(base::Error::New("aead: wrong key size"));
  // No cipher is set up yet: an OpenSSL setup error shows at the first Seal or Open, not here.
  return Aead(kind, std::string(key), std::make_unique<Ctx>());
}

namespace {

// The context of one direction, keyed on first use, restarted with nonce.
EVP_CIPHER_CTX* Keyed(EVP_CIPHER_CTX** slot, AeadKind kind, const std::string& key, bool enc,
                      const uint8_t* nonce) {
  if (!*slot) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // Cipher and key go in without a nonce, which the call below sets for each message. The slot
    // is filled after this succeeds, so a failed setup leaves it null and the next call tries
    // again.
    if (!c || EVP_CipherInit_ex(c, CipherOf(kind), nullptr, U8(key), nullptr, enc ? 1 : 0) != 1) {
      EVP_CIPHER_CTX_free(c);
      return nullptr;
    }
    *slot = c;
  }
  // Null cipher and key mean "keep what is set"; the new nonce alone begins a message, also after
  // one that failed halfway. The nonce is 12 bytes, the default length of these ciphers, and
  // neither its length nor its reuse is checked here.
  if (EVP_CipherInit_ex(*slot, nullptr, nullptr, nullptr, nonce, enc ? 1 : 0) != 1) return nullptr;
  return *slot;
}

}  // namespace

base::Error Aead::Seal(const uint8_t* nonce, std::string_view plain, std::string* out,
                       std::string_view ad) {
  // What *out held before stays in front. The resize may move the string's memory, so plain must
  // not point into *out.
  size_t at = out->size();
  out->resize(at + plain.size() + kAeadTag);
  if (auto e = Seal(nonce, plain, reinterpret_cast<uint8_t*>(out->data() + at), ad)) {
    out->resize(at);
    return e;
  }
  return {};
}

base::Error Aead::Seal(const uint8_t* nonce, std::string_view plain, uint8_t* dst,
                       std::string_view ad) {
  EVP_CIPHER_CTX* c = Keyed(&ctx_->seal, kind_, key_, true, nonce);
  if (!c) return base::Error::New("aead: cipher setup failed");
  int len = 0, fin = 0, adlen = 0;
  // The order is fixed by the AEAD interface: associated data first (a null output marks it), then
  // the text, then Final, and the tag can be fetched after that. Empty parts are skipped. The tag
  // lands right behind the ciphertext: 100 plain bytes fill dst[0..99] and the tag dst[100..115].
  if ((!ad.empty() &&
       EVP_EncryptUpdate(c, nullptr, &adlen, U8(ad), static_cast<int>(ad.size())) != 1) ||
      (!plain.empty() &&
       EVP_EncryptUpdate(c, dst, &len, U8(plain), static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(c, dst + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kAeadTag, dst + plain.size()) != 1)
    return base::Error::New("aead: seal failed");
  return {};
}

base::Error Aead::Open(const uint8_t* nonce, std::string_view sealed, std::string* out,
                       std::string_view ad) {
  // Checked before the subtraction below, which would wrap around for a message under 16 bytes.
  if (sealed.size() < kAeadTag) return base::Error::New("aead: message shorter than its tag");
  size_t at = out->size();
  out->resize(at + sealed.size() - kAeadTag);
  if (auto e = Open(nonce, sealed, reinterpret_cast<uint8_t*>(out->data() + at), ad)) {
    // The pointer form may have written plaintext before the tag was found wrong; cutting back to
    // the old length drops it.
    out->resize(at);
    return e;
  }
  return {};
}

base::Error Aead::Open(const uint8_t* nonce, std::string_view sealed, uint8_t* dst,
                       std::string_view ad) {
  if (sealed.size() < kAeadTag) return base::Error::New("aead: message shorter than its tag");
  EVP_CIPHER_CTX* c = Keyed(&ctx_->open, kind_, key_, false, nonce);
  if (!c) return base::Error::New("aead: cipher setup failed");
  // The last 16 bytes are the tag: for 116 sealed bytes n is 100. When n is 0 there is no text to
  // decrypt, but the tag is still checked.
  size_t n = sealed.size() - kAeadTag;
  uint8_t tag[kAeadTag];
  std::memcpy(tag, sealed.data() + n, kAeadTag);
  int len = 0, fin = 0, adlen = 0;
  // The expected tag must be set before Final, which does the comparison. Bytes in dst are
  // unverified until Final has succeeded.
  if ((!ad.empty() &&
       EVP_DecryptUpdate(c, nullptr, &adlen, U8(ad), static_cast<int>(ad.size())) != 1) ||
      (n && EVP_DecryptUpdate(c, dst, &len, U8(sealed), static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kAeadTag, tag) != 1 ||
      EVP_DecryptFinal_ex(c, dst + len, &fin) != 1)
    return base::Error::New("message authentication failed");
  return {};
}

std::string BytesToKey(std::string_view password, size_t n) {
  std::string key, prev;
  // Each MD5 block hashes the block before it plus the password and adds 16 bytes. For n = 24 two
  // rounds give 32 bytes, cut to 24 below; for n = 0 the key is empty.
  while (key.size() < n) {
    auto d = base::Md5(prev + std::string(password));
    prev.assign(reinterpret_cast<const char*>(d.data()), d.size());
    key += prev;
  }
  key.resize(n);
  return key;
}

base::Result<std::string> HkdfSha1(std::string_view key, std::string_view salt,
                                   std::string_view info, size_t n) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pc(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  std::string out(n, '\0');
  // In: the room in out; back: the bytes written, which must equal n. HKDF yields at most 255
  // blocks of 20 bytes with SHA-1, so n above 5100 fails.
  size_t len = n;
  if (!pc || EVP_PKEY_derive_init(pc.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(pc.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(pc.get(), U8(salt), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(pc.get(), U8(key), static_cast<int>(key.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(pc.get(), U8(info), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(pc.get(), reinterpret_cast<uint8_t*>(out.data()), &len) != 1 || len != n)
    return base::Unexpected(base::Error::New("hkdf: key derivation failed"));
  return out;
}

base::Result<std::array<uint8_t, 16>> Aes128Block(std::string_view key16, const uint8_t* block) {
  std::array<uint8_t, 16> out{};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
  int len = 0;
  // block must point to 16 readable bytes. With padding off, 16 bytes in give exactly 16 out and
  // no Final call is needed.
  if (key16.size() != 16 || !c ||
      EVP_EncryptInit_ex(c.get(), EVP_aes_128_ecb(), nullptr, U8(key16), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1 ||
      EVP_EncryptUpdate(c.get(), out.data(), &len, block, 16) != 1 || len != 16)
    return base::Unexpected(base::Error::New("aes: block encryption failed"));
  return out;
}

namespace {

// Keccak-f[1600]; OpenSSL 3.0 cannot squeeze an XOF in pieces, and the size
// masks need an endless stream.
void KeccakF(std::array<uint64_t, 25>& s) {
  static constexpr uint64_t kRound[24] = {
      0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000,
      0x000000000000808b, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
      0x000000000000008a, 0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
      0x000000008000808b, 0x800000000000008b, 0x8000000000008089, 0x8000000000008003,
      0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
      0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};
  static constexpr int kRot[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                   27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
  static constexpr int kPi[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                  15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};
  // r must lie in 1..63, since a shift by 64 is undefined; kRot holds no 0.
  auto rotl = [](uint64_t v, int r) { return (v << r) | (v >> (64 - r)); };
  for (uint64_t rc : kRound) {
    uint64_t c[5];
    // Theta: the parity of each column is mixed into the lanes of its neighbours. Lane (x, y) is
    // s[x + 5 * y].
    for (int x = 0; x < 5; x++) c[x] = s[x] ^ s[x + 5] ^ s[x + 10] ^ s[x + 15] ^ s[x + 20];
    for (int x = 0; x < 5; x++) {
      uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) s[y + x] ^= d;
    }
    // Rho and pi in one pass along a single cycle: s[1] turned by 1 goes to s[10], the old s[10]
    // turned by 3 goes to s[7], and so on. Lane 0 does not move, so the walk starts at 1.
    uint64_t cur = s[1];
    for (int t = 0; t < 24; t++) {
      uint64_t tmp = s[kPi[t]];
      s[kPi[t]] = rotl(cur, kRot[t]);
      cur = tmp;
    }
    for (int y = 0; y < 25; y += 5) {
      // Chi needs the row's old values, hence the copy; working in place would mix in lanes
      // already changed.
      uint64_t b[5];
      for (int x = 0; x < 5; x++) b[x] = s[y + x];
      for (int x = 0; x < 5; x++) s[y + x] ^= ~b[(x + 1) % 5] & b[(x + 2) % 5];
    }
    s[0] ^= rc;
  }
}

// Bytes absorbed or given out per permutation: 21 of the 25 lanes. The other 32 bytes are never
// touched directly.
constexpr size_t kShakeRate = 168;

// Bytes count from the low end of each lane whatever the host's byte order: i = 10 is lane 1,
// shifted by 16.
void XorByte(std::array<uint64_t, 25>& s, size_t i, uint8_t v) {
  s[i / 8] ^= static_cast<uint64_t>(v) << (8 * (i % 8));
}

}  // namespace

Shake128::Shake128(std::string_view seed) {
  size_t at = 0;
  for (unsigned char ch : seed) {
    XorByte(s_, at++, ch);
    if (at == kShakeRate) {
      KeccakF(s_);
      at = 0;
    }
  }
  // at is below 168 here, since a full block has reset it. Padding is XORed in because both marks
  // can fall on the same byte: with at = 167 it gets 0x1f ^ 0x80 = 0x9f.
  XorByte(s_, at, 0x1f);
  XorByte(s_, kShakeRate - 1, 0x80);
  KeccakF(s_);
  pos_ = 0;
}

void Shake128::Read(uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; i++) {
    // The next block is made when a byte of it is needed, so the stream does not depend on how
    // reads are split: 3 bytes and then 5 equal one read of 8.
    if (pos_ == kShakeRate) {
      KeccakF(s_);
      pos_ = 0;
    }
    out[i] = static_cast<uint8_t>(s_[pos_ / 8] >> (8 * (pos_ % 8)));
    pos_++;
  }
}

// Advances the same position as Read, so the order of calls decides which bytes each gets. Bytes
// 0x12, 0x34 give 0x1234.
uint16_t Shake128::NextUint16() {
  uint8_t b[2];
  Read(b, 2);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

uint32_t Crc32(std::string_view data) {
  // Built once on first use; initialization of a local static is thread-safe.
  static const auto kTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Starting from all ones and inverting at the end makes the result for empty data 0.
  uint32_t c = 0xffffffffu;
  for (unsigned char ch : data) c = kTable[(c ^ ch) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

uint32_t Fnv1a32(std::string_view data) {
  uint32_t h = 2166136261u;
  for (unsigned char ch : data) {
    // XOR before the multiplication is what makes this the "1a" variant. The product wraps modulo
    // 2^32; empty data gives the start value.
    h ^= ch;
    h *= 16777619u;
  }
  return h;
}

base::Error AppendAddr(const Dest& d, AddrCodes codes, std::string* out) {
  if (d.family == AF_INET) {
    *out += static_cast<char>(codes.v4);
    out->append(reinterpret_cast<const char*>(d.addr.data()), 4);
  } else if (d.family == AF_INET6) {
    *out += static_cast<char>(codes.v6);
    out->append(reinterpret_cast<const char*>(d.addr.data()), 16);
  } else {
    // The length goes into one byte, hence 255. This is checked before anything is written, so a
    // failure leaves *out as it was. With kSocksCodes the name "abc" becomes 3, 3, 'a', 'b', 'c'.
    if (d.host.empty() || d.host.size() > 255)
      return base::Error::New("host name empty or too long");
    *out += static_cast<char>(codes.name);
    *out += static_cast<char>(d.host.size());
    *out += d.host;
  }
  return {};
}

// High byte first: 443 is 0x01, 0xbb.
void AppendPort(int port, std::string* out) {
  *out += static_cast<char>((port >> 8) & 0xff);
  *out += static_cast<char>(port & 0xff);
}

base::Error ParseSocksAddr(std::string_view in, Dest* d, size_t* used) {
  if (in.empty()) return base::Error::New("address: empty");
  // Offset of the port, set by each case once the bytes up to the port's end are known to be
  // there. Bytes after the port are left to the caller, who skips *used; *used is not set on
  // failure.
  size_t n = 0;
  *d = Dest{};
  switch (static_cast<uint8_t>(in[0])) {
    case 1:
      n = 1 + 4;
      if (in.size() < n + 2) return base::Error::New("address: truncated");
      d->family = AF_INET;
      std::memcpy(d->addr.data(), in.data() + 1, 4);
      break;
    case 4:
      n = 1 + 16;
      if (in.size() < n + 2) return base::Error::New("address: truncated");
      d->family = AF_INET6;
      std::memcpy(d->addr.data(), in.data() + 1, 16);
      break;
    case 3: {
      if (in.size() < 2) return base::Error::New("address: truncated");
      // The cast keeps lengths above 127 from turning negative where char is signed. For 3, 3,
      // "abc", 0x01, 0xbb: len is 3, n is 5, the port is 443 and *used is 7.
      size_t len = static_cast<uint8_t>(in[1]);
      n = 2 + len;
      if (len == 0 || in.size() < n + 2) return base::Error::New("address: truncated");
      d->host.assign(in.data() + 2, len);
      break;
    }
    default:
      return base::Error::New("address: unknown type");
  }
  // A numeric address also gets its text form, so host is filled for all three types.
  if (d->family != 0) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(d->family, d->addr.data(), text, sizeof text);
    d->host = text;
  }
  d->port = static_cast<uint8_t>(in[n]) << 8 | static_cast<uint8_t>(in[n + 1]);
  *used = n + 2;
  return {};
}

Task<base::Result<size_t>> ReadSealed(Stream& s, std::span<char> in, bool* answered, bool partial,
                                      std::string_view hint) {
  // The caller's buffer, stream and *answered are used across the suspension and must outlive this
  // task.
  auto got = co_await s.Read(in);
  if (!got) co_return base::Unexpected(got.error());
  if (*got == 0) {
    // Tested before partial, so an end with no answer at all is reported with the hint. *answered
    // is kept by the caller from read to read.
    if (!*answered)
      co_return base::Unexpected(
          base::Errorf("the server closed the connection without an answer (%s)", hint));
    if (partial)
      co_return base::Unexpected(base::Error::New("the server closed the stream inside a chunk"));
    co_return size_t{0};
  }
  *answered = true;
  co_return *got;
}

std::span<char> SealedBuffer::Room() {
  // A size chosen in Got takes effect here. The span is good until the next Room or Got.
  if (buf_.size() != size_) buf_.resize(size_);
  return std::span<char>(buf_.data(), size_);
}

void SealedBuffer::Got(size_t n) {
  drained_ = n < size_;
  if (n == size_ && size_ < kMaxSealedRead) {
    // Full reads take the size from 16448 to 32896 and then to 65536, where the cap cuts 65792.
    size_ = std::min(size_ * 2, kMaxSealedRead);
  } else if (n < size_ / 4 && size_ > kMinSealedRead) {
    // A read under a quarter of the size drops straight to the least: at 65536, fewer than 16384
    // bytes. Reads between a quarter and full leave the size alone, so it does not swing back and
    // forth.
    size_ = kMinSealedRead;
    buf_.resize(size_);
    buf_.shrink_to_fit();
  }
}

size_t Opened::Take(char* buf, size_t n) {
  // Gives 0 when nothing is left. The bytes are copied, so buf stays good after Refill or Release.
  size_t k = std::min(n, data_.size() - at_);
  std::memcpy(buf, data_.data() + at_, k);
  at_ += k;
  return k;
}

}  // namespace stavel::core
