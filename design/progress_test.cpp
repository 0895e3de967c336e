#include "design/progress.h"

#include <numbers>

#include "design/widgets_a_test.h"

namespace stavel::design {
namespace {

using namespace testing;
using gui::Point;

using ProgressTest = LightTest;

TEST_F(ProgressTest, DefaultsAreAnIndeterminateBar) {
  ProgressStyle p = Progress(*th);
  EXPECT_EQ(p.Value, -1);
  EXPECT_FALSE(p.Circular);
  gui::Dimensions d;
  h.fn = [&](gui::Context& g) { d = p.Layout(g); };
  bool redraw = false;
  auto ds = h.draw(&redraw);
  EXPECT_EQ(d.Size, (Point{400, 4}));
  EXPECT_TRUE(texts(ds).empty());
  EXPECT_TRUE(redraw);  // the loop keeps the frames coming
  auto areas = only<gui::op::Area>(ds);
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_EQ(areas[0].as<gui::op::Area>()->Description, "Loading");
  th->Lang = "ru";
  areas = only<gui::op::Area>(h.draw());
  EXPECT_EQ(areas.at(0).as<gui::op::Area>()->Description, "Загрузка");

  // The moving third: hidden as it enters at the start of the loop, clipped
  // on the right when it leaves.
  h.now = at(1200s);
  auto fills = only<gui::op::Fill>(h.draw());
  ASSERT_EQ(fills.size(), 1u);  // the track alone
  EXPECT_EQ(rectOf(fills[0]), (gui::Rect{{0, 0}, {400, 4}}));
  h.now = at(1200s + 600ms);  // half-way: EaseSmooth(0.5) places it mid-track
  fills = only<gui::op::Fill>(h.draw());
  ASSERT_EQ(fills.size(), 2u);
  const float e = tokens::EaseSmooth.Ease(0.5f);
  const float g = 4.0f / 3 * e - 1.0f / 3;
  EXPECT_EQ(rectOf(fills[1]).Min.X, int(g * 400));
  EXPECT_EQ(fills[1].as<gui::op::Fill>()->C, gc(th->Colors.Primary));
  h.now = at(1200s + 1000ms);
  fills = only<gui::op::Fill>(h.draw());
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_GE(rectOf(fills[1]).Max.X, 399);  // clipped at the right end (less its fraction)
  EXPECT_GT(rectOf(fills[1]).Min.X, 300);
}

TEST_F(ProgressTest, DeterminateBarAnimatesWithAState) {
  ProgressState st;
  ProgressStyle p = Progress(*th, &st);
  p.Value = 0;
  p.Label = "Скачиваем";
  p.Color = th->Colors.Tertiary;
  gui::Dimensions d;
  h.fn = [&](gui::Context& g) { d = p.Layout(g); };
  h.now = at(10s);
  h.draw();
  p.Value = 42.5f;
  auto ds = h.draw();
  EXPECT_EQ(texts(ds), (std::vector<std::string>{"Скачиваем", "43%"}));
  auto tx = only<gui::op::Text>(ds);
  EXPECT_EQ(tx[0].as<gui::op::Text>()->C, gc(th->Colors.OnSurfaceVariant));
  const int right = int(tx[1].origin().X) + tx[1].as<gui::op::Text>()->Layout->Size().X;
  EXPECT_EQ(right, 400);  // the percentage sits at the right end
  const int rowH = std::max(tx[0].as<gui::op::Text>()->Layout->Size().Y,
                            tx[1].as<gui::op::Text>()->Layout->Size().Y);
  EXPECT_EQ(d.Size, (Point{400, rowH + 8 + 4}));
  auto fills = only<gui::op::Fill>(ds);
  ASSERT_EQ(fills.size(), 1u);  // still at 0: the track alone
  EXPECT_EQ(rectOf(fills[0]).Min.Y, rowH + 8);

  h.now = at(10s + 100ms);
  fills = only<gui::op::Fill>(h.draw());
  ASSERT_EQ(fills.size(), 2u);
  const int mid = rectOf(fills[1]).Dx();
  EXPECT_GT(mid, 0);
  EXPECT_LT(mid, 170);
  h.now = at(10s + 200ms);
  fills = only<gui::op::Fill>(h.draw());
  EXPECT_EQ(rectOf(fills[1]).Dx(), 170);  // trunc(400 x 0.425)
  EXPECT_EQ(fills[1].as<gui::op::Fill>()->C, gc(th->Colors.Tertiary));

  // Without a state it jumps; above 100 counts as 100.
  ProgressStyle q = Progress(*th);
  q.Value = 250;
  h.fn = [&](gui::Context& g) { q.Layout(g); };
  ds = h.draw();
  EXPECT_EQ(texts(ds), (std::vector<std::string>{"100%"}));
  EXPECT_EQ(rectOf(only<gui::op::Fill>(ds).at(1)).Dx(), 400);
}

TEST_F(ProgressTest, Rings) {
  ProgressState st;
  ProgressStyle p = Progress(*th, &st);
  p.Circular = true;
  p.Size = 20;
  p.Thickness = 2.5f;
  p.Value = 0;
  gui::Dimensions d;
  h.fn = [&](gui::Context& g) { d = p.Layout(g); };
  auto ds = h.draw();
  EXPECT_EQ(d.Size, (Point{20, 20}));
  auto arcs = only<gui::op::Arc>(ds);
  ASSERT_EQ(arcs.size(), 1u);  // the track alone
  const auto* track = arcs[0].as<gui::op::Arc>();
  EXPECT_EQ(track->Width, 3);  // 2.5 dp rounds to 3 px
  EXPECT_FLOAT_EQ(track->Radius, 8.5f);
  EXPECT_EQ(track->Center, (gui::PointF{10, 10}));
  EXPECT_TRUE(track->Closed);
  EXPECT_EQ(track->C, gc(th->Colors.SurfaceContainerHighest));

  // Half-way: an open arc from twelve o'clock with two round caps.
  p.Value = 50;
  h.now += std::chrono::seconds(1);
  ds = h.draw();
  h.now += std::chrono::seconds(1);
  ds = h.draw();
  arcs = only<gui::op::Arc>(ds);
  ASSERT_EQ(arcs.size(), 2u);
  const auto* a = arcs[1].as<gui::op::Arc>();
  EXPECT_FLOAT_EQ(a->Start, -std::numbers::pi_v<float> / 2);
  EXPECT_FLOAT_EQ(a->Sweep, std::numbers::pi_v<float>);
  EXPECT_FALSE(a->Closed);
  auto caps = only<gui::op::Ellipse>(ds);
  ASSERT_EQ(caps.size(), 2u);
  // Cap of radius 1.5 at (10, 1.5): snapped to whole pixels.
  EXPECT_EQ(caps[0].as<gui::op::Ellipse>()->R, (gui::Rect{{9, 0}, {12, 3}}));

  // Full: a closed ring without caps.
  p.Value = 100;
  h.now += std::chrono::seconds(1);
  h.draw();
  h.now += std::chrono::seconds(1);
  ds = h.draw();
  EXPECT_TRUE(only<gui::op::Arc>(ds).at(1).as<gui::op::Arc>()->Closed);
  EXPECT_TRUE(only<gui::op::Ellipse>(ds).empty());

  // Indeterminate: an OutlineVariant ring and a quarter whose head turns
  // once a second.
  ProgressStyle spin = Progress(*th);
  spin.Circular = true;
  h.fn = [&](gui::Context& g) { spin.Layout(g); };
  h.now = at(50s + 250ms);
  arcs = only<gui::op::Arc>(h.draw());
  ASSERT_EQ(arcs.size(), 2u);
  EXPECT_EQ(arcs[0].as<gui::op::Arc>()->C, gc(th->Colors.OutlineVariant));
  EXPECT_FLOAT_EQ(arcs[1].as<gui::op::Arc>()->Start,
                  0.25f * 2 * std::numbers::pi_v<float> - 3 * std::numbers::pi_v<float> / 4);
  EXPECT_FLOAT_EQ(arcs[1].as<gui::op::Arc>()->Sweep, std::numbers::pi_v<float> / 2);

  // Painted: the arc's pixel at three o'clock of a 40 dp ring at 75 %.
  ProgressStyle big = Progress(*th);
  big.Circular = true;
  big.Value = 75;
  h.fn = [&](gui::Context& g) { big.Layout(g); };
  gui::Frame f = h.frame();
  EXPECT_EQ(f.Img.At(38, 20), gc(th->Colors.Primary));  // three o'clock, in the sweep
  EXPECT_EQ(f.Img.At(20, 1), gc(th->Colors.Primary));   // twelve o'clock, the round start
  EXPECT_EQ(f.Img.At(20, 20).A, 0);                     // the hole
}

using SegmentedTest = LightTest;

std::vector<SegmentedOption> three() {
  return {{"proxy", "Через Orvane", "shield"}, {"direct", "Напрямую", ""}, {"block", "Блок", ""}};
}

TEST_F(SegmentedTest, GeometryAndFullWidth) {
  Enum e;
  e.Value = "direct";
  SegmentedButtonStyle sb = SegmentedButton(*th, e);
  gui::Dimensions d;
  h.fn = [&](gui::Context& g) { d = sb.Layout(g); };
  h.draw();
  EXPECT_EQ(d.Size, (Point{0, 0}));
  EXPECT_TRUE(h.ops.List().empty());

  sb.Options = three();
  sb.FullWidth = true;
  h.size = {300, 100};
  gui::Frame f = h.frame();
  EXPECT_EQ(d.Size, (Point{300, 46}));
  ASSERT_EQ(f.Areas.size(), 3u);
  // An equal third ((300 - 12) / 3 = 96) would cut "Через Orvane" with its
  // symbol: each segment holds its content and a third of what is left.
  EXPECT_EQ(f.Areas[0].Bounds.Min, (Point{3, 3}));
  EXPECT_EQ(f.Areas[2].Bounds.Max, (Point{297, 43}));
  EXPECT_GT(f.Areas[0].Bounds.Dx(), 96);
  EXPECT_LT(f.Areas[2].Bounds.Dx(), 96);  // "Блок" gives up room
  EXPECT_EQ(f.Areas[1].Bounds.Min.X, f.Areas[0].Bounds.Max.X + 3);
  EXPECT_EQ(f.Areas[1].Selected, std::optional<bool>(true));
  EXPECT_EQ(f.Areas[0].Label, "");  // labelled by its text
  h.size = {10, 100};
  h.draw();
  EXPECT_EQ(d.Size, (Point{12, 46}));  // no room: empty segments, never negative ones
  h.size = {300, 100};

  // Natural widths: content + 2 x 12 dp when small, 32 dp tall segments.
  sb.FullWidth = false;
  sb.Small = true;
  auto ds = h.draw();
  auto tx = only<gui::op::Text>(ds);
  ASSERT_EQ(tx.size(), 4u);  // one symbol and three labels
  const int iconW = tx[0].as<gui::op::Text>()->Layout->Size().X;
  const int label0 = tx[1].as<gui::op::Text>()->Layout->Size().X;
  EXPECT_EQ(iconW, 18);
  f = h.frame();
  EXPECT_EQ(f.Areas[0].Bounds.Dx(), 18 + 6 + label0 + 24);
  EXPECT_EQ(f.Areas[0].Bounds.Dy(), 32);
  EXPECT_EQ(d.Size.Y, 38);
  // Container and selection thumb colours.
  auto fills = only<gui::op::Fill>(ds);
  EXPECT_EQ(fills[0].as<gui::op::Fill>()->C, gc(th->Colors.SurfaceContainerHigh));
  EXPECT_EQ(fills.back().as<gui::op::Fill>()->C, gc(th->Colors.SurfaceBright));
  EXPECT_EQ(tx[2].as<gui::op::Text>()->C, gc(th->Colors.Primary));           // selected text
  EXPECT_EQ(tx[1].as<gui::op::Text>()->C, gc(th->Colors.OnSurfaceVariant));  // the others

  // Symbols only: no texts, each segment announced by its label.
  sb.IconOnly = true;
  sb.Options = {{"light", "Светлая", "light_mode"}, {"dark", "Тёмная", "dark_mode"}};
  ds = h.draw();
  EXPECT_EQ(only<gui::op::Text>(ds).size(), 2u);
  f = h.frame();
  EXPECT_EQ(f.Areas[1].Label, "Тёмная");
}

// Where the room runs short the padding gives way before any text, and then
// only the widest labels are cut; the row never leaves its room.
TEST(SegmentWidths, PaddingGivesWayBeforeText) {
  using V = std::vector<int>;
  struct Case {
    V natural;
    int room;
    bool full;
    V want;
  } cases[] = {
      {{80, 60, 80}, 400, false, {104, 84, 104}},  // natural: content + 2 x 12
      {{80, 60, 80}, 330, true, {110, 110, 110}},  // full width: equal shares
      // Full width where an equal share would cut a content the room holds:
      // each gets its content and a third of the rest, so none is cut.
      {{80, 60, 80}, 250, true, {90, 70, 90}},
      {{80, 60, 80}, 249, true, {83, 83, 83}},   // short of the least padding (and 2 px)
      {{80, 60, 80}, 230, true, {76, 76, 76}},   // no room for all: equal shares, cut
      {{80, 60, 80}, 256, false, {92, 72, 92}},  // the padding shrinks to 6
      {{80, 60, 80}, 240, false, {86, 68, 86}},  // to the least padding, 4, then the widest are cut
      {{90, 60, 80}, 220, false, {76, 68, 76}},
      {{90, 60, 80}, 0, false, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    V got = segmentWidths(c.natural, 12, 4, c.room, c.full);
    EXPECT_EQ(got, c.want) << c.room;
    int total = 0;
    for (int w : got) total += w;
    if (c.room < 400) {
      EXPECT_LE(total, c.room) << c.room;
    }
  }
}

TEST_F(SegmentedTest, HoverSelectionFadeAndFocus) {
  Enum e;
  e.Value = "proxy";
  SegmentedButtonStyle sb = SegmentedButton(*th, e);
  sb.Options = three();
  h.fn = [&](gui::Context& g) { sb.Layout(g); };
  gui::Frame f = h.frameAt(1s);
  const gui::PointF first = centre(*areaOf(f, &e.Of("proxy")));
  const gui::PointF second = centre(*areaOf(f, &e.Of("direct")));

  // Hovering the selected segment adds nothing; another one gets 0.08.
  h.r.PointerMove(first);
  h.frameAt(2s);
  h.frameAt(2s + 200ms);
  EXPECT_EQ(e.layer.get("proxy").cur, 0);
  h.r.PointerMove(second);
  h.frameAt(3s);
  h.frameAt(3s + 70ms);
  EXPECT_FLOAT_EQ(e.layer.get("direct").cur, 0.08f);

  // A click moves the selection; the thumb fades across in 150 ms.
  h.click(second);
  h.frameAt(4s);
  EXPECT_EQ(e.Value, "direct");
  h.frameAt(4s + 75ms);
  const float out = e.t.get("proxy").cur, in = e.t.get("direct").cur;
  EXPECT_GT(out, 0);
  EXPECT_LT(out, 1);
  EXPECT_GT(in, 0);
  EXPECT_LT(in, 1);
  f = h.frameAt(4s + 150ms);
  EXPECT_EQ(e.t.get("proxy").cur, 0);
  EXPECT_EQ(e.t.get("direct").cur, 1);
  EXPECT_FALSE(f.Redraw);
  // The hover layer fades now that the pointer rests on the selection.
  h.frameAt(4s + 300ms);
  EXPECT_EQ(e.layer.get("direct").cur, 0);

  // Keyboard focus: a 2 dp Primary ring directly outside the segment.
  h.r.PointerLeave();
  h.r.KeyDown(gui::Key::Tab, {});
  f = h.frameAt(5s);
  const gui::AreaInfo* a = areaOf(f, &e.Of("proxy"));
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(h.r.Focused(&e.Of("proxy")));
  EXPECT_EQ(f.Img.At(a->Bounds.Min.X + 30, a->Bounds.Min.Y - 1), gc(th->Colors.Primary));
}

}  // namespace
}  // namespace stavel::design
