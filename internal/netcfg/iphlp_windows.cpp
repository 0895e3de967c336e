// The IP helper on Windows: the system's functions, one call each where the
// seam allows.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "internal/base/wide.h"
#include "internal/netcfg/iphlp_windows.h"

namespace stavel::netcfg {
namespace {

// The IP helper calls return their status instead of leaving it in GetLastError, so callers pass
// rc on directly. The call's name leads the text, and the tests look for that prefix.
base::Error sysErr(const char* call, DWORD rc) {
  return base::Errorf("%s: %s", call, base::SystemMessage(rc));
}

ADDRESS_FAMILY afOf(Family f) { return f == Family::IPv4 ? AF_INET : AF_INET6; }

// f picks the parser, so an IPv4 text asked for as IPv6 is an error, not a mapped address. The
// record starts zeroed, which leaves port and scope at 0. inet_pton returns 1 for success only.
base::Result<SOCKADDR_INET> sockaddrOf(Family f, const std::string& text) {
  SOCKADDR_INET sa{};
  if (f == Family::IPv4) {
    sa.Ipv4.sin_family = AF_INET;
    if (inet_pton(AF_INET, text.c_str(), &sa.Ipv4.sin_addr) == 1) return sa;
  } else {
    sa.Ipv6.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, text.c_str(), &sa.Ipv6.sin6_addr) == 1) return sa;
  }
  return base::Unexpected(base::Errorf("%q is no %s address", text, FamilyName(f)));
}

// Compares the family and the address bytes alone. A comparison of whole records would also take
// in ports and scope ids, which sockaddrOf leaves at 0 and a system row may fill.
bool sameAddr(const SOCKADDR_INET& a, const SOCKADDR_INET& b) {
  if (a.si_family != b.si_family) return false;
  if (a.si_family == AF_INET) return a.Ipv4.sin_addr.s_addr == b.Ipv4.sin_addr.s_addr;
  return std::memcmp(&a.Ipv6.sin6_addr, &b.Ipv6.sin6_addr, 16) == 0;
}

