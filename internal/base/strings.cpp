/*
 * Compares, trims, splits and cleans text held as bytes. The case and blank helpers act on ASCII
 * bytes alone, so bytes from 0x80 up pass through unchanged. The Unicode functions decode with
 * utf8proc_iterate, which gives the length of a sequence, or zero or less when the bytes do not
 * decode; those that go on past a bad byte take it as one unit, so each loop moves forward.
 * Trimming and cutting return views into the caller's text, which must outlive them.
 */
#include "internal/base/strings.h"

#include <utf8proc.h>

namespace stavel::base {

namespace {
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // ASCII folding keeps the length, so texts of different sizes cannot match. Other letters must
  // match byte for byte: "É" and "é" differ.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsUnicodeSpace(char32_t cp) {
  if (cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85) return true;
  // The separators looked up below start at U+00A0, so anything lower is settled without the
  // table.
  if (cp < 0xA0) return false;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

namespace {
// The code point at the start of s and its length; an invalid byte is one
// byte long and not white space.
std::pair<char32_t, size_t> firstRune(std::string_view s) {
  utf8proc_int32_t cp;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                            static_cast<utf8proc_ssize_t>(s.size()), &cp);
  // Length 1 lets the caller step past the bad byte. s must not be empty, or that step would leave
  // the view; both loops below check first.
  if (n <= 0) return {0xFFFD, 1};
  return {static_cast<char32_t>(cp), static_cast<size_t>(n)};
}
}  // namespace

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    auto [cp, n] = firstRune(s);
    if (!IsUnicodeSpace(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The last code point starts at the last byte that is not a
    // continuation byte (at most four back).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    auto [cp, n] = firstRune(s.substr(start));
    // The decoded sequence must end exactly at the end of s. In C2 A0 A0 the search goes back to
    // C2, which decodes as two bytes of three, so the last byte is a stray and trimming stops.
    if (start + n != s.size() || !IsUnicodeSpace(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would be found at every position without moving start, so it is handled
  // apart: one piece per byte, and none for empty text. Otherwise n separators give n + 1 pieces:
  // "a,,b" gives "a", "" and "b", and "" gives one empty piece.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

std::string Printable(std::string_view s, bool lines) {
  constexpr std::string_view stand = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if ((b < 0x20 && !(lines && b == '\n')) || b == 0x7F)
        out += stand;
      else
        out += static_cast<char>(b);
      ++i;
      continue;
    }
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // Only one byte is skipped, so valid text right after a broken sequence is kept.
    if (n <= 0) {
      out += stand;
      ++i;
      continue;
    }
    // C1 controls are two valid bytes in UTF-8, so they can be recognised only after decoding.
    if (cp >= 0x80 && cp <= 0x9F)
      out += stand;
    else
      out.append(s.substr(i, static_cast<size_t>(n)));
    i += static_cast<size_t>(n);
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    i += n <= 0 ? 1 : static_cast<size_t>(n);
  }
  return count;
}

std::string_view CutRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    utf8proc_int32_t cp;
    auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    i += len <= 0 ? 1 : static_cast<size_t>(len);
  }
  // i stands at the end of a whole sequence, so no valid code point is split: "éa" cut to 1 keeps
  // two bytes. A larger n than the text holds returns all of it.
  return s.substr(0, i);
}

}  // namespace stavel::base
