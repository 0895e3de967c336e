#include "internal/base/strings.h"

#include <gtest/gtest.h>

namespace stavel::base {
namespace {

TEST(TrimUnicodeSpace, RemovesEveryKindOfWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  http://127.0.0.1:1/callback?code=x \t\r\n", "http://127.0.0.1:1/callback?code=x"},
      {"\u00a0http://127.0.0.1:1/cb\u00a0", "http://127.0.0.1:1/cb"},  // no-break space
      {"\u2003\u3000a b\u2028\u2029\u0085\u202f", "a b"},  // em, ideographic, separators
      {"a\u00a0b", "a\u00a0b"},                            // inside stays
      {"\u200bx\u200b", "\u200bx\u200b"},                  // zero width is not white space
      {"\xff ", "\xff"},                                   // invalid byte stays
      {" \u00a0 ", ""},
      {"", ""},
      {"é", "é"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << c.in;
}

// What hostile text from outside would do to a terminal, and what is left.
TEST(Printable, ReplacesEveryControlWithAStandIn) {
  const std::string R = "\uFFFD";
  struct Case {
    std::string in;
    bool lines;
    std::string want;
  } cases[] = {
      {"\x1b]0;pwned\x07Франкфурт", false, R + "]0;pwned" + R + "Франкфурт"},       // OSC 0, BEL
      {"\x1b[2J\x1b[31mred\x1b[0m", false, R + "[2J" + R + "[31mred" + R + "[0m"},  // CSI, SGR
      {"\x1b]52;c;cHduZWQ=\x1b\\", false, R + "]52;c;cHduZWQ=" + R + "\\"},         // OSC 52, ST
      {"a\u009b2Jb\u0085c\u0080\u009f", false, "a" + R + "2Jb" + R + "c" + R + R},  // C1
      {"real\rfake\bX\t\x7f", false, "real" + R + "fake" + R + "X" + R + R},
      {std::string("a\0b", 3), true, "a" + R + "b"},
      {"one\ntwo", false, "one" + R + "two"},
      {"one\ntwo\r\n", true, "one\ntwo" + R + "\n"},
      {"\x9b"
       "2J\xc2",
       false, R + "2J" + R},   // bytes that are no UTF-8 (an 8-bit CSI)
      {"\xc2\x9b", false, R},  // the C1 CSI written as UTF-8
      {"🇳🇱 Нидерланды · U+00A0\u00a0é…", false, "🇳🇱 Нидерланды · U+00A0\u00a0é…"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    const std::string got = Printable(c.in, c.lines);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_TRUE(ValidUTF8(got));
  }
}

}  // namespace
}  // namespace stavel::base
