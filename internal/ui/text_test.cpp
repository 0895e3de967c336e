/*
 * Checks the status texts and the routing-rule texts against literal inputs and expected strings,
 * so a changed wording, plural or version rule fails here. Times start from a fixed Unix second
 * instead of the clock, and button pages are compared with the functions that give them, so an
 * environment override of a page does not break a test.
 */
#include "internal/ui/text.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/ipc/ipc.h"

namespace stavel::ui {
namespace {

using namespace std::chrono_literals;

TEST(UIText, Newer) {
  struct row {
    const char *a, *b;
    bool want;
  };
  // Parts compare as numbers, so 0.10.0 is later than 0.9.9 although it sorts earlier as text.
  // Signs and leading zeros still parse, while a part too large for the integer type makes the
  // whole text no version, and the answer is false.
  const row rows[] = {
      {"0.4.4", "0.4.3", true},    {"v0.4.4", "0.4.3", true},
      {"0.4.4", "v0.4.3", true},   {"0.10.0", "0.9.9", true},
      {"v0.10.0", "v0.9.9", true}, {"0.9.9", "0.10.0", false},
      {"v0.4.3", "0.4.3", false},  {"0.4.3", "v0.4.3", false},
      {"0.5", "0.4.3", false},     {"0.4.4-beta", "0.4.3", false},
      {"0.4.4", "dev", false},     {"", "0.4.3", false},
      {"1.-0.0", "0.9.9", true},   {"+1.0.0", "0.9.9", true},
      {"-1.0.0", "0.9.9", false},  {"1.0.0.0", "0.9.9", false},
      {"007.0.0", "6.9.9", true},  {"99999999999999999999.0.0", "1.0.0", false},
      {"vv1.0.0", "0.9.9", false},
  };
  for (const auto& r : rows) EXPECT_EQ(newer(r.a, r.b), r.want) << r.a << " vs " << r.b;
}

TEST(UIText, FirstLines) {
  EXPECT_EQ(firstLines("- one\n- two\n- three\n- four\n- five", 3), "one\ntwo\nthree\n…");
  EXPECT_EQ(firstLines("\n  \n\t\n", 3), "");
  // A run of mixed bullets and blanks goes as a whole. The empty line is skipped without using up
  // one of the three, so no ellipsis follows.
  EXPECT_EQ(firstLines("  *-• mixed  \n\n•  bullet\nlast", 3), "mixed\nbullet\nlast");
  EXPECT_EQ(firstLines("a\nb\nc\n\n  \n", 3), "a\nb\nc")
      << "blank lines after the last taken one add no ellipsis";
  EXPECT_EQ(firstLines("- Обновления.\n- Исправлена загрузка.", 3),
            "Обновления.\nИсправлена загрузка.");
}

TEST(UIText, Plural) {
  struct row {
    int64_t n;
    const char* want;
  };
  // The last two digits decide before the last one: 11 and 111 take "дней", while 21 and 101 take
  // "день".
  const row rows[] = {{1, "день"},  {2, "дня"},    {4, "дня"},    {5, "дней"},
                      {11, "дней"}, {12, "дней"},  {14, "дней"},  {21, "день"},
                      {22, "дня"},  {111, "дней"}, {101, "день"}, {1000, "дней"}};
  for (const auto& r : rows) EXPECT_EQ(plural(r.n, "день", "дня", "дней"), r.want) << r.n;
}

TEST(UIText, DaysLeftRoundsUp) {
  const base::Time now = base::Time::FromUnix(1'800'000'000);
  // A started day counts in full, so 1 h gives 1 day, but exactly 96 h stays 4 and does not become
  // 5. An expiry equal to now has already passed.
  const base::Time in1h = now.Add(1h), in4d = now.Add(96h), past = now.Add(-1s), at = now;
  EXPECT_EQ(daysLeft(nullptr, now), "");
  EXPECT_EQ(daysLeft(&in1h, now), "Осталось 1 день");
  EXPECT_EQ(daysLeft(&in4d, now), "Осталось 4 дня");
  EXPECT_EQ(daysLeft(&past, now), "Срок истёк");
  EXPECT_EQ(daysLeft(&at, now), "Срок истёк");
}

TEST(UIText, ProblemButtons) {
  EXPECT_EQ(fixFor("network").Text, "Повторить");
  EXPECT_TRUE(fixFor("no_servers").Page.empty());
  EXPECT_EQ(fixFor("traffic_limit").Text, "Открыть кассу");
  EXPECT_EQ(fixFor("traffic_limit").Page, ShopURL());
  EXPECT_EQ(fixFor("device_limit").Page, AccountURL());
  EXPECT_TRUE(fixFor("Device_limit").Text.empty()) << "exact match";
  EXPECT_TRUE(fixFor("").Text.empty());
}

}  // namespace
}  // namespace stavel::ui

namespace stavel::ui {
namespace {

using V = std::vector<std::string>;

TEST(UIText, SplitValues) {
  EXPECT_EQ(splitValues("domain", "a.example, b.example;c.example  d.example"),
            (V{"a.example", "b.example", "c.example", "d.example"}));
  // A regexp line is kept whole, because a blank may belong to the expression.
  EXPECT_EQ(splitValues("domain", "regexp:^a b$\nx.example\n"), (V{"regexp:^a b$", "x.example"}));
  // Process values split at line ends only, since paths and names may hold blanks and commas.
  EXPECT_EQ(splitValues("process", "  C:\\Program Files\\Steam\\steam.exe \n\n steam, tor "),
            (V{"C:\\Program Files\\Steam\\steam.exe", "steam, tor"}));
  EXPECT_EQ(splitValues("ip", ",;,\n ; "), V{});
  EXPECT_EQ(splitValues("domain", ""), V{});
}

TEST(UIText, SummaryShowsThreeValuesWithoutThePrefix) {
  // Five values with three shown leave 5 - 3 = 2 for the tail.
  EXPECT_EQ(summary({"domain:a.example", "b.example", "c.example", "d.example", "e.example"}),
            "a.example, b.example, c.example, и ещё 2");
  EXPECT_EQ(summary({"steam"}), "steam");
  EXPECT_EQ(summary({}), "");
  EXPECT_EQ(kindIcon("ip"), "lan");
  EXPECT_EQ(kindIcon("Domain"), "");
  EXPECT_EQ(defaultNote(""), "");
  EXPECT_NE(valueHint("category").find("category-ru"), std::string::npos);
  EXPECT_TRUE(valueHint("domain").ends_with(" — как в " + std::string(ipc::kCoreName)));
}

}  // namespace
}  // namespace stavel::ui
