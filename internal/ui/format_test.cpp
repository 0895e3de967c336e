/*
 * Pins the edge cases of both formatters: negative and zero input, unit borders, the largest unit
 * and long sessions.
 */
#include "internal/ui/format.h"

#include <gtest/gtest.h>

namespace stavel::ui {
namespace {

TEST(Format, Bytes) {
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {
      {0, "0 Б"},
      {-5, "-5 Б"},
      {1023, "1023 Б"},
      {1024, "1,0 КБ"},
      {1536, "1,5 КБ"},
      {1048575, "1024,0 КБ"},
      {1048576, "1,0 МБ"},
      {int64_t{1} << 40, "1,0 ТБ"},
      {int64_t{1} << 50, "1024,0 ТБ"},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes(c.n), c.want) << c.n;
}

TEST(Format, Clock) {
  base::Time start = base::Time::FromUnix(1000);
  EXPECT_EQ(clock(start, start.Add(std::chrono::seconds(-1))), "00:00:00");
  // Hours are not folded into days: 100 h and 61 s read 100:01:01.
  EXPECT_EQ(clock(start, start.Add(std::chrono::hours(100) + std::chrono::seconds(61))),
            "100:01:01");
  // 59.999 s is cut to 59, not rounded up.
  EXPECT_EQ(clock(start, start.Add(std::chrono::milliseconds(59999))), "00:00:59");
}

}  // namespace
}  // namespace stavel::ui
