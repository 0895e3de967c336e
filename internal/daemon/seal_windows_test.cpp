// The Windows seal against the system's data protection (Wine's in CI).
#include <gtest/gtest.h>

#include <string>

#include "internal/base/crypto.h"
#include "internal/daemon/seal.h"

namespace stavel::daemon {
namespace {

TEST(SealWindows, RoundTripKeepsTheStoredForm) {
  std::string session = R"({"access_token":"токен","refresh_token":"r"})";
  auto sealed = seal(session);
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_EQ(sealed->rfind(kSealPrefix, 0), 0u);
  EXPECT_EQ(sealed->find("токен"), std::string::npos) << "the plain text must not show";
  auto opened = unseal(*sealed);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, session);
}

TEST(SealWindows, ForeignOrDamagedBlobsAreRefused) {
  auto sealed = seal("secret");
  ASSERT_TRUE(sealed);
  auto raw = base::Base64Decode(std::string_view(*sealed).substr(kSealPrefix.size()));
  ASSERT_TRUE(raw);
  std::string damaged = *raw;
  damaged.back() ^= 0x5a;  // inside the signature over the data
  auto noise = base::RandomBytes(raw->size());
  ASSERT_TRUE(noise);
  const std::string cases[] = {
      std::string(kSealPrefix) + base::Base64Encode(*noise),   // not ours at all
      std::string(kSealPrefix) + base::Base64Encode(damaged),  // ours, one byte changed
      std::string(kSealPrefix) + "%%%",                        // not Base64
      base::Base64Encode(*raw),                                // without the prefix
  };
  for (const auto& c : cases) {
    auto r = unseal(c);
    EXPECT_FALSE(r) << c;
  }
}

}  // namespace
}  // namespace stavel::daemon
