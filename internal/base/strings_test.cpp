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

}  // namespace
}  // namespace stavel::base
