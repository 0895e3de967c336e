// The program behind a flow on Windows: the system's TCP and UDP tables name
// the process that owns each socket, and the process its executable.
#include "platform/proxycore/program_windows.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "internal/base/wide.h"

namespace stavel::proxycore {
namespace {

using namespace std::chrono_literals;

constexpr auto kKeep = 2s;
constexpr size_t kCacheLimit = 4096;

struct Endpoint {
  int family = 0;
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;  // host order
  auto key() const { return std::tie(family, addr, port); }
  bool operator<(const Endpoint& o) const { return key() < o.key(); }
};

std::optional<Endpoint> endpointOf(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    e.family = AF_INET;
    std::memcpy(e.addr.data(), &in.sin_addr, 4);
    e.port = ntohs(in.sin_port);
    return e;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    e.family = AF_INET6;
    std::memcpy(e.addr.data(), &in6.sin6_addr, 16);
    e.port = ntohs(in6.sin6_port);
    return e;
  }
  return std::nullopt;
}

// The same endpoint as a dual-stack IPv6 socket sees it.
Endpoint mapped(const Endpoint& e) {
  Endpoint m;
  m.family = AF_INET6;
  m.addr[10] = m.addr[11] = 0xff;
  std::memcpy(m.addr.data() + 12, e.addr.data(), 4);
  m.port = e.port;
  return m;
}

bool isAny(const std::array<uint8_t, 16>& a) {
  return std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
}

// The owner of the flow in one table: TCP by its four-tuple; UDP by the
// socket that receives at local, bound to that address before the
// any-address.
std::optional<uint32_t> owner(const std::vector<OwnerRow>& rows, int proto, const Endpoint& l,
                              const Endpoint& r) {
  std::optional<uint32_t> wild;
  for (const OwnerRow& row : rows) {
    if (row.localPort != l.port) continue;
    if (proto == IPPROTO_TCP) {
      if (row.local == l.addr && row.remote == r.addr && row.remote_port == r.port) return row.pid;
      continue;
    }
    if (row.local == l.addr) return row.pid;
    if (!wild && isAny(row.local)) wild = row.pid;
  }
  return wild;
}

class SystemTables : public OwnerTables {
 public:
  std::vector<OwnerRow> Rows(int proto, int family) override {
    std::vector<char> buf;
    DWORD size = 0;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between the two calls: a few tries.
    for (int i = 0; i < 4 && rc == ERROR_INSUFFICIENT_BUFFER; i++) {
      buf.resize(size);
      rc = proto == IPPROTO_TCP
               ? GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0)
               : GetExtendedUdpTable(buf.data(), &size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
    }
    std::vector<OwnerRow> out;
    if (rc != NO_ERROR) return out;
    auto port = [](DWORD p) { return ntohs(static_cast<u_short>(p)); };
    if (proto == IPPROTO_TCP && family == AF_INET) {
      auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < t->dwNumEntries; i++) {
        const auto& e = t->table[i];
        OwnerRow row;
        std::memcpy(row.local.data(), &e.dwLocalAddr, 4);
        std::memcpy(row.remote.data(), &e.dwRemoteAddr, 4);
        row.localPort = port(e.dwLocalPort);
        row.remote_port = port(e.dwRemotePort);
        row.pid = e.dwOwningPid;
        out.push_back(row);
      }
    } else if (proto == IPPROTO_TCP) {
      auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < t->dwNumEntries; i++) {
        const auto& e = t->table[i];
        OwnerRow row;
        std::memcpy(row.local.data(), e.ucLocalAddr, 16);
        std::memcpy(row.remote.data(), e.ucRemoteAddr, 16);
        row.localPort = port(e.dwLocalPort);
        row.remote_port = port(e.dwRemotePort);
        row.pid = e.dwOwningPid;
        out.push_back(row);
      }
    } else if (family == AF_INET) {
      auto* t = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < t->dwNumEntries; i++) {
        const auto& e = t->table[i];
        OwnerRow row;
        std::memcpy(row.local.data(), &e.dwLocalAddr, 4);
        row.localPort = port(e.dwLocalPort);
        row.pid = e.dwOwningPid;
        out.push_back(row);
      }
    } else {
      auto* t = reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < t->dwNumEntries; i++) {
        const auto& e = t->table[i];
        OwnerRow row;
        std::memcpy(row.local.data(), e.ucLocalAddr, 16);
        row.localPort = port(e.dwLocalPort);
        row.pid = e.dwOwningPid;
        out.push_back(row);
      }
    }
    return out;
  }

  std::optional<std::string> Image(uint32_t pid) override {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return std::nullopt;
    std::wstring path(32768, L'\0');
    DWORD n = static_cast<DWORD>(path.size());
    BOOL ok = QueryFullProcessImageNameW(h, 0, path.data(), &n);
    CloseHandle(h);
    if (!ok || n == 0) return std::nullopt;
    path.resize(n);
    return base::Narrow(path);
  }
};

class Finder {
 public:
  std::optional<std::string> find(int proto, const sockaddr_storage& l, const sockaddr_storage& r) {
    auto local = endpointOf(l), remote = endpointOf(r);
    if (!local || !remote || local->family != remote->family) return std::nullopt;
    if (proto != IPPROTO_TCP && proto != IPPROTO_UDP) return std::nullopt;
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    Key key{proto, *local, *remote};
    if (auto it = cache_.find(key); it != cache_.end()) {
      if (now - it->second.at < kKeep) return it->second.exe;
      cache_.erase(it);
    }
    auto exe = FindProgramIn(tables_, proto, l, r);
    if (cache_.size() >= kCacheLimit) {
      std::erase_if(cache_, [&](const auto& kv) { return now - kv.second.at >= kKeep; });
      if (cache_.size() >= kCacheLimit) cache_.clear();
    }
    cache_[key] = {now, exe};
    return exe;
  }

 private:
  struct Key {
    int proto;
    Endpoint local, remote;
    auto tie() const { return std::tie(proto, local, remote); }
    bool operator<(const Key& o) const { return tie() < o.tie(); }
  };
  struct Entry {
    std::chrono::steady_clock::time_point at;
    std::optional<std::string> exe;
  };
  SystemTables tables_;
  std::mutex mu_;
  std::map<Key, Entry> cache_;
};

}  // namespace

std::optional<std::string> FindProgramIn(OwnerTables& t, int proto, const sockaddr_storage& l,
                                         const sockaddr_storage& r) {
  auto local = endpointOf(l), remote = endpointOf(r);
  if (!local || !remote || local->family != remote->family) return std::nullopt;
  if (proto != IPPROTO_TCP && proto != IPPROTO_UDP) return std::nullopt;
  std::optional<uint32_t> pid = owner(t.Rows(proto, local->family), proto, *local, *remote);
  // A dual-stack IPv6 socket holds IPv4 flows under mapped addresses.
  if (!pid && local->family == AF_INET)
    pid = owner(t.Rows(proto, AF_INET6), proto, mapped(*local), mapped(*remote));
  // 0 is the idle process and 4 the kernel's: no program of the user's.
  if (!pid || *pid == 0 || *pid == 4) return std::nullopt;
  return t.Image(*pid);
}

std::optional<std::string> FindProgram(int ip_proto, const sockaddr_storage& local,
                                       const sockaddr_storage& remote) {
  static Finder finder;
  return finder.find(ip_proto, local, remote);
}

}  // namespace stavel::proxycore
