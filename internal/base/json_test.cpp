/*
 * Pins down the JSON helpers: the error texts of ParseJson, the order in which Member looks for a
 * key, how ObjectReader fills variables and reports a mismatch, and the exact bytes DumpJson
 * writes. Each test builds its own values, so none depends on another having run.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

namespace stavel::base {
namespace {

TEST(Json, ParseErrorsCarryTheReadersText) {
  EXPECT_EQ(ParseJson("").error().Text(), "EOF");
  EXPECT_EQ(ParseJson("  \n").error().Text(), "EOF");
  // The last input is a lone 0xff byte in quotes: invalid UTF-8 fails the parse, whereas DumpJson
  // replaces such a byte on output.
  for (const char* bad : {"{", "{\"a\":}", "[1,]", "nul", "{} x", "\"\xff\""}) {
    auto r = ParseJson(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().Text().find("parse error"), std::string::npos) << r.error().Text();
  }
  // Nesting this deep has an error text of its own, without the words "parse error".
  std::string deep(100000, '[');
  EXPECT_EQ(ParseJson(deep).error().Text(), "exceeded max depth");
  // Brackets inside strings do not count.
  EXPECT_TRUE(ParseJson("\"" + deep + "\""));
}

TEST(Json, MemberLookupPrefersExactThenIgnoresCase) {
  auto j = *ParseJson(R"({"Name":"a","name":"b","OTHER":1})");
  EXPECT_EQ(Member(j, "name")->get<std::string>(), "b");
  EXPECT_EQ(Member(j, "Name")->get<std::string>(), "a");
  EXPECT_EQ(Member(j, "other")->get<int>(), 1);
  EXPECT_EQ(Member(j, "missing"), nullptr);
  EXPECT_EQ(Member(Json::array(), "a"), nullptr);
}

TEST(Json, ObjectReaderZeroValuesAndMismatches) {
  auto j = *ParseJson(R"({"S":"x","b":null,"n":3,"extra":{"deep":[1]}})");
  std::string s;
  bool b = true;
  int64_t n = 0, missing = 5;
  ObjectReader r(j, "Thing");
  r.Str("s", s).Bool("b", b).Int("n", n).Int("missing", missing);
  EXPECT_FALSE(r.err());
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(b);        // null leaves the field
  EXPECT_EQ(missing, 5);  // so does absence
  EXPECT_EQ(n, 3);

  std::string wrong;
  ObjectReader r2(j, "Thing");
  r2.Str("n", wrong);
  EXPECT_EQ(r2.err().Text(), "json: cannot unmarshal number 3 into field Thing.n of type string");
  int64_t frac = 0;
  EXPECT_TRUE(ObjectReader(*ParseJson(R"({"n":1.5})")).Int("n", frac).err());
  EXPECT_TRUE(ObjectReader(*ParseJson("[1]"), "Thing").err());
  EXPECT_FALSE(ObjectReader(Json()).err());  // null reads as an empty object
}

TEST(Json, WriterEscapesAndKeepsOrder) {
  OrderedJson j;
  j["z"] = "<a & b>";
  j["a"] = std::string("\xe2\x80\xa8 \xff");
  j["n"] = 0.1;
  // The bytes e2 80 a8 are U+2028 and come out escaped; the stray 0xff becomes ef bf bd, which is
  // U+FFFD.
  EXPECT_EQ(DumpJson(j), R"({"z":"\u003ca \u0026 b\u003e","a":"\u2028 )" "\xef\xbf\xbd" R"(","n":0.1})");
  // Plain Json sorts its keys, so b, a, c come out as a, b, c, while OrderedJson above keeps z
  // first.
  Json sorted = {{"b", 1}, {"a", Json::array()}, {"c", Json::object()}};
  EXPECT_EQ(DumpJson(sorted, 2), "{\n  \"a\": [],\n  \"b\": 1,\n  \"c\": {}\n}");
  EXPECT_EQ(DumpJson(Json("<"), -1, false), "\"<\"");
}

}  // namespace
}  // namespace stavel::base
