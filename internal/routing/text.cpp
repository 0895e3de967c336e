/*
 * Lower-cases UTF-8 text in one pass, with ASCII bytes handled in place and longer sequences
 * decoded, mapped and encoded again by utf8proc.
 */
#include "internal/routing/text.h"

#include <utf8proc.h>

#include <cstdint>

namespace stavel::routing {
namespace {

// Decodes the code point at s[i]; -1 with a length of 1 for an invalid byte.
int32_t decode(std::string_view s, size_t i, size_t* len) {
  int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // A negative count marks an invalid sequence; the length of 1 keeps the loop in lower moving
  // past it.
  if (n <= 0) {
    *len = 1;
    return -1;
  }
  *len = static_cast<size_t>(n);
  return cp;
}

}  // namespace

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    size_t n;
    int32_t c = decode(s, i, &n);
    i += n;
    // One bad byte grows to three: "\xff" comes out as EF BF BD.
    if (c < 0) c = 0xFFFD;
    utf8proc_uint8_t buf[4];
    auto w = utf8proc_encode_char(utf8proc_tolower(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
  }
  return out;
}

}  // namespace stavel::routing
