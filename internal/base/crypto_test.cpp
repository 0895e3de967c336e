/*
 * Checks digests against fixed values, the encodings in both directions, and that a sealed message
 * opens only with its own key and unchanged bytes.
 */
#include "internal/base/crypto.h"

#include <gtest/gtest.h>

namespace stavel::base {
namespace {

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(HexEncode(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(Md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  // The explicit length 3 is needed because the expected bytes start with a NUL.
  EXPECT_EQ(*HexDecode("00ffAb"), std::string("\x00\xff\xab", 3));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(Crypto, Base64Forms) {
  struct Case {
    std::string in, std_pad, url_raw;
  } cases[] = {{"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"},
               {"\xfb\xff", "+/8=", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std_pad);
    EXPECT_EQ(Base64Encode(c.in, Base64Kind::URL, false), c.url_raw);
    EXPECT_EQ(*Base64Decode(c.std_pad), c.in);
    EXPECT_EQ(*Base64Decode(c.url_raw, Base64Kind::URL, false), c.in);
  }
  // In order: incomplete padding, a lone character, nonzero spare bits in the last character, a
  // character outside the alphabet, and the URL alphabet given to the standard form.
  for (const char* bad : {"Zg=", "Z", "Zh==", "Zm9v!A==", "-_8="}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

TEST(Crypto, SealOpenAndTamper) {
  std::string key = *RandomBytes(32);
  auto sealed = SealAESGCM(key, "tokens");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 12 + 6 + 16u);
  EXPECT_NE(*SealAESGCM(key, "tokens"), *sealed);  // fresh nonce each time
  EXPECT_EQ(*OpenAESGCM(key, *sealed), "tokens");
  std::string bad = *sealed;
  // The nonce takes bytes 0 to 11, so index 14 is the third ciphertext byte.
  bad[14] ^= 1;
  EXPECT_FALSE(OpenAESGCM(key, bad));
  EXPECT_FALSE(OpenAESGCM(*RandomBytes(32), *sealed));
  EXPECT_FALSE(OpenAESGCM(key, "short"));
  EXPECT_FALSE(SealAESGCM("short key", "x"));
}

}  // namespace
}  // namespace stavel::base
