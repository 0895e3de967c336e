// The IP helper on Windows. Wine's write calls are not usable, so those go
// through the fakes of netcfg_test; the read-only calls run against the
// system here, and the DNS request is checked as built.
#include "internal/netcfg/iphlp_windows.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <gtest/gtest.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include "internal/netcfg/adapter.h"

namespace stavel::netcfg {
namespace {

TEST(DnsRequest, ExactlyTheServersAndNoSearchDomains) {
  DnsRequest r;
  FillDnsRequest(Family::IPv4, {"172.19.0.2"}, r);
  EXPECT_EQ(r.settings.Version, kDnsSettingsVersion1);
  EXPECT_EQ(r.settings.Flags, kDnsSettingNameServer | kDnsSettingSearchList);
  EXPECT_EQ(std::wstring(r.settings.NameServer), L"172.19.0.2");
  ASSERT_NE(r.settings.SearchList, nullptr) << "an empty list clears the domains";
  EXPECT_EQ(std::wstring(r.settings.SearchList), L"");
  EXPECT_EQ(r.settings.Domain, nullptr);

  FillDnsRequest(Family::IPv6, {"fdfe:dcba:9876::2", "fdfe:dcba:9876::3"}, r);
  EXPECT_EQ(r.settings.Flags, kDnsSettingNameServer | kDnsSettingSearchList | kDnsSettingIPv6);
  EXPECT_EQ(std::wstring(r.settings.NameServer), L"fdfe:dcba:9876::2,fdfe:dcba:9876::3");
}

// The record's layout is the system's: 64-bit flags after the version, then
// pointers.
static_assert(offsetof(DnsInterfaceSettings, Flags) == 8);
static_assert(offsetof(DnsInterfaceSettings, NameServer) == 24);
static_assert(offsetof(DnsInterfaceSettings, RegistrationEnabled) == 40);
static_assert(sizeof(DnsInterfaceSettings) == 64);

TEST(SystemIPHelper, ReadsTheSystemsTables) {
  IPHelper& ip = SystemIPHelper();
  auto missing = ip.GUIDToLUID(AdapterGUID("no adapter has this name"));
  EXPECT_FALSE(missing) << "no such adapter";

  auto routes = ip.IPv4Routes();
  ASSERT_TRUE(routes) << routes.error().Text();

  NET_LUID loopback{};
  ASSERT_EQ(ConvertInterfaceIndexToLuid(1, &loopback), static_cast<DWORD>(NO_ERROR));
  // Wine has no interface rows: the read fails there, and must not abort.
  auto row = ip.GetIPInterface(loopback.Value, Family::IPv4);
  if (!row) {
    EXPECT_NE(row.error().Text().find("GetIpInterfaceTable: "), std::string::npos);
  }
  auto alias = ip.Alias(loopback.Value);
  ASSERT_TRUE(alias) << alias.error().Text();
  EXPECT_FALSE(alias->empty());
  auto dns = ip.DNSServers(loopback.Value);
  EXPECT_TRUE(dns) << dns.error().Text();

  EXPECT_FALSE(ip.GetIPInterface(0x7fff'0000'0000'0001ull, Family::IPv4));
  EXPECT_FALSE(ip.Alias(0x7fff'0000'0000'0001ull));
}

}  // namespace
}  // namespace stavel::netcfg
