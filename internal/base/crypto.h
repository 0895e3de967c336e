// Digests, randomness and text encodings (OpenSSL underneath).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace stavel::base {

std::array<uint8_t, 32> Sha256(std::string_view data);
std::array<uint8_t, 16> Md5(std::string_view data);
// n bytes from the cryptographic random source.
Result<std::string> RandomBytes(size_t n);

std::string HexEncode(std::string_view bytes);  // lower case
template <size_t N>
std::string HexEncode(const std::array<uint8_t, N>& a) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}
Result<std::string> HexDecode(std::string_view hex);

enum class Base64Kind { Std, URL };
// url=false: standard alphabet; pad=false: no '=' (RFC 4648 raw forms).
std::string Base64Encode(std::string_view bytes, Base64Kind kind = Base64Kind::Std, bool pad = true);
Result<std::string> Base64Decode(std::string_view text, Base64Kind kind = Base64Kind::Std,
                                 bool pad = true);

// AES-256-GCM: nonce(12) || ciphertext || tag(16).
Result<std::string> SealAESGCM(std::string_view key32, std::string_view plain);
Result<std::string> OpenAESGCM(std::string_view key32, std::string_view sealed);

}  // namespace stavel::base
