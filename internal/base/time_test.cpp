/*
 * Checks the text form of Time in both directions, then the local offset and arithmetic of a
 * current reading. The expected texts are fixed, and only the last test depends on the computer's
 * clock and zone.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>

namespace stavel::base {
namespace {

TEST(Time, FormatsFractionAndOffset) {
  struct Case {
    Time t;
    std::string want;
  } cases[] = {
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1798279922, 500000000), "2026-12-26T10:12:02.5Z"},
      {Time::FromUnix(1798279922, 123456789, 3 * 3600), "2026-12-26T13:12:02.123456789+03:00"},
      {Time::FromUnix(1798279922, 1000, -(5 * 3600 + 30 * 60)), "2026-12-26T04:42:02.000001-05:30"},
      {Time::FromUnix(-1), "1969-12-31T23:59:59Z"},
      {Time(), "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.t), c.want);
}

TEST(Time, ParsesAndRoundTrips) {
  // Each text must already be in the form the formatter writes, since it is compared with itself;
  // a lower-case "z" or trailing zeros in the fraction would fail here.
  for (const char* s : {"2026-12-26T10:12:02Z", "2026-12-26T13:12:02.123456789+03:00",
                        "2024-02-29T00:00:00.1-05:30", "0001-01-01T00:00:00Z"}) {
    auto t = ParseRFC3339(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(FormatRFC3339(*t), s);
  }
  // The round trip alone cannot show this, as a set Time at that instant formats the same.
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  auto a = ParseRFC3339("2026-12-26T13:12:02+03:00");
  auto b = ParseRFC3339("2026-12-26T10:12:02z");
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_EQ(a->Offset(), 3 * 3600);
  for (const char* bad : {"", "2026-12-26", "2026-12-26 10:12:02Z", "2026-13-01T00:00:00Z",
                          "2023-02-29T00:00:00Z", "2026-12-26T10:12:02", "2026-12-26T10:12:02.Z",
                          "2026-12-26T10:12:02+0300", "2026-12-26T10:12:02Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(Time, NowCarriesTheLocalOffset) {
  Time now = Time::Now();
  EXPECT_FALSE(now.IsZero());
  // Uses the second held in now, so a zone change between two clock readings cannot matter.
  EXPECT_EQ(now.Offset(), LocalOffset(now.Unix()));
  EXPECT_EQ(now.Add(std::chrono::seconds(90)).Sub(now), std::chrono::seconds(90));
}

}  // namespace
}  // namespace stavel::base
