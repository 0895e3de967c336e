// Windows-only pieces of the IP helper, open to their tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/netcfg/iphlp.h"

namespace stavel::netcfg {

// SetInterfaceDnsSettings and its settings record, which mingw's headers
// lack; the function is looked up in iphlpapi.dll at run time (Windows 10
// 2004 and later have it).
struct DnsInterfaceSettings {
  unsigned long Version;  // kDnsSettingsVersion1
  uint64_t Flags;         // which of the members below are set
  wchar_t* Domain;
  wchar_t* NameServer;  // addresses joined by ","
  wchar_t* SearchList;
  unsigned long RegistrationEnabled;
  unsigned long RegisterAdapterName;
  unsigned long EnableLLMNR;
  unsigned long QueryAdapterName;
  wchar_t* ProfileNameServer;
};
inline constexpr unsigned long kDnsSettingsVersion1 = 1;
inline constexpr uint64_t kDnsSettingIPv6 = 0x1;
inline constexpr uint64_t kDnsSettingNameServer = 0x2;
inline constexpr uint64_t kDnsSettingSearchList = 0x4;

// The name servers and flags that give family f exactly these servers and no
// search domains; the record points into the two texts.
struct DnsRequest {
  std::wstring servers;
  std::wstring search;
  DnsInterfaceSettings settings{};
};
void FillDnsRequest(Family f, const std::vector<std::string>& servers, DnsRequest& out);

}  // namespace stavel::netcfg
