/*
 * Checks field tables in both directions on two record types, one held by the other in a list and
 * in an optional. The FieldsOf overloads stand in the records' own namespace, where the nested
 * reads and writes find them by argument type. The tests compare whole JSON texts, which also pins
 * the member order, and whole error texts, which pins the paths.
 */
#include "internal/base/record.h"

#include <gtest/gtest.h>

namespace stavel::base {

// Records of the test's own, with their tables beside them as a package
// declares its own.
struct Inner {
  std::string Name;
  int64_t N = 0;
  // Absent, false and true are three states; with Omit::Empty only the absent one is left out.
  std::optional<bool> Flag;
};
struct Outer {
  std::string Title;
  std::vector<Inner> Items;
  std::optional<Inner> Extra;
  std::vector<std::string> Tags;
  Time When;
  uint64_t Count = 0;
  float Share = 0;
};

// The pointer only selects the overload and may be null. The table is built on the first call and
// lives on, so the returned reference stays valid.
const Fields<Inner>& FieldsOf(const Inner*) {
  static const Fields<Inner> f = [] {
    // This name starts a path only when an Inner is read by itself; inside an Outer the path
    // handed down is used, as in "Outer.items[1].n".
    Fields<Inner> f("Inner");
    f.Add("name", &Inner::Name)
        .Add("n", &Inner::N, Omit::Empty)
        .Add("flag", &Inner::Flag, Omit::Empty);
    return f;
  }();
  return f;
}
const Fields<Outer>& FieldsOf(const Outer*) {
  static const Fields<Outer> f = [] {
    Fields<Outer> f("Outer");
    f.Add("title", &Outer::Title)
        .Add("items", &Outer::Items)
        .Add("extra", &Outer::Extra, Omit::Empty)
        .Add("tags", &Outer::Tags, Omit::Empty)
        .Add("when", &Outer::When, Omit::Empty)
        .Add("count", &Outer::Count)
        .Add("share", &Outer::Share, Omit::Empty);
    return f;
  }();
  return f;
}

namespace {

Result<Outer> readOuter(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return Unexpected(j.error());
  Outer o;
  // Read skips missing and null members, so o must start out with its default values.
  if (Error e = FieldsOf(&o).Read(*j, o)) return Unexpected(e);
  return o;
}

TEST(Fields, WritesInTableOrderWithTheOmitRules) {
  Outer o;
  // Only the members added without an omit rule remain, even though they are empty.
  EXPECT_EQ(DumpJson(FieldsOf(&o).Write(o)), R"({"title":"","items":[],"count":0})");
  o.Title = "<t>";
  // The first item's n of 0 is dropped, while the second's flag is kept because the optional holds
  // a value, though that value is false.
  o.Items = {Inner{"a", 0, std::nullopt}, Inner{"b", 7, false}};
  // An optional counts as empty by having no value, not by its contents, so this default Inner is
  // written as {"name":""}.
  o.Extra = Inner{};
  o.Tags = {"x"};
  o.When = Time::FromUnix(1798200000, 500000000);
  // The largest uint64_t, which would not survive a detour through a double or a signed integer.
  o.Count = 18446744073709551615u;
  // Widened directly to double this would print as 0.10000000149011612; going through the float's
  // shortest text gives 0.1.
  o.Share = 0.1f;
  EXPECT_EQ(DumpJson(FieldsOf(&o).Write(o)),
            R"({"title":"\u003ct\u003e","items":[{"name":"a"},{"name":"b","n":7,"flag":false}],)"
            R"("extra":{"name":""},"tags":["x"],"when":"2026-12-25T12:00:00.5Z",)"
            R"("count":18446744073709551615,"share":0.1})");
  // What is written reads back the same.
  auto back = readOuter(DumpJson(FieldsOf(&o).Write(o)));
  ASSERT_TRUE(back) << back.error().Text();
  // Outer has no equality operator, so the written forms are compared instead.
  EXPECT_EQ(DumpJson(FieldsOf(&o).Write(*back)), DumpJson(FieldsOf(&o).Write(o)));
}

TEST(Fields, ReadsNamesWithoutCaseIgnoresTheUnknownAndLeavesNullsAtZero) {
  // A null inside a list keeps its place as a zero element, so Items and Tags both end up with two
  // entries.
  auto o = readOuter(R"({"TITLE":"t","Items":[{"NAME":"a","n":3,"future":1},null],"extra":null,)"
                     R"("tags":["x",null],"when":null,"other":{"deep":[1]}})");
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->Title, "t");
  ASSERT_EQ(o->Items.size(), 2u);
  EXPECT_EQ(o->Items[0].Name, "a");
  EXPECT_EQ(o->Items[0].N, 3);
  EXPECT_EQ(o->Items[1].Name, "");
  EXPECT_FALSE(o->Extra);
  EXPECT_EQ(o->Tags, (std::vector<std::string>{"x", ""}));
  EXPECT_TRUE(o->When.IsZero());
  EXPECT_TRUE(readOuter("null"));
}

TEST(Fields, EveryErrorNamesTheWholePath) {
  struct tc {
    const char* text;
    const char* want;
  };
  // The message repeats the value only for numbers. 9223372036854775808 is one above INT64_MAX: it
  // parses as unsigned and fails the range check instead of wrapping to a negative n.
  for (const tc& c : std::vector<tc>{
           {"[1]", "json: cannot unmarshal array into Outer"},
           {R"({"title":5})",
            "json: cannot unmarshal number 5 into field Outer.title of type string"},
           {R"({"items":[{"name":"a"},{"n":"x"}]})",
            "json: cannot unmarshal string into field Outer.items[1].n of type int64"},
           {R"({"items":{}})",
            "json: cannot unmarshal object into field Outer.items of type array"},
           {R"({"extra":{"flag":1}})",
            "json: cannot unmarshal number 1 into field Outer.extra.flag of type bool"},
           {R"({"tags":["a",2]})",
            "json: cannot unmarshal number 2 into field Outer.tags[1] of type string"},
           {R"({"count":-1})",
            "json: cannot unmarshal number -1 into field Outer.count of type uint64"},
           {R"({"items":[{"n":9223372036854775808}]})",
            "json: cannot unmarshal number 9223372036854775808 into field Outer.items[0].n of type "
            "int64"},
       }) {
    auto o = readOuter(c.text);
    ASSERT_FALSE(o) << c.text;
    EXPECT_EQ(o.error().Text(), c.want) << c.text;
  }
  // The rest of the text comes from the time parser, so only the path in front of it is checked.
  auto bad = readOuter(R"({"when":"yesterday"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("field Outer.when: ")) << bad.error().Text();
}

}  // namespace
}  // namespace stavel::base
