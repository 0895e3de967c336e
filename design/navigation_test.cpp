/*
 * Draws the bar and the rail in the test harness and compares cell bounds, fills, labels and fades
 * with positions worked out from the layout constants, at one pixel per dp. A single Enum per test
 * is carried through the frames, because clicks, hover and fades change it. Fades follow one
 * pattern: a frame at a whole second starts the change, and later frames read it partway or at its
 * end.
 */
#include "design/navigation.h"

#include "design/widgets_test.h"

namespace stavel::design {
namespace {

using namespace testing;

const std::vector<NavItem> three{{"home", "Главная", "home"},
                                 {"rules", "Правила", "alt_route"},
                                 {"settings", "Настройки", "settings"}};

bool hasFill(const Walked& w, gui::Rect r, gui::Color c) {
  for (const PlacedFill& f : w.fills) {
    // Rectangle and colour must both match exactly, alpha included.
    if (f.r == r && f.c == c) return true;
  }
  return false;
}

// The alpha of the indicator pill filled at r, 0 when there is none.
int pillAlpha(const Walked& w, gui::Rect r, tokens::Color base) {
  for (const PlacedFill& f : w.fills) {
    // Alpha is left out of the comparison because it is the answer. A fully transparent pill and a
    // missing one both read as 0.
    if (f.r == r && f.c.R == base.R && f.c.G == base.G && f.c.B == base.B) return f.c.A;
  }
  return 0;
}

TEST(NavigationBar, CellsAndIndicators) {
  Harness h;
  h.size = {360, 200};
  Enum e;
  e.Value = "home";
  gui::Dimensions d;
  gui::Frame f = h.frame(0s, [&](Ctx& c) { d = NavigationBar(*h.th, e, three).Layout(c); });
  // The height is 8 above the cells, 64 for them and 12 below.
  EXPECT_EQ(d.Size, (gui::Point{360, 84}));
  // Cells are (360 - 16 - 8) / 3 = 112 wide, so they start 116 apart.
  const int xs[] = {8, 124, 240};
  for (int i = 0; i < 3; ++i) {
    const gui::AreaInfo* a = Harness::area(f, &e.Of(three[i].Value));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Bounds, (gui::Rect{{xs[i], 8}, {xs[i] + 112, 72}}));
    EXPECT_EQ(a->Class, gui::Semantic::RadioButton);
    EXPECT_EQ(a->Selected, std::optional<bool>(i == 0));
  }
  const Walked w = h.ops();
  const tokens::Colors& c = h.th->Colors;
  EXPECT_TRUE(hasFill(w, {{0, 0}, {360, 84}}, gc(c.SurfaceContainer)));
  EXPECT_TRUE(hasFill(w, {{0, 0}, {360, 1}}, gc(c.OutlineVariant)));
  // The first frame shows the selected indicator at once.
  EXPECT_EQ(pillAlpha(w, {{36, 12}, {92, 44}}, c.SecondaryContainer), 255);
  // The second pill is centred in its cell: 124 + (112 - 56) / 2 = 152, and 4 below the cell's top
  // at 8.
  EXPECT_EQ(pillAlpha(w, {{152, 12}, {208, 44}}, c.SecondaryContainer), 0);
  auto label = w.text("Главная");
  ASSERT_TRUE(label);
  // The bar's 8 dp margin plus 40 inside the cell.
  EXPECT_EQ(label->at.Y, 48);
  EXPECT_EQ(label->weight, 600);
  EXPECT_EQ(label->c, gc(c.OnSecondaryContainer));
  // The selected destination uses the filled symbol font, the others the outlined one.
  EXPECT_EQ(w.text("home")->family, "Orvane Symbols Filled");
  EXPECT_EQ(w.text("Правила")->weight, 500);
  EXPECT_EQ(w.text("Правила")->c, gc(c.OnSurfaceVariant));
  EXPECT_EQ(w.text("alt_route")->family, "Orvane Symbols");

