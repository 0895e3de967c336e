/*
 * Takes apart the address a sign-in returns to and escapes text for HTML pages. addressQuery walks
 * the text from the outside in: it drops the fragment, then splits off scheme, query and
 * authority, and refuses the text at the first malformed piece. What is left of the query goes to
 * parseQuery, which is lenient and drops bad pairs instead of failing. Callers read the resulting
 * list with firstValue.
 */
#include "internal/auth/util.h"

#include "internal/base/http.h"

namespace stavel::auth {

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every '%' starts a two-digit escape.
bool validEscapes(std::string_view s) {
  // "%41" passes, while "%4" and "%4g" fail. After a good escape the index skips its two digits.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// ASCII only and independent of the locale, unlike std::isalpha.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// "a=1&&b=2;c&d" gives a=1 and d with an empty value: the empty pair and the one with a semicolon
// are skipped. Only the first '=' splits, so "a=b=c" has the value "b=c".
Query parseQuery(std::string_view raw) {
  Query out;
  while (!raw.empty()) {
    std::string_view pair;
    auto amp = raw.find('&');
    if (amp == std::string_view::npos) {
      pair = raw;
      raw = {};
    } else {
      pair = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    }
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view k = pair, v;
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    std::string key, value;
    if (!base::http::QueryUnescape(k, &key) || !base::http::QueryUnescape(v, &value)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// A missing key and a key with an empty value look the same to the caller.
std::string firstValue(const Query& q, std::string_view key) {
  for (const auto& [k, v] : q) {
    if (k == key) return v;
  }
  return "";
}

std::optional<Query> addressQuery(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = text;
  // Cut off before the search for '?', so a question mark inside the fragment does not start a
  // query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (!validEscapes(rest.substr(hash + 1))) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  // Empty text counts as an address without a query; Paste refuses it for lack of a state.
  if (rest.empty()) return Query{};

  // The scheme: letters first, then letters, digits, '+', '-', '.'.
  std::string_view scheme;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if ((isDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      scheme = rest.substr(0, i);
      rest.remove_prefix(i + 1);
    }
    break;
  }

  std::string_view raw_query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    // "localhost:80/x?a=1" lands here: "localhost" reads as the scheme and the query is still
    // used.
    if (!scheme.empty()) return parseQuery(raw_query);  // opaque form
    auto slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) return std::nullopt;
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    std::string_view host = authority;
    // The last '@' ends the user part, so earlier ones belong to it.
    if (auto at = host.rfind('@'); at != std::string_view::npos) {
      if (!validEscapes(host.substr(0, at))) return std::nullopt;
      host.remove_prefix(at + 1);
    }
    std::string_view port;
    // A bracketed IPv6 host has colons of its own, so the port is looked for only after the ']'.
    if (host.starts_with('[')) {
      auto close = host.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view after = host.substr(close + 1);
      if (!after.empty()) {
        if (!after.starts_with(':')) return std::nullopt;
        port = after.substr(1);
      }
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    // An empty port passes, as in "host:".
    for (char c : port) {
      if (!isDigit(c)) return std::nullopt;
    }
    if (!validEscapes(host)) return std::nullopt;
  }
  if (!validEscapes(rest)) return std::nullopt;
  return parseQuery(raw_query);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so the '&' of an entity just written is not escaped again.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace stavel::auth
