/*
 * Checks the text form of a log line and the level filter of Logger. The first test passes a fixed
 * time to FormatLogLine and compares whole lines; the second collects a Logger's output in a
 * string and looks for parts of it, since the time varies.
 */
#include "internal/base/log.h"

#include <gtest/gtest.h>

namespace stavel::base {
namespace {

TEST(Log, LineFormatAndQuoting) {
  EXPECT_EQ(FormatLogLine("T", Level::Info, "connected", {{"server", "Frankfurt"}, {"n", 3}}),
            "time=T level=INFO msg=connected server=Frankfurt n=3");
  EXPECT_EQ(FormatLogLine("T", Level::Warn, "stavel-api unreachable, using the saved servers",
                          {{"err", Error::New("dial: \"x\" refused")}, {"empty", ""}}),
            R"(time=T level=WARN msg="stavel-api unreachable, using the saved servers" )"
            R"(err="dial: \"x\" refused" empty="")");
  EXPECT_EQ(FormatLogLine("T", Level::Error, "a=b", {{"ru", "Россия"}}),
            "time=T level=ERROR msg=\"a=b\" ru=Россия");
}

TEST(Log, LevelFiltersAndWritesWholeLines) {
  Logger l;
  std::string out;
  l.SetWriter([&](std::string_view s) { out += s; });
  l.Debug("hidden");
  l.Info("shown", {{"k", "v"}});
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  ASSERT_EQ(out.back(), '\n');
  // With position 0, rfind tests only the start of the string.
  EXPECT_EQ(out.rfind("time=", 0), 0u);
  EXPECT_NE(out.find(" level=INFO msg=shown k=v\n"), std::string::npos);
  // time=2026-12-26T10:12:02.123+03:00 : millisecond precision
  auto t = out.substr(5, out.find(' ') - 5);
  // Indexes 0 to 18 hold the date and time, 20 to 22 the milliseconds, so the zone must begin at
  // 23.
  EXPECT_EQ(t[19], '.');
  EXPECT_TRUE(t[23] == 'Z' || t[23] == '+' || t[23] == '-') << t;
  l.SetLevel(Level::Debug);
  l.Debug("now");
  EXPECT_NE(out.find("level=DEBUG msg=now"), std::string::npos);
}

}  // namespace
}  // namespace stavel::base
