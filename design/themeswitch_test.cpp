/*
 * Checks the wrapping row layout and the theme switcher by drawing frames through a Harness and
 * reading back sizes, hit areas, draw operations and pixels. The switcher fixture keeps the theme
 * and the widget state across frames, while the style object is built anew in each one. A click
 * shows its effect only in a later draw, so the tests click, draw at a later time and then look at
 * the recorded changes and the animated radii.
 */
#include "design/themeswitch.h"

#include "design/flow.h"
#include "design/widgets_a_test.h"

namespace stavel::design {
namespace {

using namespace testing;
using gui::Point;

TEST(DesignFlow, WrapsAndCentresRows) {
  Harness h;
  auto items = [](std::vector<Point> sizes) {
    return [sizes](int i, gui::Context&) { return gui::Dimensions{sizes[size_t(i)], 0}; };
  };
  // 210 is exactly 100 + 10 + 100, so both items share one row. One pixel less and the second
  // wraps, giving two rows of 50 with the gap of 5 between them.
  struct row {
    int width;
    Point want;
  } rows[] = {{210, {210, 50}}, {209, {100, 50 + 5 + 50}}};
  for (const row& r : rows) {
    h.size = {r.width, 300};
    gui::Dimensions d;
    h.fn = [&](gui::Context& g) { d = Flow{10, 5}.Layout(g, 2, items({{100, 50}, {100, 50}})); };
    h.draw();
    EXPECT_EQ(d.Size, r.want) << r.width;
  }

  // With no items there are no gaps either, and the callback must not run, as it would index an
  // empty vector.
  h.size = {400, 300};
  gui::Dimensions d;
  h.fn = [&](gui::Context& g) { d = Flow{10, 5}.Layout(g, 0, items({})); };
  h.draw();
  EXPECT_EQ(d.Size, (Point{0, 0}));

  // Different heights centre in their row; a too-wide item stands alone.
  std::vector<Point> got;
  // Row one is 50 + 10 + 60 wide and 40 high, so the item of height 20 starts at x 60 and y (40 -
  // 20) / 2 = 10. The item of width 500 exceeds 400 and starts the next row at 40 + 5 = 45, which
  // makes the whole 45 + 10 = 55 high.
  h.fn = [&](gui::Context& g) {
    d = Flow{10, 5}.Layout(g, 3, [&](int i, gui::Context& c) {
      const Point s = i == 0 ? Point{50, 40} : i == 1 ? Point{60, 20} : Point{500, 10};
      EXPECT_EQ(c.Cs.Min, (Point{0, 0}));
      fill(s, tokens::Color{1, 2, 3, 255}, tokens::Round(0), c);
      return gui::Dimensions{s, 0};
    });
  };
  auto fills = only<gui::op::Fill>(h.draw());
  ASSERT_EQ(fills.size(), 3u);
  EXPECT_EQ(rectOf(fills[0]).Min, (Point{0, 0}));
  EXPECT_EQ(rectOf(fills[1]).Min, (Point{60, 10}));
  EXPECT_EQ(rectOf(fills[2]).Min, (Point{0, 45}));
  EXPECT_EQ(d.Size, (Point{500, 55}));
}

struct switcher : ::testing::Test {
  std::unique_ptr<Theme> th = NewTheme(theme::State{"dynamic", "citrus"});
  ThemeSwitcherState st;
  Harness h;
  std::vector<theme::State> changes;
  bool compact = false;
  void SetUp() override {
    h.fn = [this](gui::Context& g) {
      th->Frame(g);
      // The style is rebuilt in every frame, so a test can set compact after SetUp and still have
      // it count.
      ThemeSwitcherStyle s = ThemeSwitcher(*th, st);
      s.Compact = compact;
      s.OnChange = [this](const theme::State& n) { changes.push_back(n); };
      s.Layout(g);
    };
  }
};

TEST_F(switcher, ModeClickChangesTheThemeOnce) {
  gui::Frame f = h.frameAt(1s);
  const gui::AreaInfo* dark = areaOf(f, &st.mode.Of("dark"));
  const gui::AreaInfo* dyn = areaOf(f, &st.mode.Of("dynamic"));
  ASSERT_NE(dark, nullptr);
  ASSERT_NE(dyn, nullptr);
  EXPECT_EQ(dyn->Selected, std::optional<bool>(true));
  EXPECT_EQ(dark->Bounds.Dy(), 40);  // the regular size
  // Full width: three equal segments across 400 px.
  EXPECT_EQ(dark->Bounds.Dx(), (400 - 12) / 3);

  // The points are kept because f, where both areas were found, is replaced by the next frame.
  const gui::PointF darkAt = centre(*dark), dynAt = centre(*dyn);
  h.click(dynAt);  // already selected: nothing
  f = h.frameAt(2s);
  EXPECT_TRUE(changes.empty());

  h.click(darkAt);
  bool redraw = false;
  h.now = at(3s);
  h.draw(&redraw);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], (theme::State{"dark", "citrus"}));
  EXPECT_EQ(th->State, changes[0]);
  EXPECT_TRUE(th->Colors.Dark);
  EXPECT_TRUE(redraw);
  // A further frame without a new click must not report the same change again.
  h.now = at(4s);
  h.draw();
  EXPECT_EQ(changes.size(), 1u);

