#include "internal/routing/addr.h"

#include <cstdio>

namespace stavel::routing {
namespace {

std::optional<std::array<uint8_t, 4>> parse4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  int field = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      if (v > 255) return std::nullopt;
      ++i;
    }
    size_t n = i - start;
    if (n == 0 || (n > 1 && s[start] == '0')) return std::nullopt;
    out[field++] = static_cast<uint8_t>(v);
    if (field == 4) break;
    if (i >= s.size() || s[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Addr> parse6(std::string_view in) {
  Addr a;
  std::string_view s = in;
  if (auto z = s.find('%'); z != std::string_view::npos) {
    a.zone = std::string(s.substr(z + 1));
    s = s.substr(0, z);
    // A "/" in the zone is a network with a zone, which has no meaning;
    // reading it as a single address would drop the prefix unseen.
    if (a.zone.empty() || a.zone.find('/') != std::string::npos) return std::nullopt;
  }
  auto& ip = a.b;
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return a;
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    while (off < s.size()) {
      int h = hexval(s[off]);
      if (h < 0) break;
      acc = (acc << 4) + static_cast<uint32_t>(h);
      ++off;
      if (off > 4) return std::nullopt;
    }
    if (off == 0) return std::nullopt;
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) return std::nullopt;
      if (i + 4 > 16) return std::nullopt;
      auto v4 = parse4(s);
      if (!v4) return std::nullopt;
      for (int k = 0; k < 4; ++k) ip[i + k] = (*v4)[k];
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return std::nullopt;
    if (s.size() == 1) return std::nullopt;  // trailing single colon
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return a;
}

bool is4in6(const Addr& a) {
  if (a.v4) return false;
  for (int i = 0; i < 10; ++i)
    if (a.b[i] != 0) return false;
  return a.b[10] == 0xff && a.b[11] == 0xff;
}

std::string format4(const uint8_t* p) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
  return buf;
}

}  // namespace

std::optional<Addr> parseAddr(std::string_view s) {
  for (char c : s) {
    if (c == '.') {
      auto v4 = parse4(s);
      if (!v4) return std::nullopt;
      Addr a;
      a.v4 = true;
      for (int k = 0; k < 4; ++k) a.b[k] = (*v4)[k];
      return a;
    }
    if (c == ':') return parse6(s);
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::pair<Addr, int>> parsePrefix(std::string_view s) {
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto a = parseAddr(s.substr(0, slash));
  if (!a || !a->zone.empty()) return std::nullopt;
  std::string_view bits = s.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return std::nullopt;
  if (bits.size() > 1 && bits[0] == '0') return std::nullopt;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  int max = a->v4 ? 32 : 128;
  if (n > max) return std::nullopt;
  for (int i = 0; i < max / 8; ++i) {
    int keep = n - i * 8;
    if (keep >= 8) continue;
    a->b[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
  return std::make_pair(*a, n);
}

std::string formatAddr(const Addr& a) {
  if (a.v4) return format4(a.b.data());
  if (is4in6(a)) return "::ffff:" + format4(a.b.data() + 12);
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(a.b[2 * i] << 8 | a.b[2 * i + 1]);
  // The longest run of two or more zero groups is written as "::".
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", w[i]);
    out += buf;
  }
  return out;
}

}  // namespace stavel::routing
