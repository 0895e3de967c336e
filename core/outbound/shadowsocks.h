// The framing of the "shadowsocks" AEAD methods, apart from the sockets, so
// that tests and fuzz targets can drive it with any bytes.
//
// A stream direction starts with a random salt as long as the key; its
// subkey is HKDF-SHA1(key, salt, "ss-subkey"). Then chunks follow: a sealed
// two-byte big-endian length (at most 0x3FFF) and the sealed payload, each
// with its own nonce, a 12-byte little-endian counter from zero. A UDP packet
// is a fresh salt and one sealed message under nonce zero.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/outbound/aead.h"
#include "internal/base/error.h"

namespace stavel::core {

inline constexpr size_t kSsMaxPayload = 0x3FFF;

// The AEAD of a method name; nullopt for a method this core does not speak.
std::optional<AeadKind> SsMethodKind(std::string_view method);

// The client's direction of a stream.
class SsWriter {
 public:
  // A fresh random salt.
  static base::Result<SsWriter> New(AeadKind kind, std::string_view key);
  // Appends data as chunks to *out, the salt before the first.
  base::Error Append(std::string_view data, std::string* out);

 private:
  SsWriter(Aead a, std::string salt) : aead_(std::move(a)), salt_(std::move(salt)) {}
  Aead aead_;
  std::string salt_;  // sent with the first chunk, then empty
  std::array<uint8_t, kAeadNonce> nonce_{};
};

// The server's direction of a stream, fed with the bytes as they come. It
// holds at most one chunk besides what one Feed brings.
class SsReader {
 public:
  SsReader(AeadKind kind, std::string key) : kind_(kind), key_(std::move(key)) {}
  // Appends the payload of every whole chunk in the bytes so far to *plain.
  // After an error the reader stays failed.
  base::Error Feed(std::string_view in, std::string* plain);
  // Whether bytes of an incomplete salt or chunk are held.
  bool Partial() const { return !buf_.empty() || payload_.has_value(); }

 private:
  size_t Need() const;  // the length of the salt or sealed piece read next
  base::Error Take(std::string_view unit, std::string* plain);
  AeadKind kind_;
  std::string key_;
  std::optional<Aead> aead_;  // once the salt is in
  std::array<uint8_t, kAeadNonce> nonce_{};
  std::string buf_;
  std::optional<size_t> payload_;  // the chunk's length, once read
  base::Error failed_;
};

// A UDP packet: salt and the sealed payload.
base::Result<std::string> SsSealPacket(AeadKind kind, std::string_view key,
                                       std::string_view payload);
// The payload of a UDP packet.
base::Result<std::string> SsOpenPacket(AeadKind kind, std::string_view key,
                                       std::string_view packet);

}  // namespace stavel::core