// A family other than the two leaves buf zeroed and yields an empty text.
std::string textOf(const SOCKADDR* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

using SetDnsFn = DWORD(WINAPI*)(::GUID, const DnsInterfaceSettings*);

// The lookup runs once, on the first call, and its result is kept, a null one included. SetDNS has
// to check for null before it calls through the pointer.
SetDnsFn setDnsFn() {
  static SetDnsFn fn = [] {
    HMODULE m = GetModuleHandleW(L"iphlpapi.dll");
    if (!m) m = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    FARPROC p = m ? GetProcAddress(m, "SetInterfaceDnsSettings") : nullptr;
    return reinterpret_cast<SetDnsFn>(reinterpret_cast<void*>(p));
  }();
  return fn;
}

// Holds no fields: each call reads the system's current tables afresh. The Set methods for
// addresses and routes compare the wanted list with such a snapshot, delete what is not wanted and
// then create what is lacking, so repeating a call with the same list leaves matching entries
// alone.
class WindowsIPHelper : public IPHelper {
 public:
  base::Result<LUID> GUIDToLUID(const GUID& guid) override {
    ::GUID g;
    // The 16 bytes are copied as they stand, so guid must already have the Windows memory layout,
    // its first three fields little-endian.
    std::memcpy(&g, guid.data(), sizeof g);
    NET_LUID luid{};
    if (DWORD rc = ConvertInterfaceGuidToLuid(&g, &luid); rc != NO_ERROR)
      return base::Unexpected(sysErr("ConvertInterfaceGuidToLuid", rc));
    return luid.Value;
  }

  base::Result<IPRow> GetIPInterface(LUID luid, Family f) override {
    auto row = readRow(luid, f);
    if (!row) return base::Unexpected(row.error());
    IPRow out;
    out.Connected = row->Connected;
    out.AutoMetric = row->UseAutomaticMetric;
    out.Metric = row->Metric;
    out.MTU = row->NlMtu;
    return out;
  }

  base::Error SetIPInterface(LUID luid, Family f, const IPRow& r) override {
    // Read, change, write back: the fields that IPRow does not carry keep the values the system
    // has now. r.Connected is not written.
    auto row = readRow(luid, f);
    if (!row) return row.error();
    row->UseAutomaticMetric = r.AutoMetric;
    row->Metric = r.Metric;
    row->NlMtu = r.MTU;
    // The row as read carries a site prefix length that the write refuses
    // for IPv4.
    if (f == Family::IPv4) row->SitePrefixLength = 0;
    if (DWORD rc = SetIpInterfaceEntry(&*row); rc != NO_ERROR)
      return sysErr("SetIpInterfaceEntry", rc);
    return {};
  }

  base::Result<std::string> Alias(LUID luid) override {
    MIB_IF_ROW2 row{};
    row.InterfaceLuid.Value = luid;
    if (DWORD rc = GetIfEntry2(&row); rc != NO_ERROR)
      return base::Unexpected(sysErr("GetIfEntry2", rc));
    // The length is bounded by the array, so a name that fills it without a terminator is not read
    // past its end.
    size_t n = wcsnlen(row.Alias, std::size(row.Alias));
    return base::Narrow(std::wstring_view(row.Alias, n));
  }

  // The list is the whole wanted set for f: an empty one removes the interface's addresses of that
  // family. The other family is not touched.
  base::Error SetAddresses(LUID luid, Family f, const std::vector<Prefix>& addrs) override {
    struct Want {
      SOCKADDR_INET addr;
      int len;
      bool present = false;
    };
    std::vector<Want> want;
    // The texts are all parsed before the system is changed, so a malformed one returns with the
    // interface as it was.
    for (const Prefix& p : addrs) {
      auto sa = sockaddrOf(f, p.Address);
      if (!sa) return sa.error();
      want.push_back({*sa, p.Length});
    }
    PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
    if (DWORD rc = GetUnicastIpAddressTable(afOf(f), &table); rc != NO_ERROR)
      return sysErr("GetUnicastIpAddressTable", rc);
    base::Error err;
    // The table is a snapshot, so deleting entries does not disturb the walk. An error ends the
    // loop rather than returning from it, because the table still has to be freed.
    for (ULONG i = 0; i < table->NumEntries && !err; i++) {
      const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
      if (row.InterfaceLuid.Value != luid) continue;
      auto w = std::find_if(want.begin(), want.end(), [&](const Want& w) {
        return !w.present && sameAddr(w.addr, row.Address) && w.len == row.OnLinkPrefixLength;
      });
      if (w != want.end()) {
        w->present = true;
        continue;
      }
      DWORD rc = DeleteUnicastIpAddressEntry(&row);
      // ERROR_NOT_FOUND means the address went away after the snapshot, which is the result wanted
      // anyway.
      if (rc != NO_ERROR && rc != ERROR_NOT_FOUND) err = sysErr("DeleteUnicastIpAddressEntry", rc);
    }
    FreeMibTable(table);
    if (err) return err;
    // Creation comes after the deletions: an old entry with the same address but another length
    // would make the create report a duplicate, which is tolerated, and the wrong length would
    // stay.
    for (const Want& w : want) {
      if (w.present) continue;
      MIB_UNICASTIPADDRESS_ROW row;
      InitializeUnicastIpAddressEntry(&row);
      row.InterfaceLuid.Value = luid;
      row.Address = w.addr;
      row.OnLinkPrefixLength = static_cast<UINT8>(w.len);
      // Marks the address as preferred from the start, so that it can be used without waiting for
      // duplicate address detection.
      row.DadState = IpDadStatePreferred;
      DWORD rc = CreateUnicastIpAddressEntry(&row);
      if (rc != NO_ERROR && rc != ERROR_OBJECT_ALREADY_EXISTS)
        return sysErr("CreateUnicastIpAddressEntry", rc);
    }
    return {};
  }

  base::Error SetRoutes(LUID luid, Family f, const std::vector<RouteEntry>& routes) override {
    // The system's own routes for the interface's addresses stay, as the
    // kernel's do on Linux.
    return setRoutesWhere(luid, f, routes, [](const MIB_IPFORWARD_ROW2& row) {
      return row.Protocol != RouteProtocolLocal;
    });
  }

  // Makes the interface's routes of f that mine() claims exactly these.
  template <typename Mine>
  static base::Error setRoutesWhere(LUID luid, Family f, const std::vector<RouteEntry>& routes,
                                    Mine mine) {
    struct Want {
      SOCKADDR_INET dst;
      int len;
      uint32_t metric;
      bool present = false;
    };
    std::vector<Want> want;
    // As in SetAddresses, parsing comes first, so a bad destination changes no route.
    for (const RouteEntry& r : routes) {
      auto sa = sockaddrOf(f, r.Destination.Address);
      if (!sa) return sa.error();
      want.push_back({*sa, r.Destination.Length, r.Metric});
    }
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    if (DWORD rc = GetIpForwardTable2(afOf(f), &table); rc != NO_ERROR)
      return sysErr("GetIpForwardTable2", rc);
    base::Error err;
    for (ULONG i = 0; i < table->NumEntries && !err; i++) {
      const MIB_IPFORWARD_ROW2& row = table->Table[i];
      // Routes that mine() rejects are neither deleted nor counted as present.
      if (row.InterfaceLuid.Value != luid || !mine(row)) continue;
      auto w = std::find_if(want.begin(), want.end(), [&](const Want& w) {
        return !w.present && sameAddr(w.dst, row.DestinationPrefix.Prefix) &&
               w.len == row.DestinationPrefix.PrefixLength && w.metric == row.Metric;
      });
      if (w != want.end()) {
        w->present = true;
        continue;
      }
      DWORD rc = DeleteIpForwardEntry2(&row);
      if (rc != NO_ERROR && rc != ERROR_NOT_FOUND) err = sysErr("DeleteIpForwardEntry2", rc);
    }
    FreeMibTable(table);
    if (err) return err;
    for (const Want& w : want) {
      if (w.present) continue;
      MIB_IPFORWARD_ROW2 row;
      InitializeIpForwardEntry(&row);
      row.InterfaceLuid.Value = luid;
      row.DestinationPrefix.Prefix = w.dst;
      row.DestinationPrefix.PrefixLength = static_cast<UINT8>(w.len);
      row.NextHop.si_family = afOf(f);  // the unspecified address: on the link
      row.Metric = w.metric;
      row.Protocol = RouteProtocolNetMgmt;
      DWORD rc = CreateIpForwardEntry2(&row);
      if (rc != NO_ERROR && rc != ERROR_OBJECT_ALREADY_EXISTS)
        return sysErr("CreateIpForwardEntry2", rc);
    }
    return {};
  }

  base::Result<std::vector<Route4>> IPv4Routes() override {
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    if (DWORD rc = GetIpForwardTable2(AF_INET, &table); rc != NO_ERROR)
      return base::Unexpected(sysErr("GetIpForwardTable2", rc));
    std::vector<Route4> out;
    for (ULONG i = 0; i < table->NumEntries; i++) {
      const MIB_IPFORWARD_ROW2& row = table->Table[i];
      // The metric is the route's own; Windows adds the interface's metric when it ranks routes,
      // and that one comes from GetIPInterface. Prefix length 0 marks a default route, while the
      // adapter's halves have length 1.
      out.push_back({row.InterfaceLuid.Value, row.DestinationPrefix.PrefixLength, row.Metric});
    }
    FreeMibTable(table);
    return out;
  }

  base::Result<std::vector<std::string>> DNSServers(LUID luid) override {
    constexpr ULONG kFlags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST |
                             GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_FRIENDLY_NAME;
    std::vector<char> buf(16 << 10);
    ULONG size = static_cast<ULONG>(buf.size());
    // Starting with the overflow code lets the loop run its first try with 16 KiB. On overflow the
    // call stores the size it needs in size, and the next round grows the buffer to it. A fourth
    // overflow is returned as the error.
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The list may grow between the calls: a few tries.
    for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; i++) {
      buf.resize(size);
      rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc != NO_ERROR) return base::Unexpected(sysErr("GetAdaptersAddresses", rc));
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
      if (a->Luid.Value != luid) continue;
      // Servers of both families come in one list, in the system's order. An interface without
      // servers gives an empty list; only an unknown LUID is an error. The entries point into buf,
      // so they are turned into strings before it goes.
      std::vector<std::string> out;
      for (auto* d = a->FirstDnsServerAddress; d; d = d->Next)
        out.push_back(textOf(d->Address.lpSockaddr));
      return out;
    }
    return base::Unexpected(base::Errorf("GetAdaptersAddresses: no interface %d", luid));
  }

  base::Error SetDNS(LUID luid, Family f, const std::vector<std::string>& servers) override {
    SetDnsFn set = setDnsFn();
    if (!set)
      return base::Error::New(
          "SetInterfaceDnsSettings is missing from iphlpapi.dll (Windows 10 2004 or later has it)");
    NET_LUID l{};
    l.Value = luid;
    ::GUID guid;
    if (DWORD rc = ConvertInterfaceLuidToGuid(&l, &guid); rc != NO_ERROR)
      return sysErr("ConvertInterfaceLuidToGuid", rc);
    // req.settings points into req's own strings, so req has to stay in place until the call
    // returns.
    DnsRequest req;
    FillDnsRequest(f, servers, req);
    if (DWORD rc = set(guid, &req.settings); rc != NO_ERROR)
      return sysErr("SetInterfaceDnsSettings", rc);
    return {};
  }

  // The stand-ins are routes of the same prefixes on the loopback interface
  // with a metric far above the adapter's 0: while the adapter's routes
  // exist they win, and while it is gone the stand-ins, being longer than
  // the physical default route, take the traffic into the loopback, where
  // nothing answers for outside addresses. The core's own sockets are bound
  // to the physical interface (IP_UNICAST_IF) and never look at them.
  base::Error SetRefusals(Family f, const std::vector<Prefix>& prefixes) override {
    auto lo = loopbackLUID();
    if (!lo) return lo.error();
    std::vector<RouteEntry> routes;
    for (const Prefix& p : prefixes) routes.push_back({p, kRefuseMetric});
    return setRoutesWhere(
        *lo, f, routes, [](const MIB_IPFORWARD_ROW2& row) { return row.Metric == kRefuseMetric; });
  }

 private:
  static constexpr uint32_t kRefuseMetric = 9000;

  static base::Result<LUID> loopbackLUID() {
    PMIB_IF_TABLE2 table = nullptr;
    if (DWORD rc = GetIfTable2(&table); rc != NO_ERROR)
      return base::Unexpected(sysErr("GetIfTable2", rc));
    std::optional<LUID> found;
    for (ULONG i = 0; i < table->NumEntries && !found; i++) {
      // The first interface of the loopback type is taken; its LUID is copied out before the table
      // is freed.
      if (table->Table[i].Type == IF_TYPE_SOFTWARE_LOOPBACK)
        found = table->Table[i].InterfaceLuid.Value;
    }
    FreeMibTable(table);
    if (!found) return base::Unexpected(base::Error::New("no loopback interface"));
    return *found;
  }

  // The row from the family's table rather than GetIpInterfaceEntry: the
  // same row, and Wine has only the table.
  static base::Result<MIB_IPINTERFACE_ROW> readRow(LUID luid, Family f) {
    PMIB_IPINTERFACE_TABLE table = nullptr;
    if (DWORD rc = GetIpInterfaceTable(afOf(f), &table); rc != NO_ERROR)
      return base::Unexpected(sysErr("GetIpInterfaceTable", rc));
    std::optional<MIB_IPINTERFACE_ROW> found;
    for (ULONG i = 0; i < table->NumEntries && !found; i++) {
      // Copies the row, since the table is freed before the return. An interface that lacks this
      // family has no row here and ends in ERROR_NOT_FOUND.
      if (table->Table[i].InterfaceLuid.Value == luid) found = table->Table[i];
    }
    FreeMibTable(table);
    if (!found) return base::Unexpected(sysErr("GetIpInterfaceTable", ERROR_NOT_FOUND));
    return *found;
  }
};

}  // namespace

