// Text encodings of bytes and the system's cryptographic random source, with
// no library underneath.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace stavel::base {

// n bytes from the cryptographic random source.
Result<std::string> RandomBytes(size_t n);

std::string HexEncode(std::string_view bytes);  // lower case
template <size_t N>
std::string HexEncode(const std::array<uint8_t, N>& a) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}
Result<std::string> HexDecode(std::string_view hex);
// The value of a hex digit of either case, -1 for any other character.
int HexDigit(char c);

enum class Base64Kind { Std, URL };
// url=false: standard alphabet; pad=false: no '=' (RFC 4648 raw forms).
std::string Base64Encode(std::string_view bytes, Base64Kind kind = Base64Kind::Std,
                         bool pad = true);
Result<std::string> Base64Decode(std::string_view text, Base64Kind kind = Base64Kind::Std,
                                 bool pad = true);

}  // namespace stavel::base
