// Matching a program rule's value against an executable's path, and the
// parts of finding a flow's program that do not depend on the system. The
// matching is the same on every platform apart from the path rules, so both
// are tested everywhere.
#include "core/route/program.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#endif

#include <cstdint>
#include <cstring>

#include "core/route/program_flow.h"

namespace stavel::core {
namespace {

// The simple lower-case mapping of the scripts people name folders and
// programs in (Latin, Greek, Cyrillic); other characters stay as they are.
char32_t lower(char32_t c) {
  auto even = [&](char32_t lo, char32_t hi) { return c >= lo && c <= hi && (c - lo) % 2 == 0; };
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c < 0x80) return c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (even(0x100, 0x136) || even(0x139, 0x147) || even(0x14A, 0x176) || even(0x179, 0x17D))
    return c + 1;
  if (c == 0x178) return 0xFF;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (even(0x460, 0x480) || even(0x48A, 0x4BE) || even(0x4C1, 0x4CD) || even(0x4D0, 0x52E))
    return c + 1;
  if (c == 0x4C0) return 0x4CF;
  return c;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Lower case, with "/" for every separator. Bytes that are not UTF-8 pass
// through unchanged, so no two different paths become equal by decoding.
std::string foldWindows(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80           ? 1
                 : (b >> 5) == 0x6  ? 2
                 : (b >> 4) == 0xE  ? 3
                 : (b >> 3) == 0x1E ? 4
                                    : 0;
    char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      auto n = static_cast<unsigned char>(s[i + k]);
      if ((n & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (n & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    if (c == '\\') c = '/';
    append(out, lower(c));
    i += len;
  }
  return out;
}

}  // namespace

bool ProgramMatches(std::string_view rule_value, std::string_view exe_path, PathRules rules) {
  std::string value(rule_value), exe(exe_path);
  if (rules == PathRules::Windows) {
    value = foldWindows(value);
    exe = foldWindows(exe);
  }
  if (value.empty() || exe.empty()) return false;
  // A folder may be written with its separator; the root keeps its own.
  while (value.size() > 1 && value.back() == '/') value.pop_back();

  if (value.find('/') == std::string::npos) {
    // Without a separator only the file name can be meant ("C:" on Windows
    // is a drive, which the folder case below covers).
    size_t slash = exe.rfind('/');
    std::string_view name =
        std::string_view(exe).substr(slash == std::string::npos ? 0 : slash + 1);
    if (name == value) return true;
  }
  if (exe == value) return true;
  if (exe.size() <= value.size() || exe.compare(0, value.size(), value) != 0) return false;
  // The value is a folder only when the path goes on at a separator.
  return value.back() == '/' || exe[value.size()] == '/';
}

namespace {

std::optional<FlowEnd> flowEnd(const sockaddr_storage& ss) {
  FlowEnd e;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    e.family = AF_INET;
    std::memcpy(e.addr.data(), &in.sin_addr, 4);
    e.port = in.sin_port;
    return e;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    e.family = AF_INET6;
    std::memcpy(e.addr.data(), &in6.sin6_addr, 16);
    e.port = in6.sin6_port;
    return e;
  }
  return std::nullopt;
}

constexpr auto kKeep = std::chrono::seconds(2);
constexpr size_t kCacheLimit = 4096;

}  // namespace

std::optional<std::pair<FlowEnd, FlowEnd>> FlowEnds(int ip_proto, const sockaddr_storage& local,
                                                    const sockaddr_storage& remote) {
  auto l = flowEnd(local), r = flowEnd(remote);
  if (!l || !r || l->family != r->family) return std::nullopt;
  if (ip_proto != IPPROTO_TCP && ip_proto != IPPROTO_UDP) return std::nullopt;
  return std::pair{*l, *r};
}

FlowEnd MappedToV6(const FlowEnd& e) {
  FlowEnd m;
  m.family = AF_INET6;
  m.addr[10] = m.addr[11] = 0xff;
  std::memcpy(m.addr.data() + 12, e.addr.data(), 4);
  m.port = e.port;
  return m;
}

std::optional<std::string> ProgramCache::Find(int ip_proto, const sockaddr_storage& local,
                                              const sockaddr_storage& remote) {
  auto ends = FlowEnds(ip_proto, local, remote);
  if (!ends) return std::nullopt;
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  Key key{ip_proto, ends->first, ends->second};
  if (auto it = cache_.find(key); it != cache_.end()) {
    if (now - it->second.at < kKeep) return it->second.exe;
    cache_.erase(it);
  }
  auto exe = lookup_(ip_proto, ends->first, ends->second);
  if (cache_.size() >= kCacheLimit) {
    std::erase_if(cache_, [&](const auto& kv) { return now - kv.second.at >= kKeep; });
    if (cache_.size() >= kCacheLimit) cache_.clear();
  }
  cache_[key] = {now, exe};
  return exe;
}

}  // namespace stavel::core
