#include "internal/routing/text.h"

#include <utf8proc.h>

#include <cstdint>

namespace stavel::routing {
namespace {

bool isSpace(int32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point at s[i]; -1 with a length of 1 for an invalid byte.
int32_t decode(std::string_view s, size_t i, size_t* len) {
  int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    *len = 1;
    return -1;
  }
  *len = static_cast<size_t>(n);
  return cp;
}

// The start of the code point that ends at s[end-1].
size_t lastStart(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n;
    if (!isSpace(decode(s, b, &n))) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t i = lastStart(s, e);
    size_t n;
    int32_t c = decode(s, i, &n);
    if (i + n != e || !isSpace(c)) break;
    e = i;
  }
  return s.substr(b, e - b);
}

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
    if (c < 0) c = 0xFFFD;
    utf8proc_uint8_t buf[4];
    auto w = utf8proc_encode_char(utf8proc_tolower(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
  }
  return out;
}

}  // namespace stavel::routing
