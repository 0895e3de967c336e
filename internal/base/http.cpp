/*
 * Builds the error of a request that got no answer and looks up response headers by name, without
 * regard to letter case.
 */
#include "internal/base/http.h"

#include "internal/base/http_fail.h"
#include "internal/base/strings.h"

namespace stavel::base::http {

namespace detail {

std::string GoMethod(std::string_view m) {
  // No method counts as GET; otherwise the first letter stays and the rest is lowered, so "HEAD"
  // gives "Head".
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
  // The text stays the same, but the chain now leads to inner as well as to the record.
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

}  // namespace stavel::base::http
