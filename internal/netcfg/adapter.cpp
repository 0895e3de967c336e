/*
 * Turns an adapter's name into its GUID, the GUID's text and a Linux interface name, all from one
 * digest.
 */
#include "internal/netcfg/adapter.h"

#include <cstdio>

#include "internal/base/crypto.h"

namespace stavel::netcfg {

std::array<uint8_t, 16> AdapterGUID(std::string_view name) { return base::Md5(name); }

std::string GUIDString(const std::array<uint8_t, 16>& g) {
  char buf[40];
  // g[3] is widened before the shift: as a signed int, 0x98 << 24 would not fit.
  unsigned d1 = g[0] | (g[1] << 8) | (g[2] << 16) | (unsigned(g[3]) << 24);
  unsigned d2 = g[4] | (g[5] << 8);
  unsigned d3 = g[6] | (g[7] << 8);
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", d1, d2, d3,
                g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return buf;
}

std::string LinuxName(std::string_view name) {
  auto g = AdapterGUID(name);
  return "ov" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(g.data()), 4));
}

}  // namespace stavel::netcfg
