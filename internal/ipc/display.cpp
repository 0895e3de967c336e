/*
 * Turns names and rule codes into text for the user. Display and Country both read a name from its
 * front through Next: one drops the leading flag, pictographs and spaces, the other turns the flag
 * into two letters. The label functions hand back a code they don't know unchanged.
 */
#include <utf8proc.h>

#include "internal/base/strings.h"
#include "internal/ipc/client.h"

namespace stavel::ipc {

namespace {

bool RegionalIndicator(int32_t r) { return r >= 0x1F1E6 && r <= 0x1F1FF; }

// Decodes the code point at s[i]; invalid bytes read as U+FFFD of length 1.
int32_t Next(std::string_view s, size_t i, size_t* len) {
  utf8proc_int32_t cp;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // A length of 1, never 0, keeps the callers' loops moving past a bad byte.
  if (n <= 0) {
    *len = 1;
    return 0xFFFD;
  }
  *len = static_cast<size_t>(n);
  return cp;
}

bool UnicodeSpace(int32_t r) {
  if (r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0) return true;
  auto c = utf8proc_category(r);
  return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  // From the front.
  for (;;) {
    if (s.empty()) return s;
    size_t len;
    int32_t r = Next(s, 0, &len);
    if (!UnicodeSpace(r)) break;
    s.remove_prefix(len);
  }
  // From the back: find the start of the last code point.
  for (;;) {
    if (s.empty()) return s;
    size_t start = s.size() - 1;
    // Steps back over continuation bytes (10xxxxxx), three at most, since a UTF-8 sequence has no
    // more than four bytes.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4)
      --start;
    size_t len;
    int32_t r = Next(s, start, &len);
    // A code point that ends before the text does means stray bytes at the tail: in "A\x80" the
    // one at A has length 1 of 2, so trimming stops and the bytes stay.
    if (start + len != s.size() || !UnicodeSpace(r)) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace

std::string Display(std::string_view name) {
  size_t i = 0;
  while (i < name.size()) {
    size_t len;
    int32_t r = Next(name, i, &len);
    // "🇩🇪 Frankfurt" loses 4 + 4 + 1 bytes here and leaves "Frankfurt".
    bool skip = RegionalIndicator(r) || (r >= 0x1F300 && r <= 0x1FAFF) || r == 0xFE0F || r == ' ';
    if (!skip) break;
    i += len;
  }
  if (i >= name.size()) return "";
  return std::string(TrimUnicodeSpace(name.substr(i)));
}

std::string Country(std::string_view name) {
  size_t a, b;
  if (name.empty()) return "";
  int32_t r1 = Next(name, 0, &a);
  if (a >= name.size()) return "";
  int32_t r2 = Next(name, a, &b);
  if (!RegionalIndicator(r1) || !RegionalIndicator(r2)) return "";
  std::string out;
  // 0x1F1A5 is 0x1F1E6 - 'A': U+1F1E9 gives 0x44, 'D'.
  out += static_cast<char>(r1 - 0x1F1A5);
  out += static_cast<char>(r2 - 0x1F1A5);
  return out;
}

std::string KindLabel(std::string_view kind) {
  if (kind == "ip") return "IP-адреса";
  if (kind == "domain") return "Домены";
  if (kind == "process") return "Программы";
  if (kind == "category") return "Категории";
  return std::string(kind);
}

std::string ActionLabel(std::string_view action) {
  if (action == "block") return "блокировать";
  if (action == "proxy") return "через Orvane";
  if (action == "direct") return "напрямую";
  return std::string(action);
}

}  // namespace stavel::ipc
