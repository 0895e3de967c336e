// The program behind a flow on Windows: the system's TCP and UDP tables name
// the process that owns each socket, and the process its executable.
#include "core/route/program_windows.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "core/route/program_flow.h"
#include "internal/base/wide.h"

namespace stavel::core {
namespace {

bool isAny(const std::array<uint8_t, 16>& a) {
  return std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
}

// The owner of the flow in one table: TCP by its four-tuple; UDP by the
// socket that receives at local, bound to that address before the
// any-address.
std::optional<uint32_t> owner(const std::vector<OwnerRow>& rows, int proto, const FlowEnd& l,
                              const FlowEnd& r) {
  std::optional<uint32_t> wild;
  for (const OwnerRow& row : rows) {
    if (row.localPort != ntohs(l.port)) continue;
    if (proto == IPPROTO_TCP) {
      if (row.local == l.addr && row.remote == r.addr && row.remotePort == ntohs(r.port))
        return row.pid;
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
        row.remotePort = port(e.dwRemotePort);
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
        row.remotePort = port(e.dwRemotePort);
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

// The owner in the tables of a flow whose ends are known to be sound.
std::optional<std::string> ownerImage(OwnerTables& t, int proto, const FlowEnd& local,
                                      const FlowEnd& remote) {
  std::optional<uint32_t> pid = owner(t.Rows(proto, local.family), proto, local, remote);
  // A dual-stack IPv6 socket holds IPv4 flows under mapped addresses.
  if (!pid && local.family == AF_INET)
    pid = owner(t.Rows(proto, AF_INET6), proto, MappedToV6(local), MappedToV6(remote));
  // 0 is the idle process and 4 the kernel's: no program of the user's.
  if (!pid || *pid == 0 || *pid == 4) return std::nullopt;
  return t.Image(*pid);
}

}  // namespace

std::optional<std::string> FindProgramIn(OwnerTables& t, int proto, const sockaddr_storage& l,
                                         const sockaddr_storage& r) {
  auto ends = FlowEnds(proto, l, r);
  if (!ends) return std::nullopt;
  return ownerImage(t, proto, ends->first, ends->second);
}

std::optional<std::string> FindProgram(int ip_proto, const sockaddr_storage& local,
                                       const sockaddr_storage& remote) {
  static SystemTables tables;
  static ProgramCache cache([](int proto, const FlowEnd& l, const FlowEnd& r) {
    return ownerImage(tables, proto, l, r);
  });
  return cache.Find(ip_proto, local, remote);
}

}  // namespace stavel::core
