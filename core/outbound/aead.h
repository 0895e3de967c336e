// The cryptography the encrypted outbounds share: AEAD ciphers with 12-byte
// nonces and 16-byte tags, key derivations, a SHAKE128 stream, checksums and
// the SOCKS form of an address. OpenSSL underneath where it offers the piece.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/internal.h"
#include "core/loop/stream.h"
#include "internal/base/error.h"

namespace stavel::core {

enum class AeadKind { Aes128Gcm, Aes256Gcm, Chacha20Poly1305 };

inline constexpr size_t kAeadNonce = 12;
inline constexpr size_t kAeadTag = 16;

size_t AeadKeySize(AeadKind kind);

// One key for sealing and opening. Not for concurrent use.
class Aead {
 public:
  // key must have AeadKeySize(kind) bytes.
  static base::Result<Aead> New(AeadKind kind, std::string_view key);
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();

  // Appends the ciphertext and its tag to *out; ad is authenticated too.
  base::Error Seal(const uint8_t* nonce, std::string_view plain, std::string* out,
                   std::string_view ad = {});
  // Appends the plaintext of ciphertext||tag to *out; an error when the tag
  // does not match (nothing is appended then).
  base::Error Open(const uint8_t* nonce, std::string_view sealed, std::string* out,
                   std::string_view ad = {});
  // The same into dst, which has room for plain.size() + kAeadTag bytes
  // (Seal) or sealed.size() - kAeadTag (Open). A failed Open leaves dst's
  // bytes undefined.
  base::Error Seal(const uint8_t* nonce, std::string_view plain, uint8_t* dst,
                   std::string_view ad = {});
  base::Error Open(const uint8_t* nonce, std::string_view sealed, uint8_t* dst,
                   std::string_view ad = {});

 private:
  struct Ctx;
  Aead(AeadKind kind, std::string key, std::unique_ptr<Ctx> ctx);
  AeadKind kind_;
  std::string key_;
  std::unique_ptr<Ctx> ctx_;
};

// The password-to-key derivation of OpenSSL's EVP_BytesToKey with MD5, no
// salt and one round: n bytes.
std::string BytesToKey(std::string_view password, size_t n);
// HKDF (RFC 5869) with SHA-1: n bytes.
base::Result<std::string> HkdfSha1(std::string_view key, std::string_view salt,
                                   std::string_view info, size_t n);
// Encrypts one 16-byte block with AES-128 (no chaining).
base::Result<std::array<uint8_t, 16>> Aes128Block(std::string_view key16, const uint8_t* block);

// An endless SHAKE128 output stream over a seed.
class Shake128 {
 public:
  explicit Shake128(std::string_view seed);
  void Read(uint8_t* out, size_t n);
  uint16_t NextUint16();  // two bytes, big-endian

 private:
  std::array<uint64_t, 25> s_{};
  size_t pos_ = 0;  // bytes of the current block already given out
};

uint32_t Crc32(std::string_view data);  // IEEE, as zlib
uint32_t Fnv1a32(std::string_view data);

// The address codes a protocol uses for an IPv4 address, a name and an IPv6
// address in "type, address, port" headers.
struct AddrCodes {
  uint8_t v4, name, v6;
};
inline constexpr AddrCodes kSocksCodes{1, 3, 4};
// vless and vmess, which also put the port first.
inline constexpr AddrCodes kVlessCodes{1, 2, 3};
// Appends type and address (no port). An empty name, or one longer than 255
// bytes, fails.
base::Error AppendAddr(const Dest& d, AddrCodes codes, std::string* out);
void AppendPort(int port, std::string* out);
// Reads type, address and port from the front of in; *used is their length.
base::Error ParseSocksAddr(std::string_view in, Dest* d, size_t* used);

// One read of the server's direction of an encrypted stream into in, whose
// bytes the caller feeds to its chunk reader (the protocol's); 0 at a clean
// end. The stream's end fails before any answer (a server refuses a stranger
// by closing; hint, a literal, says what is likely wrong) and inside a chunk
// (partial).
Task<base::Result<size_t>> ReadSealed(Stream& s, std::span<char> in, bool* answered, bool partial,
                                      std::string_view hint);

// What an encrypted stream reads the server's bytes into. It doubles while
// reads fill it, up to kMaxSealedRead, so that one read carries many chunks
// (v2ray sends vmess chunks of about 2 KiB) where each read costs a trip
// through the loop and a hand-off to the program. A read that comes in small
// sets it back to its least and frees the rest.
inline constexpr size_t kMinSealedRead = 16 * 1024 + 64;  // a shadowsocks chunk
inline constexpr size_t kMaxSealedRead = 64 * 1024;
// The next unit (a salt, a length, a chunk) of need bytes from a stream of
// reads: in place in `in` when it holds the whole unit, else gathered in
// `held` across reads. True with *unit set (and taken from `in`) once it is
// whole; the caller clears `held` after using it. False while more is needed.
inline bool NextUnit(std::string& held, std::string_view& in, size_t need,
                     std::string_view* unit) {
  if (!held.empty()) {
    size_t k = std::min(need - held.size(), in.size());
    held.append(in.data(), k);
    in.remove_prefix(k);
    if (held.size() < need) return false;
    *unit = held;
    return true;
  }
  if (in.size() < need) {
    held.assign(in);
    in = {};
    return false;
  }
  *unit = in.substr(0, need);
  in.remove_prefix(need);
  return true;
}

class SealedBuffer {
 public:
  std::span<char> Room();
  // After a read of n bytes into Room() has been used up: Room() may move.
  void Got(size_t n);
  // Whether the last read took less than there was room for: the socket had
  // no more, and the next read may wait. What was opened from it need not
  // stay allocated meanwhile.
  bool Drained() const { return drained_; }

 private:
  std::string buf_;
  size_t size_ = kMinSealedRead;
  bool drained_ = true;
};

// Plain bytes that a stream's reader has opened and not yet handed out.
class Opened {
 public:
  bool empty() const { return at_ == data_.size(); }
  // Emptied, to be filled again.
  std::string* Refill() {
    data_.clear();
    at_ = 0;
    return &data_;
  }
  // Hands out up to n bytes.
  size_t Take(char* buf, size_t n);
  // Frees what an earlier burst left allocated, when nothing is held.
  void Release() {
    if (!empty()) return;
    std::string().swap(data_);
    at_ = 0;
  }

 private:
  std::string data_;
  size_t at_ = 0;
};

}  // namespace stavel::core
