// The TUN adapter's identity, shared by the proxy core (which creates the
// adapter) and the network setup (which finds it by name alone).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace stavel::netcfg {

// The GUID's 16 bytes in memory order: the MD5 digest of the name's exact
// bytes, laid in as they stand (so Data1..Data3 read them little-endian).
std::array<uint8_t, 16> AdapterGUID(std::string_view name);
// The usual text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string GUIDString(const std::array<uint8_t, 16>& guid);
// The Linux interface name of the adapter: "ov" + hex of the first four
// digest bytes (Linux names are at most 15 bytes).
std::string LinuxName(std::string_view name);

}  // namespace stavel::netcfg
