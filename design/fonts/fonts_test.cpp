/*
 * Checks the shared collection against the table and through a real text shaper, then drives build
 * with fake readers to see its failure messages. The fake fatal callback records the message and
 * returns, which lets the tests look at what build does after a failure.
 */
#include "design/fonts/fonts.h"

#include <gtest/gtest.h>

namespace stavel::fonts {
namespace {

TEST(Fonts, CollectionRegistersOurNames) {
  const auto& faces = Collection();
  ASSERT_EQ(faces.size(), 13u);
  EXPECT_EQ(&faces, &Collection());  // built once
  for (size_t i = 0; i < faces.size(); ++i) {
    EXPECT_EQ(faces[i].Name, Table[i].File);
    EXPECT_EQ(faces[i].Typeface, Table[i].Typeface);
    EXPECT_EQ(faces[i].Weight, Table[i].Weight);
    // A size floor catches an empty or truncated file that still carries the right name.
    EXPECT_GT(faces[i].Data.size(), 10000u);
  }
  // Rows 4 and 12 are the first Sans face and the last row, so a reordered table shows up here.
  EXPECT_EQ(faces[4].Typeface, "Orvane Sans");
  EXPECT_EQ(faces[12].Typeface, "Orvane Symbols Filled");

  auto s = gui::Shaper::New(faces);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  for (const Row& r : Table) {
    EXPECT_TRUE((*s)->Registered({std::string(r.Typeface), r.Weight})) << r.File;
  }
  // A ligature name becomes one symbol glyph about as wide as it is tall.
  gui::TextParams p;
  p.F = {std::string(Symbols), 400};
  p.SizeSp = 24;
  p.LineHeightSp = 24;
  p.Text = "check_circle";
  auto t = (*s)->Shape(p, {1, 1}, {{0, 0}, {1000, 100}});
  EXPECT_EQ(t->Size().X, 24);
}

TEST(Fonts, UnreadableFontEndsTheProgram) {
  auto missing = [](std::string_view) -> base::Result<std::span<const uint8_t>> {
    return base::Unexpected(base::Error::New("open files/x.ttf: file does not exist"));
  };
  std::string msg;
  auto out = detail::build({{"x.ttf", Sans, 400}}, missing, [&](const std::string& m) { msg = m; });
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(msg, "fonts: x.ttf: open files/x.ttf: file does not exist");

  // Static storage keeps the bytes alive for the span that the reader returns.
  static const uint8_t junk[64] = {1, 2, 3};
  auto bad = [](std::string_view) -> base::Result<std::span<const uint8_t>> {
    return std::span<const uint8_t>(junk);
  };
  detail::build({{"junk.ttf", Sans, 400}}, bad, [&](const std::string& m) { msg = m; });
  // rfind from position 0 is a prefix test: the reason in brackets depends on how FreeType was
  // built.
  EXPECT_EQ(msg.rfind("fonts: junk.ttf: not an OpenType font", 0), 0u) << msg;

  EXPECT_FALSE(detail::readEmbedded("files/nope.ttf").has_value());
  EXPECT_TRUE(detail::readEmbedded("files/onest-400.ttf").has_value());
}

}  // namespace
}  // namespace stavel::fonts
