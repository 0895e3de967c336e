/*
 * Turns bytes into percent escapes and back. Both encoders share Escape and differ only in its
 * query flag, which decides the blank and a set of punctuation. Decoding builds its result aside
 * and hands it over only on success, so a failed call leaves the caller's string as it was.
 */
#include "internal/base/httptext.h"

#include "internal/base/bytes.h"

namespace stavel::base::http {

namespace {
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}
std::string Escape(std::string_view s, bool query) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up positive, so c >> 4 below stays a valid index into
  // hex.
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else if (!query &&
               (c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$' || c == '!' ||
                c == '*' || c == '\'' || c == '(' || c == ')' || c == ',' || c == ';')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

bool QueryUnescape(std::string_view s, std::string* out) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // A cut-off escape such as "%4" leaves b at -1 and fails; "%2B" gives 2 << 4 | 11 = 43, a
      // plus sign.
      int a = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
      int b = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
      if (a < 0 || b < 0) return false;
      r += static_cast<char>(a << 4 | b);
      i += 2;
    } else if (s[i] == '+') {
      r += ' ';
    } else {
      r += s[i];
    }
  }
  *out = std::move(r);
  return true;
}

}  // namespace stavel::base::http
