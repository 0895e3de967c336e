#include "internal/base/http.h"

#include "internal/base/http_fail.h"
#include "internal/base/strings.h"

namespace stavel::base::http {

namespace detail {

std::string GoMethod(std::string_view m) {
  if (m.empty()) return "Get";
  std::string s(1, m[0]);
  s += ToLower(m.substr(1));
  return s;
}

std::unexpected<Error> Failure(std::string_view method, const std::string& url, std::string cause,
                               bool timeout, Error inner) {
  std::string go = GoMethod(method);
  RequestError re{go, url, cause, timeout};
  std::string text = go + " " + Quote(url) + ": " + cause;
  auto e = Error::WithPayload(text, re);
  if (inner) return Unexpected(MakeError(text, {e, inner}));
  return Unexpected(e);
}

}  // namespace detail

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

namespace {
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}
std::string Escape(std::string_view s, bool query) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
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
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

bool QueryUnescape(std::string_view s, std::string* out) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      int a = i + 1 < s.size() ? Hex(s[i + 1]) : -1;
      int b = i + 2 < s.size() ? Hex(s[i + 2]) : -1;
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
