/*
 * Turns the routing text a user entered into stored forms, and stored forms into routes. CheckAll
 * hands each rule to Check, which picks one normaliser by kind and sends every non-blank value
 * through it; the first failure ends the work. Resolve validates nothing and copies values as they
 * stand, so it expects a setting that CheckAll has returned. Host values take the longest path:
 * domain reads the prefix, host cuts the text down to a name, toASCII maps it and the host pattern
 * has the last word. The only shared state is constant.
 */
#include "internal/routing/routing.h"

#include <idn2.h>
#include <re2/re2.h>

#include <cstdlib>
#include <unordered_set>

#include "internal/base/strings.h"
#include "internal/routing/addr.h"
#include "internal/routing/text.h"

namespace stavel::routing {

// A const object at namespace scope has internal linkage unless extern is written. The length
// comes separately because sizeof does not work on an array of unknown bound.
extern const char kRUNetworks[];
extern const size_t kRUNetworksSize;

namespace {

// Built before main runs and only read afterwards.
const re2::RE2& hostPattern() {
  // Refuses empty labels, which plainASCII lets through: "a..b" and the empty string leave toASCII
  // unchanged and fail here. The pattern would take an underscore, but toASCII has already refused
  // it.
  static const re2::RE2 re(
      R"(^[a-z0-9]([a-z0-9_-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9_-]*[a-z0-9])?)*$)");
  return re;
}
const re2::RE2& categoryPattern() {
  static const re2::RE2 re(R"(^[a-z0-9!-]+(@[a-z0-9!-]+)*$)");
  return re;
}
// The comma expression calls both getters for their side effect, so the patterns compile during
// start-up and not while the first value is being checked.
[[maybe_unused]] const bool patternsReady = (hostPattern(), categoryPattern(), true);

// The zones of the Russian-sites preset: .ru, .su, .рф, .москва, .рус,
// .дети, .онлайн, .сайт and .орг.
const std::vector<std::string> kRUZones = {
    "domain:ru",           "domain:su",         "domain:xn--p1ai",
    "domain:xn--80adxhks", "domain:xn--p1acf",  "domain:xn--d1acj3b",
    "domain:xn--80asehdb", "domain:xn--80aswg", "domain:xn--c1avg",
};

const base::Error& notDomain() {
  static const base::Error e = base::Error::New("это не домен");
  return e;
}

// STD3 allows only letters, digits and hyphens in a label.
bool ldh(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Lower-case ASCII labels that need no IDNA work: no "xn--" or other "--"
// at the third place, no hyphen at either end, within the DNS lengths that
// libidn2 enforces. The mapping leaves them as they are, and libidn2 costs
// microseconds per host, which a setting of 400,000 values feels.
bool plainASCII(std::string_view s) {
  // False means only that libidn2 has to decide, not that the name is bad.
  if (s.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view l = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (l.size() > 63) return false;
    for (char c : l) {
      if (!ldh(c)) return false;
    }
    if (!l.empty() && (l.front() == '-' || l.back() == '-')) return false;
    // Sends "xn--p1ai" to libidn2, which checks that the encoded label is valid, and "ab--cd" too,
    // which it refuses.
    if (l.size() >= 4 && l[2] == '-' && l[3] == '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// UTS #46 lookup: non-transitional mapping, STD3 rules, hyphen, joiner and
// bidi checks. libidn2 with its STD3 flag silently drops the characters the
// rules forbid ("a b.com" would come out as "ab.com"), so it runs without
// that flag and the STD3 rules are applied here, on the input's ASCII and
// on everything the mapping produced.
std::optional<std::string> toASCII(const std::string& s) {
  // Judges ASCII bytes only; bytes of 0x80 and above wait for the mapping. It also refuses an
  // embedded NUL, which would otherwise end the c_str() passed to libidn2 early.
  for (unsigned char c : s) {
    if (c < 0x80 && !ldh(static_cast<char>(c)) && c != '.') return std::nullopt;
  }
  // Code points that are valid only without STD3: their decompositions hold
  // "=", "<" or ">".
  for (std::string_view bad : {"\u2260", "\u226E", "\u226F"}) {
    if (s.find(bad) != std::string::npos) return std::nullopt;
  }
  if (plainASCII(s)) return s;
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(s.c_str()),
                          reinterpret_cast<uint8_t**>(&out), IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) {
    std::free(out);
    return std::nullopt;
  }
  std::string r(out ? out : "");
  std::free(out);
  // The mapping can produce ASCII that the input did not contain: a fullwidth low line becomes "_"
  // and is refused here.
  for (char c : r) {
    if (!ldh(c) && c != '.') return std::nullopt;
  }
  return r;
}

}  // namespace

// Matches exactly and never fails: empty text, "Block" or an unknown word all give Proxy. Refusing
// such text is the job of Check and CheckAll.
corecfg::Action action(std::string_view a) {
  if (a == "direct") return corecfg::Action::Direct;
  if (a == "block") return corecfg::Action::Block;
  return corecfg::Action::Proxy;
}

corecfg::Action Default(const Routing& r) { return action(r.Default); }

bool Uses(const Routing& r) {
  if (r.RU) return true;
  for (const auto& rule : r.Rules) {
    if (rule.Kind == "category") return true;
  }
  return false;
}

base::Result<std::string> host(std::string_view v) {
  if (auto p = v.find("://"); p != std::string_view::npos) v = v.substr(p + 3);
  if (auto p = v.find('/'); p != std::string_view::npos) v = v.substr(0, p);
  if (v.starts_with("*.")) v.remove_prefix(2);
  if (v.starts_with(".")) v.remove_prefix(1);
  if (v.ends_with(".")) v.remove_suffix(1);
  if (auto p = v.find(':'); p != std::string_view::npos) {
    // A colon that follows "]" is not taken for a port. Bracketed addresses fail either way:
    // "[::1]:80" is cut to "[", which toASCII refuses.
    if (v.substr(0, p).find(']') == std::string_view::npos) v = v.substr(0, p);
  }
  // Lower-casing has to come first, since ldh accepts small letters only.
  auto ascii = toASCII(lower(v));
  if (!ascii || !re2::RE2::FullMatch(*ascii, hostPattern())) return base::Unexpected(notDomain());
  return *ascii;
}

// Prefixes are compared exactly. Any other text before a colon falls through to host, which reads
// it as a scheme or as a name with a port, so "Keyword:abc" gives "domain:keyword". A stored form
// passes through unchanged.
base::Result<std::string> domain(std::string_view v) {
  auto colon = v.find(':');
  if (colon != std::string_view::npos) {
    std::string_view prefix = v.substr(0, colon);
    std::string_view rest = v.substr(colon + 1);
    if (prefix == "keyword") {
      if (rest.empty()) return base::Unexpected(base::Error::New("пустое слово"));
      return "keyword:" + lower(rest);
    }
    if (prefix == "regexp") {
      // Compiled only to test the syntax; Quiet keeps RE2 from logging a bad pattern. The text is
      // stored with its case intact, because lower-casing would turn \S into \s.
      re2::RE2 re(rest, re2::RE2::Quiet);
      if (!re.ok()) return base::Unexpected(base::Error::New("неверное регулярное выражение"));
      return std::string(v);
    }
    if (prefix == "full" || prefix == "domain") {
      auto h = host(rest);
      if (!h) return h;
      return std::string(prefix) + ":" + *h;
    }
  }
  auto h = host(v);
  if (!h) return h;
  return "domain:" + *h;
}

base::Result<std::string> network(std::string_view v) {
  if (auto p = parsePrefix(v)) return formatAddr(p->first) + "/" + std::to_string(p->second);
  if (auto a = parseAddr(v)) return formatAddr(*a) + (a->v4 ? "/32" : "/128");
  return base::Unexpected(base::Error::New("это не IP-адрес и не сеть вида 10.0.0.0/8"));
}

base::Result<std::string> process(std::string_view v) {
  if (v.find_first_of("\n\r\t") != std::string_view::npos)
    return base::Unexpected(base::Error::New("неверное имя программы"));
  return std::string(v);
}

base::Result<std::string> category(std::string_view v) {
  // The prefix is matched before lower-casing, so "GEOSITE:google" keeps its colon and fails the
  // pattern. The name itself must be lower case to match the index keys in Has.
  if (v.starts_with("geosite:")) v.remove_prefix(8);
  std::string c = lower(v);
  if (!re2::RE2::FullMatch(c, categoryPattern()))
    return base::Unexpected(base::Error::New("неверное имя категории"));
  return c;
}

base::Result<Rule> Check(std::string_view kind, const std::vector<std::string>& values,
                              std::string_view act) {
  // Failures are reported in a fixed order: action, kind, the first bad value, an empty rule, then
  // too many values.
  if (act != "proxy" && act != "direct" && act != "block")
    return base::Unexpected(base::Errorf("неизвестное действие %q", act));
  base::Result<std::string> (*norm)(std::string_view) = nullptr;
  if (kind == "ip")
    norm = network;
  else if (kind == "domain")
    norm = domain;
  else if (kind == "process")
    norm = process;
  else if (kind == "category")
    norm = category;
  else
    return base::Unexpected(base::Errorf("неизвестный тип %q", kind));

  Rule out{std::string(kind), {}, std::string(act)};
  std::unordered_set<std::string> seen;
  for (const auto& raw : values) {
    std::string_view v = base::TrimUnicodeSpace(raw);
    if (v.empty()) continue;
    auto s = norm(v);
    if (!s) return base::Unexpected(base::Errorf("%q: %w", v, s.error()));
    // The set takes a copy first; only then may the string be moved into the result.
    if (seen.insert(*s).second) out.Values.push_back(std::move(*s));
  }
  if (out.Values.empty()) return base::Unexpected(base::Error::New("пустое правило"));
  if (out.Values.size() > kMaxValues)
    return base::Unexpected(base::Errorf("больше %d значений", kMaxValues));
  return out;
}

base::Result<Routing> CheckAll(const Routing& r) {
  if (r.Rules.size() > kMaxRules)
    return base::Unexpected(base::Errorf("слишком много правил: больше %d", kMaxRules));
  if (!r.Default.empty() && r.Default != "direct" && r.Default != "block" && r.Default != "proxy")
    return base::Unexpected(
        base::Errorf("неизвестное действие для остального трафика %q", r.Default));
  Routing out;
  out.Rules.reserve(r.Rules.size());
  for (size_t i = 0; i < r.Rules.size(); ++i) {
    const auto& rule = r.Rules[i];
    auto c = Check(rule.Kind, rule.Values, rule.Action);
    // Rule numbers in messages start at 1.
    if (!c) return base::Unexpected(base::Errorf("правило %d: %w", i + 1, c.error()));
    out.Rules.push_back(std::move(*c));
  }
  out.RU = r.RU;
  out.Default = r.Default.empty() ? "proxy" : r.Default;
  return out;
}

// For "google@cn@ads", at is 6 and the key is "google"; next is 9, giving "cn"; then next is npos,
// giving "ads" and ending the loop. "google@" looks up an empty attribute.
bool Has(const IndexPtr& cats, std::string_view value) {
  if (!cats) return false;
  size_t at = value.find('@');
  auto it = cats->find(std::string(value.substr(0, at)));
  if (it == cats->end()) return false;
  while (at != std::string_view::npos) {
    size_t next = value.find('@', at + 1);
    std::string attr(value.substr(at + 1, next == std::string_view::npos ? next : next - at - 1));
    if (!it->second.contains(attr)) return false;
    at = next;
  }
  return true;
}

std::vector<corecfg::Route> Resolve(const Routing& r, const IndexPtr& cats) {
  std::vector<corecfg::Route> out;
  for (const auto& rule : r.Rules) {
    corecfg::Route rt;
    rt.action = action(rule.Action);
    if (rule.Kind == "ip") {
      rt.IPs = rule.Values;
    } else if (rule.Kind == "domain") {
      rt.Domains = rule.Values;
    } else if (rule.Kind == "process") {
      rt.Processes = rule.Values;
    } else if (rule.Kind == "category") {
      for (const auto& v : rule.Values) {
        if (Has(cats, v)) rt.Domains.push_back("ext:dlc.dat:" + v);
      }
    }
    // Drops a route that got no values, as happens to a category rule when the list has none of
    // its categories, or to a rule of unknown kind.
    if (!rt.Domains.empty() || !rt.IPs.empty() || !rt.Processes.empty())
      out.push_back(std::move(rt));
  }
  if (r.RU) {
    out.push_back({.Domains = kRUZones, .action = corecfg::Action::Direct});
    if (cats && cats->contains("category-ru"))
      out.push_back({.Domains = {"ext:dlc.dat:category-ru"}, .action = corecfg::Action::Direct});
    out.push_back({.IPs = RUNetworks(), .action = corecfg::Action::Direct});
  }
  return out;
}

std::string_view RUNetworksText() { return {kRUNetworks, kRUNetworksSize}; }

std::vector<std::string> RUNetworks() {
  std::string_view t = RUNetworksText();
  std::vector<std::string> out;
  // Only sizes the reservation; a poor estimate costs memory or a reallocation, never a wrong
  // result.
  out.reserve(t.size() / 14);
  size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\r' || t[i] == '\t')) ++i;
    size_t b = i;
    while (i < t.size() && !(t[i] == ' ' || t[i] == '\n' || t[i] == '\r' || t[i] == '\t')) ++i;
    // False only when trailing whitespace ran to the end of the text, which would otherwise add an
    // empty entry.
    if (i > b) out.emplace_back(t.substr(b, i - b));
  }
  return out;
}

}  // namespace stavel::routing