// Rebuilds out completely, so a request can be used again: an IPv6 flag from an earlier call does
// not survive. Two servers become "fdfe:dcba:9876::2,fdfe:dcba:9876::3", with flags 0x2 | 0x4 |
// 0x1 = 0x7; for IPv4 they are 0x6.
void FillDnsRequest(Family f, const std::vector<std::string>& servers, DnsRequest& out) {
  out.servers.clear();
  for (const std::string& s : servers) {
    if (!out.servers.empty()) out.servers += L',';
    out.servers += base::Widen(s);
  }
  out.search.clear();
  out.settings = {};
  out.settings.Version = kDnsSettingsVersion1;
  out.settings.Flags = kDnsSettingNameServer | kDnsSettingSearchList;
  if (f == Family::IPv6) out.settings.Flags |= kDnsSettingIPv6;
  // The pointers are taken last, because appending may move a string's buffer. Copying or moving
  // out afterwards would leave them aimed at the old strings. data() is not null even for an empty
  // text, so the list is passed as empty rather than absent.
  out.settings.NameServer = out.servers.data();
  out.settings.SearchList = out.search.data();
}

IPHelper& SystemIPHelper() {
  // Built on the first call, once even when threads race for it, and shared by the callers from
  // then on.
  static WindowsIPHelper h;
  return h;
}

}  // namespace stavel::netcfg
