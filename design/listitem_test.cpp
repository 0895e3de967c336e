/*
 * Draws list rows and top app bars in a test harness and checks the recorded operations: text
 * positions, weights and colours, filled rectangles, and input areas. Expected numbers are worked
 * out from the insets, gaps and minimum heights, with one pixel per dp. Tests of fades draw
 * several frames at chosen times against the same state object, since a fade needs an earlier
 * frame to start from.
 */
#include "design/listitem.h"

#include "design/topbar.h"
#include "design/widgets_test.h"

namespace stavel::design {
namespace {

using namespace testing;

TEST(ListItem, HeightsAndAlignment) {
  struct tc {
    const char* name;
    std::function<void(ListItemStyle&)> setup;
    int lines, minH;
  };
  // An overline without a supporting line counts as one line for the minimum height, yet it is
  // still drawn, so that row grows past 56.
  const tc cases[] = {
      {"headline", [](ListItemStyle&) {}, 1, 56},
      {"overline only", [](ListItemStyle& s) { s.Overline = "Сервер"; }, 1, 56},
      {"two lines", [](ListItemStyle& s) { s.Supporting = "Подключено"; }, 2, 72},
      {"three lines",
       [](ListItemStyle& s) {
         s.Overline = "Сервер";
         s.Supporting = "Подключено";
       },
       3, 88},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    gui::Dimensions d;
    h.frame(0s, [&](Ctx& g) {
      ListItemStyle s = ListItem(*h.th, "Нидерланды");
      // setup runs before lines() and Layout because both read the fields it fills in.
      c.setup(s);
      EXPECT_EQ(s.lines(), c.lines);
      d = s.Layout(g);
    });
    EXPECT_EQ(d.Size.X, 800);
    Walked w = h.ops();
    auto head = w.text("Нидерланды");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->weight, 500);
    EXPECT_EQ(head->at.X, 16);
    if (c.lines == 1 && std::string(c.name) == "headline") {
      EXPECT_EQ(d.Size.Y, 56);  // the type scale fits the minimum exactly
    } else {
      // For example, a two-line row is its text height plus 12 above and 12 below, and that sum
      // already exceeds the minimum of 72.
      EXPECT_GT(d.Size.Y, c.minH);  // text plus the 24 dp of inset is taller
    }
    // The tinted square: 40 dp, 12 dp corners; the 40 dp make even a
    // one-line item 64 tall.
    h.frame(1s, [&](Ctx& g) {
      ListItemStyle s = ListItem(*h.th, "Нидерланды");
      s.LeadingIcon = "public";
      c.setup(s);
      d = s.Layout(g);
    });
    w = h.ops();
    // The inset, the square and the gap after it put the text at 72.
    EXPECT_EQ(w.text("Нидерланды")->at.X, 16 + 40 + 16);
    EXPECT_GE(d.Size.Y, 64);
    bool square = false;
    for (const PlacedFill& f : w.fills) {
      // Colour and width together single out the square among the other fills.
      if (f.c == gc(h.th->Colors.SurfaceContainerHigh) && f.r.Dx() == 40) {
        square = true;
        EXPECT_EQ(f.radius, 12);
        EXPECT_EQ(f.r.Min.X, 16);
        if (c.lines == 3) {
          // Three-line rows align their parts to the top, so the square begins at the 12 dp inset
          // instead of the middle.
          EXPECT_EQ(f.r.Min.Y, 12);
        } else {
          // One pixel of slack allows for integer halving when the row and the flex both centre.
          EXPECT_NEAR(f.r.Min.Y, (d.Size.Y - 40) / 2, 1);
        }
      }
    }
    EXPECT_TRUE(square);
    if (c.lines == 3) {
      // The overline is drawn in capitals, so it has to be looked up that way.
      EXPECT_EQ(w.text("СЕРВЕР")->at.Y, 12);
    }
  }
}

TEST(ListItem, SelectedDividerAndTrailing) {
  Harness h;
  gui::Dimensions d;
  const tokens::Colors& c = h.th->Colors;
  h.frame(0s, [&](Ctx& g) {
    ListItemStyle s = ListItem(*h.th, "Нидерланды");
    s.Overline = "Сервер";
    s.Supporting = "32 мс";
    s.Selected = true;
    s.Divider = true;
    s.TrailingIcon = "chevron_right";
    // At 100 tall this widget outgrows the three text lines and sets the row height. It stays
    // beside the text, because 768 - 30 - 16 - 36 leaves 686 dp.
    s.Trailing = [](Ctx&) { return gui::Dimensions{{30, 100}, 0}; };  // a tall one
    d = s.Layout(g);
  });
  EXPECT_EQ(d.Size.Y, 100 + 24);
  Walked w = h.ops();
  // Selection recolours the headline only; the overline and the supporting line keep their muted
  // colour.
  EXPECT_EQ(w.text("Нидерланды")->c, gc(c.OnSecondaryContainer));
  EXPECT_EQ(w.text("СЕРВЕР")->c, gc(c.OnSurfaceVariant));
  EXPECT_EQ(w.text("32 мс")->c, gc(c.OnSurfaceVariant));
  bool bg = false, divider = false;
  for (const PlacedFill& f : w.fills) {
    if (f.r == gui::Rect{{0, 0}, {800, 124}} && f.c == gc(c.SecondaryContainer)) {
      bg = true;
      EXPECT_EQ(f.radius, 12);
    }
    // The divider takes the last pixel row inside the item, 123 to 124, and adds nothing to its
    // height.
    if (f.r == gui::Rect{{0, 123}, {800, 124}}) divider = f.c == gc(c.OutlineVariant);
  }
  EXPECT_TRUE(bg);
  EXPECT_TRUE(divider);
  // The trailing symbol comes last, flush with the end inset.
  auto sym = w.text("chevron_right");
  // Compares centres: the 20 dp icon box ends at 784, so its middle is at 774, whatever the width
  // of the glyph itself.
  EXPECT_NEAR(sym->at.X + sym->size.X / 2.0f, 800 - 16 - 10, 1);
}

// In a narrow row the trailing content moves under the text, to the end,
// and the headline keeps the whole width; in a wide row it stays beside.
TEST(ListItem, TrailingWrapsBelowTheTextWhenNarrow) {
  for (int width : {300, 800}) {
    SCOPED_TRACE(width);
    Harness h;
    h.size = {width, 600};
    gui::Dimensions d;
    h.frame(0s, [&](Ctx& g) {
      ListItemStyle s = ListItem(*h.th, "example.com");
      s.LeadingIcon = "language";
      s.Trailing = [](Ctx& g) {
        // A colour used nowhere else makes the trailing block easy to find among the fills.
        fill({120, 32}, tokens::Color{1, 2, 3, 255}, tokens::Round(0), g);
        return gui::Dimensions{{120, 32}, 0};
      };
      d = s.Layout(g);
    });
    Walked w = h.ops();
    auto head = w.text("example.com");
    ASSERT_TRUE(head);
    const PlacedFill* tr = nullptr;
    for (const PlacedFill& f : w.fills)
      if (f.c == gui::Color{1, 2, 3, 255}) tr = &f;
    ASSERT_NE(tr, nullptr);
    EXPECT_EQ(tr->r.Max.X, width - 16);  // flush with the end inset either way
    // 300 - 32 - 56 - 16 - 120 leaves 76 dp for the text: below it.
    const bool below = width == 300;
    // One comparison covers both layouts: the block starts at or under the headline's bottom edge
    // exactly when the row is narrow.
    EXPECT_EQ(tr->r.Min.Y >= head->at.Y + head->size.Y, below);
    if (below) {
      // The narrow row stacks the 40 dp square, a 4 dp gap, the 32 dp block and 24 dp of insets,
      // 100 in total.
      EXPECT_GT(d.Size.Y, 56 + 32);
    }
  }
}

// A headline that would be cut gives way to the first shorter form that
// fits, and the last form is cut only when nothing fits.
TEST(ListItem, ShorterHeadlinesWhereTheFullOneWouldBeCut) {
  struct tc {
    int width;
    std::string want;
  };
  const std::string full = "example.com, example.org, example.net, и ещё 1";
  const std::vector<std::string> shorter = {"example.com, example.org, и ещё 2",
                                            "example.com, и ещё 3"};
  // After 32 dp of insets and 56 dp for the icon and its gap, the headline gets 712, 342, 212 and
  // 62 dp. The empty string marks the width at which no form fits.
  for (const tc& c : {tc{800, full}, tc{430, shorter[0]}, tc{300, shorter[1]}, tc{150, ""}}) {
    SCOPED_TRACE(c.width);
    Harness h;
    h.size = {c.width, 200};
    h.frame(0s, [&](Ctx& g) {
      ListItemStyle s = ListItem(*h.th, full);
      s.Shorter = shorter;
      s.LeadingIcon = "language";
      s.Layout(g);
    });
    Walked w = h.ops();
    if (!c.want.empty()) {
      ASSERT_TRUE(w.text(c.want)) << "drawn: " << w.texts.size();
      // The text must end before the end inset, which shows that it was chosen by its real width.
      EXPECT_LE(w.text(c.want)->at.X + w.text(c.want)->size.X, c.width - 16);
    } else {
      EXPECT_TRUE(w.text(shorter[1])) << "the shortest form, cut with an ellipsis";
    }
    // The forms that were tried and rejected must leave no trace, since measuring them records
    // text that is never added to the frame.
    for (const std::string& other : {full, shorter[0], shorter[1]})
      if (other != c.want && !(c.want.empty() && other == shorter[1])) {
        EXPECT_FALSE(w.text(other)) << other;
      }
  }
}

TEST(ListItem, ClickableWithStateLayer) {
  Harness h;
  // Kept outside draw so that hover and click state carry over from frame to frame.
  Clickable click;
  auto draw = [&](Duration t) {
    return h.frame(t, [&](Ctx& g) {
      ListItemStyle s = ListItem(*h.th, "Авто-подключение");
      s.Clickable = &click;
      s.Selected = true;
      s.Layout(g);
    });
  };
  gui::Frame f = draw(0s);
  const gui::AreaInfo* a = Harness::area(f, static_cast<gui::Clickable*>(&click));
  ASSERT_NE(a, nullptr);
  // The input area covers the whole row, including its insets.
  EXPECT_EQ(a->Bounds, (gui::Rect{{0, 0}, {800, 56}}));
  EXPECT_EQ(a->Class, gui::Semantic::Button);
  EXPECT_EQ(a->Selected, std::optional<bool>(true));
  h.r.PointerMove({100, 20});
  // This frame notices the pointer and starts the fade; the next one, 70 ms later, reads its end
  // value.
  draw(1s);
  draw(1s + 70ms);
  EXPECT_FLOAT_EQ(click.layer.cur, 0.08f);
  h.click({100, 20});
  // Clicked is asked outside a frame, so the context is built by hand with only the input source.
  Ctx c{.Src = {&h.r, true}};
  EXPECT_TRUE(click.Clicked(c));

  // Without a Clickable there is no input area at all.
  f = h.frame(2s, [&](Ctx& g) { ListItem(*h.th, "Просто строка").Layout(g); });
  EXPECT_TRUE(f.Areas.empty());
}

TEST(TopAppBar, GutterHeightsAndScrollFade) {
  struct tc {
    int width, gutter;
  };
  // Three window widths with three different gutters; the height stays 72 throughout.
  for (const tc& c : {tc{1280, 40}, tc{599, 16}, tc{700, 24}}) {
    Harness h;
    h.size = {c.width, 400};
    AppBarState st;
    gui::Dimensions d;
    h.frame(0s, [&](Ctx& g) { d = TopAppBar(*h.th, st, "Главная").Layout(g); });
    EXPECT_EQ(d.Size, (gui::Point{c.width, 72}));
    auto title = h.ops().text("Главная");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->at.X, c.gutter);
    // The title is centred in a 56 dp row that begins 8 dp from the top.
    EXPECT_EQ(title->at.Y, 8 + (56 - title->size.Y) / 2);
  }