  // A click selects at once; only the indicators fade, over 200 ms.
  h.click({150, 40});
  h.frame(1s, [&](Ctx& c) { NavigationBar(*h.th, e, three).Layout(c); });
  EXPECT_EQ(e.Value, "rules");
  Walked w2 = h.ops();
  EXPECT_EQ(w2.text("alt_route")->family, "Orvane Symbols Filled");
  EXPECT_EQ(w2.text("Правила")->weight, 600);
  // This frame handles the click and starts the fades, so both pills still show their old alpha.
  EXPECT_EQ(pillAlpha(w2, {{152, 12}, {208, 44}}, c.SecondaryContainer), 0);
  EXPECT_EQ(pillAlpha(w2, {{36, 12}, {92, 44}}, c.SecondaryContainer), 255);
  f = h.frame(1s + 100ms, [&](Ctx& c) { NavigationBar(*h.th, e, three).Layout(c); });
  EXPECT_TRUE(f.Redraw);
  // Halfway through the 200 ms the value lies strictly between its ends.
  EXPECT_GT(e.t.get("rules").cur, 0);
  EXPECT_LT(e.t.get("rules").cur, 1);
  f = h.frame(1s + 200ms, [&](Ctx& c) { NavigationBar(*h.th, e, three).Layout(c); });
  EXPECT_EQ(pillAlpha(h.ops(), {{152, 12}, {208, 44}}, c.SecondaryContainer), 255);
  EXPECT_EQ(pillAlpha(h.ops(), {{36, 12}, {92, 44}}, c.SecondaryContainer), 0);
}

TEST(NavigationBar, EmptyAndTooNarrow) {
  Harness h;
  Enum e;
  // Starts at a nonzero size, so the zero below must come from Layout.
  gui::Dimensions d{{1, 1}, 0};
  h.frame(0s, [&](Ctx& c) { d = NavigationBar(*h.th, e, {}).Layout(c); });
  EXPECT_EQ(d.Size, (gui::Point{0, 0}));
  EXPECT_TRUE(h.ops().fills.empty());

  // Cells of negative width still place their indicator at (w - 56) / 2.
  h.size = {20, 200};
  e.Value = "home";
  h.frame(1s, [&](Ctx& c) { NavigationBar(*h.th, e, three).Layout(c); });
  // Integer division truncates -4 / 3 to -1. The first pill then starts at 8 + (-57 / 2) = -20,
  // partly outside the window.
  const int cell = (20 - 16 - 8) / 3;  // -1
  EXPECT_EQ(pillAlpha(h.ops(), {{8 + (cell - 56) / 2, 12}, {8 + (cell - 56) / 2 + 56, 44}},
                      h.th->Colors.SecondaryContainer),
            255);
}

// A header or footer that takes all the room it is given.
gui::Widget greedy(gui::Point* got) {
  // Writes the offered maximum to got, which has to stay valid until the frame is drawn.
  return [got](Ctx& c) {
    *got = c.Cs.Max;
    return gui::Dimensions{{std::min(c.Cs.Max.X, 50), 30}, 0};
  };
}

TEST(NavigationRail, NarrowAndExpanded) {
  Harness h;
  h.size = {800, 600};
  Enum e;
  e.Value = "rules";
  const tokens::Colors& c = h.th->Colors;
  gui::Point head, foot;
  // Builds a fresh style for a frame while the state and the two recorded sizes stay outside it.
  auto rail = [&](bool expanded) {
    NavigationRailStyle s = NavigationRail(*h.th, e, three);
    s.Expanded = expanded;
    s.Header = greedy(&head);
    s.Footer = greedy(&foot);
    return s;
  };

  gui::Dimensions d;
  gui::Frame f = h.frame(0s, [&](Ctx& g) { d = rail(false).Layout(g); });
  EXPECT_EQ(d.Size, (gui::Point{80, 600}));
  EXPECT_EQ(head.X, 80);
  EXPECT_EQ(foot.X, 80);
  Walked w = h.ops();
  EXPECT_TRUE(hasFill(w, {{0, 0}, {80, 600}}, gc(c.SurfaceContainerLow)));
  EXPECT_TRUE(hasFill(w, {{79, 0}, {80, 600}}, gc(c.OutlineVariant)));
  // Header at 16, items 64 tall 8 apart below it, footer 16 above the bottom.
  const int y0 = 16 + 30 + 16;
  for (int i = 0; i < 3; ++i) {
    const gui::AreaInfo* a = Harness::area(f, &e.Of(three[i].Value));
    ASSERT_NE(a, nullptr);
    // Items start at 62 and repeat every 72 px, 64 for the item and 8 for the gap.
    EXPECT_EQ(a->Bounds, (gui::Rect{{0, y0 + 72 * i}, {80, y0 + 72 * i + 64}}));
  }
  auto label = w.text("Правила");
  ASSERT_TRUE(label);
  // Repeats the rail's centring with the label height actually drawn, so the check does not depend
  // on font metrics.
  const int top = (64 - (32 + 4 + label->size.Y)) / 2;
  EXPECT_EQ(label->at.Y, y0 + 72 + top + 36);
  // The 56 px pill is centred in the 80 px rail, from 12 to 68.
  EXPECT_EQ(pillAlpha(w, {{12, y0 + 72 + top}, {68, y0 + 72 + top + 32}}, c.SecondaryContainer),
            255);

  f = h.frame(1s, [&](Ctx& g) { d = rail(true).Layout(g); });
  EXPECT_EQ(d.Size, (gui::Point{240, 600}));
  // 240 minus 12 on both sides is 216 for the footer; the header loses 16 more.
  EXPECT_EQ(head.X, 200);
  EXPECT_EQ(foot.X, 216);
  w = h.ops();
  const gui::AreaInfo* a = Harness::area(f, &e.Of("rules"));
  ASSERT_NE(a, nullptr);
  // Expanded items are 56 tall and 8 apart, so the second one starts 64 below the first.
  EXPECT_EQ(a->Bounds, (gui::Rect{{12, y0 + 64}, {228, y0 + 64 + 56}}));
  EXPECT_EQ(pillAlpha(w, a->Bounds, c.SecondaryContainer), 255);
  EXPECT_EQ(w.text("alt_route")->at.X, 12 + 16 + 0.0f);  // 22 dp symbol box at 16
  // Rail inset, item padding, icon and gap add up to 62.
  EXPECT_EQ(w.text("Правила")->at.X, 12 + 16 + 22 + 12);

  // Switching the selection animates over 150 ms in the rail.
  h.click(Harness::mid(Harness::area(f, &e.Of("home"))->Bounds));
  // The click is handled in this frame, which becomes the start of the 150 ms fade.
  h.frame(2s, [&](Ctx& g) { rail(true).Layout(g); });
  EXPECT_EQ(e.Value, "home");
  h.frame(2s + 75ms, [&](Ctx& g) { rail(true).Layout(g); });
  EXPECT_GT(e.t.get("home").cur, 0);
  EXPECT_LT(e.t.get("home").cur, 1);
  gui::Frame last = h.frame(2s + 150ms, [&](Ctx& g) { rail(true).Layout(g); });
  EXPECT_EQ(e.t.get("home").cur, 1);
  EXPECT_EQ(e.t.get("rules").cur, 0);
  // With both fades at their ends the rail stops asking for frames.
  EXPECT_FALSE(last.Redraw);
}

TEST(NavigationRail, EmptyStillDrawsItsFrame) {
  Harness h;
  Enum e;
  gui::Point head, foot;
  h.frame(0s, [&](Ctx& g) {
    NavigationRailStyle s = NavigationRail(*h.th, e, {});
    s.Footer = greedy(&foot);
    s.Layout(g);
  });
  // With no items and no header the rail still paints its full 80 by 600 background.
  EXPECT_TRUE(hasFill(h.ops(), {{0, 0}, {80, 600}}, gc(h.th->Colors.SurfaceContainerLow)));
  EXPECT_EQ(foot.X, 80);
  (void)head;
}

TEST(Navigation, HoverAndFocusLayers) {
  Harness h;
  h.size = {360, 200};
  Enum e;
  e.Value = "home";
  auto draw = [&](Duration t) {
    return h.frame(t, [&](Ctx& c) { NavigationBar(*h.th, e, three).Layout(c); });
  };
  draw(0s);
  // The pointer rests on the second cell while the first stays selected, which keeps hover apart
  // from selection.
  h.r.PointerMove({150, 40});
  draw(1s);
  draw(1s + 70ms);
  // Layers are looked up by item value, so the hover strength can be read for this one item.
  EXPECT_FLOAT_EQ(e.layer.get("rules").cur, 0.08f);
  // Tab puts the focus on the first item, whose layer settles at a strength different from hover.
  h.r.KeyDown(gui::Key::Tab, {});
  draw(2s);
  draw(2s + 70ms);
  EXPECT_FLOAT_EQ(e.layer.get("home").cur, 0.10f);  // focused
  h.r.PointerLeave();
  draw(3s);
  // 120 ms after the pointer has left, the hover layer is fully gone.
  draw(3s + 120ms);
  EXPECT_EQ(e.layer.get("rules").cur, 0);
}

}  // namespace
}  // namespace stavel::design
