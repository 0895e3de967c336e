#include "internal/netcfg/adapter.h"

#include <gtest/gtest.h>

namespace stavel::netcfg {
namespace {

TEST(Adapter, GUIDLaysTheDigestInOrder) {
  // MD5("abc") = 900150983cd24fb0d6963f7d28e17f72: the first three fields
  // read their bytes little-endian, the last eight stand as they are.
  auto g = AdapterGUID("abc");
  EXPECT_EQ(g[0], 0x90);
  EXPECT_EQ(g[15], 0x72);
  EXPECT_EQ(GUIDString(g), "{98500190-D23C-B04F-D696-3F7D28E17F72}");
  EXPECT_EQ(LinuxName("abc"), "ov90015098");
}

TEST(Adapter, NamesDifferingInCaseAreDifferentAdapters) {
  EXPECT_NE(AdapterGUID("Orvane Stavel"), AdapterGUID("orvane stavel"));
  EXPECT_NE(AdapterGUID("Orvane Stavel"), AdapterGUID("ORVANE STAVEL"));
  EXPECT_NE(LinuxName("Orvane Stavel"), LinuxName("orvane stavel"));
  EXPECT_EQ(AdapterGUID("Orvane Stavel"), AdapterGUID("Orvane Stavel"));
}

TEST(Adapter, LinuxNameFitsAnInterfaceName) {
  std::string n = LinuxName("Orvane Stavel");
  EXPECT_EQ(n.size(), 10u);  // "ov" + 8 hex digits, under the 15-byte limit
  EXPECT_EQ(n.find_first_not_of("ov0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace stavel::netcfg