  Harness h;
  // A single state serves the frames below, so the change of Scrolled fades instead of jumping.
  AppBarState st;
  const tokens::Colors& c = h.th->Colors;
  gui::Point navAt;
  auto bar = [&](bool scrolled, bool large) {
    TopAppBarStyle s = TopAppBar(*h.th, st, "Правила");
    s.Subtitle = "12 правил";
    s.Scrolled = scrolled;
    s.Large = large;
    s.Navigation = [&](Ctx&) { return gui::Dimensions{{40, 40}, 0}; };
    s.Actions = {[](Ctx&) { return gui::Dimensions{{40, 40}, 0}; }};
    return s;
  };
  auto background = [&]() {
    for (const PlacedFill& f : h.ops().fills) {
      // The bar's background is recognised as a fill from the origin across the full 800 px.
      if (f.r.Min == gui::Point{0, 0} && f.r.Dx() == 800) return f.c;
    }
    return gui::Color{};
  };
  auto hairline = [&](int y) {
    for (const PlacedFill& f : h.ops().fills) {
      // y is the bottom edge of the bar, so hairline(72) looks for a fill from 71 to 72.
      if (f.r == gui::Rect{{0, y - 1}, {800, y}}) return f.c;
    }
    return gui::Color{};
  };
  gui::Dimensions d;
  h.frame(0s, [&](Ctx& g) { d = bar(false, false).Layout(g); });
  EXPECT_EQ(d.Size.Y, 72);
  EXPECT_EQ(background(), gc(c.Surface));
  EXPECT_EQ(hairline(72).A, 0);
  EXPECT_TRUE(h.ops().text("12 правил"));
  // The first scrolled frame only starts the fade. Halfway through, at 75 ms, the line is partly
  // transparent and another frame is requested; at 150 ms the colours are final and the requests
  // stop.
  h.frame(1s, [&](Ctx& g) { bar(true, false).Layout(g); });
  gui::Frame f = h.frame(1s + 75ms, [&](Ctx& g) { bar(true, false).Layout(g); });
  EXPECT_TRUE(f.Redraw);
  EXPECT_GT(hairline(72).A, 0);
  EXPECT_LT(hairline(72).A, 255);
  f = h.frame(1s + 150ms, [&](Ctx& g) { bar(true, false).Layout(g); });
  EXPECT_FALSE(f.Redraw);
  EXPECT_EQ(background(), gc(c.SurfaceContainer));
  EXPECT_EQ(hairline(72), gc(c.OutlineVariant));

  // The large form: the row, 12 dp, the big title and its subtitle.
  h.frame(2s, [&](Ctx& g) { d = bar(true, true).Layout(g); });
  Walked w = h.ops();
  auto title = w.text("Правила"), sub = w.text("12 правил");
  ASSERT_TRUE(title);
  ASSERT_TRUE(sub);
  EXPECT_EQ(title->at.Y, 16 + 56 + 12);
  EXPECT_EQ(sub->at.Y, title->at.Y + title->size.Y + 4);
  // From the top: 16 of padding, the 56 row, 12, the title, 4, the subtitle, and 20 at the bottom.
  EXPECT_EQ(d.Size.Y, 16 + 56 + 12 + title->size.Y + 4 + sub->size.Y + 20);
  // 28 * 1.22 is 34.16, which rounds to a line height of 34.
  EXPECT_EQ(title->size.Y, static_cast<int>(std::lround(28 * 1.22f)));  // HeadlineMd
  (void)navAt;
}

}  // namespace
}  // namespace stavel::design