  // An outside change shows at once.
  th->State = {"light", "pond"};
  h.draw();
  EXPECT_EQ(st.mode.Value, "light");
  EXPECT_EQ(st.seed.Value, "pond");
}

TEST_F(switcher, SwatchesMorphAndRing) {
  gui::Frame f = h.frameAt(1s);
  const gui::AreaInfo* citrus = areaOf(f, &st.seed.Of("citrus"));
  const gui::AreaInfo* pond = areaOf(f, &st.seed.Of("pond"));
  ASSERT_NE(citrus, nullptr);
  ASSERT_NE(pond, nullptr);
  EXPECT_EQ(pond->Label, "Pond");
  EXPECT_EQ(pond->Bounds.Dx(), 44);
  EXPECT_FLOAT_EQ(st.round.get("citrus").cur, 20);
  EXPECT_FLOAT_EQ(st.tight.get("citrus").cur, 4);
  EXPECT_FLOAT_EQ(st.round.get("pond").cur, 22);  // a circle

  // The current seed changes nothing.
  const gui::PointF pondAt = centre(*pond);
  h.click(centre(*citrus));
  f = h.frameAt(2s);
  EXPECT_TRUE(changes.empty());

  // Another one morphs over 220 ms: the new one into the beak, the old one
  // back into a circle; the rings follow the selection.
  h.click(pondAt);
  h.frameAt(3s);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], (theme::State{"dynamic", "pond"}));
  h.frameAt(3s + 110ms);
  // The tight corner goes from 22, half of the 44 px swatch, to 4; halfway in time it must lie
  // strictly between the two.
  const float mid = st.tight.get("pond").cur;
  EXPECT_LT(mid, 22);
  EXPECT_GT(mid, 4);
  f = h.frameAt(3s + 220ms);
  EXPECT_FLOAT_EQ(st.round.get("pond").cur, 20);
  EXPECT_FLOAT_EQ(st.tight.get("pond").cur, 4);
  EXPECT_FLOAT_EQ(st.round.get("citrus").cur, 22);
  EXPECT_FLOAT_EQ(st.tight.get("citrus").cur, 22);
  EXPECT_FALSE(f.Redraw);
  const gui::Rect b = areaOf(f, &st.seed.Of("pond"))->Bounds;
  const gui::Rect old = areaOf(f, &st.seed.Of("citrus"))->Bounds;
  const int cy = (b.Min.Y + b.Max.Y) / 2;
  EXPECT_EQ(f.Img.At(b.Min.X - 1, cy), gc(th->Colors.Surface));  // the band of page colour
  EXPECT_EQ(f.Img.At(b.Min.X - 3, cy), gc(th->Colors.Primary));  // then the ring
  int white = 0;                                                 // the check mark
  for (int y = b.Min.Y; y < b.Max.Y; ++y)
    for (int x = b.Min.X; x < b.Max.X; ++x) {
      const gui::Color p = f.Img.At(x, y);
      white += p.R > 200 && p.G > 200 && p.B > 200;
    }
  EXPECT_GT(white, 30);
  // This pixel near the bottom left corner is filled with a radius of 4 but would lie outside a
  // circle of radius 22.
  EXPECT_EQ(f.Img.At(b.Min.X + 2, b.Max.Y - 2), gc(theme::Seed("pond").Swatch()));  // beak
  EXPECT_NE(f.Img.At(old.Min.X - 3, (old.Min.Y + old.Max.Y) / 2), gc(th->Colors.Primary));
}

TEST_F(switcher, CompactSizes) {
  compact = true;
  th->Lang = "ru";
  gui::Frame f = h.frameAt(1s);
  const gui::AreaInfo* dark = areaOf(f, &st.mode.Of("dark"));
  ASSERT_NE(dark, nullptr);
  EXPECT_EQ(dark->Bounds.Dy(), 32);
  EXPECT_EQ(dark->Label, "Тёмная");  // symbols only: the label describes
  EXPECT_EQ(areaOf(f, &st.seed.Of("citrus"))->Bounds.Dx(), 32);
  // The round corners shrink to half of the 32 px swatch, while the tight one stays at 4 as in the
  // regular size.
  EXPECT_FLOAT_EQ(st.round.get("citrus").cur, 16);
  EXPECT_FLOAT_EQ(st.tight.get("citrus").cur, 4);
  auto ds = h.draw();
  auto tx = only<gui::op::Text>(ds);
  std::vector<std::string> names = texts(ds);
  // The three mode symbols come first, then a single check mark, as only the selected swatch has
  // one.
  EXPECT_EQ(names, (std::vector<std::string>{"light_mode", "dark_mode", "contrast", "check"}));
  EXPECT_EQ(tx.back().as<gui::op::Text>()->Layout->Size().X, 16);
  // 12 dp between the choice and the swatches, 8 dp between swatches.
  const gui::Rect e = areaOf(f, &st.seed.Of("egret"))->Bounds;
  const gui::Rect c = areaOf(f, &st.seed.Of("citrus"))->Bounds;
  EXPECT_EQ(e.Min.Y, 38 + 12);
  EXPECT_EQ(c.Min.X - e.Max.X, 8);
}

}  // namespace
}  // namespace stavel::design
