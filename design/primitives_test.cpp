/*
 * Checks the drawing primitives in two ways: frameCtx collects operations in a list that is
 * inspected without rendering, while RenderOffscreen yields pixels, input areas and the redraw
 * request. The time of a frame is passed in, so animations advance to chosen instants without
 * waiting. Input goes to a gui::Router that is kept between frames. Tests with input therefore
 * draw once to register the areas, send events, then draw again to see the effect, with widgets
 * that hold their state across those frames.
 */
#include <gtest/gtest.h>
#include <pango/pango.h>

#include "design/design.h"
#include "platform/gui/render.h"

namespace stavel::design {
namespace {

using namespace std::chrono_literals;
using gui::Point;

gui::TimePoint at(Duration d) {
  return gui::TimePoint(std::chrono::duration_cast<gui::TimePoint::duration>(d));
}

// c.O points at the ops of the same object, so an instance must stay where it was built: a copy
// would draw into the original's list.
struct frameCtx {
  gui::Ops ops;
  gui::Context c;
  explicit frameCtx(gui::TimePoint now = {}, float pxPerDp = 1, float pxPerSp = 1) {
    c.Cs = {{0, 0}, {400, 400}};
    c.M = {pxPerDp, pxPerSp};
    c.Now = now;
    c.O = &ops;
  }
};

template <typename T>
int count(const gui::Ops& ops) {
  int n = 0;
  for (const gui::Op& o : ops.List()) n += std::holds_alternative<T>(o);
  return n;
}

// One tween passes through a row of contexts, each with its own time; the redraw flag tells
// whether the tween asked for another frame.
TEST(DesignTween, AnimatesTowardTargets) {
  tween t;
  frameCtx f0(at(1s));
  EXPECT_EQ(t.animate(5, 200ms, tokens::EaseLinear, f0.c), 5);  // first use: no animation
  EXPECT_FALSE(*f0.c.redraw);

  frameCtx f1(at(2s));
  EXPECT_EQ(t.animate(10, 200ms, tokens::EaseLinear, f1.c), 5);
  EXPECT_TRUE(*f1.c.redraw);
  frameCtx f2(at(2s + 100ms));
  // Had the 999 ms been taken over, p would be about 0.1 and the result 5.5.
  EXPECT_FLOAT_EQ(t.animate(10, 999ms, tokens::EaseLinear, f2.c), 7.5f);  // duration kept
  EXPECT_TRUE(*f2.c.redraw);
  frameCtx f3(at(2s + 200ms));
  EXPECT_EQ(t.animate(10, 200ms, tokens::EaseLinear, f3.c), 10);
  EXPECT_FALSE(*f3.c.redraw);
  frameCtx f4(at(3s));
  EXPECT_EQ(t.animate(10, 200ms, tokens::EaseLinear, f4.c), 10);
  EXPECT_FALSE(*f4.c.redraw);

  // A retarget in mid-flight starts from the value reached.
  frameCtx g1(at(4s));
  t.animate(0, 100ms, tokens::EaseLinear, g1.c);
  frameCtx g2(at(4s + 50ms));
  EXPECT_FLOAT_EQ(t.animate(0, 100ms, tokens::EaseLinear, g2.c), 5);
  // The retarget happens in the frame that reached 5, so no time has passed on the new run; 50 of
  // 100 ms later it is halfway from 5 to 20.
  EXPECT_FLOAT_EQ(t.animate(20, 100ms, tokens::EaseLinear, g2.c), 5);
  frameCtx g3(at(4s + 100ms));
  EXPECT_FLOAT_EQ(t.animate(20, 100ms, tokens::EaseLinear, g3.c), 12.5f);

  // No duration jumps; a disabled context drops its frame requests.
  frameCtx h(at(5s));
  EXPECT_EQ(t.animate(3, 0ms, tokens::EaseLinear, h.c), 3);
  gui::Context off = h.c.Disabled();
  off.redraw = std::make_shared<bool>(false);
  t.on(true, 1s, tokens::EaseStandard, off);
  frameCtx h2(at(5s + 500ms));
  gui::Context off2 = h2.c.Disabled();
  // Half the time has gone on the way from 3 to 1, so the eased value lies strictly between them.
  const float v = t.on(true, 1s, tokens::EaseStandard, off2);
  EXPECT_LT(v, 3);
  EXPECT_GT(v, 1);
  EXPECT_FALSE(*off2.redraw);

  tweens ts;
  // get returns a reference to a kept entry, so the write is seen by the next call; a new key
  // starts uninitialised.
  ts.get("a").cur = 4;
  EXPECT_EQ(ts.get("a").cur, 4);
  EXPECT_FALSE(ts.get("b").init);
}

TEST(DesignTween, LoopClock) {
  frameCtx f(at(12s + 250ms));
  LoopPhase p = loop(1s, f.c);
  EXPECT_EQ(p.cycle, 12);
  EXPECT_FLOAT_EQ(p.phase, 0.25f);
  EXPECT_TRUE(*f.c.redraw);
  gui::Context off = f.c.Disabled();
  off.redraw = std::make_shared<bool>(false);
  loop(3s, off);
  // loop calls Invalidate on every call, so it is the disabled context that keeps the flag false.
  EXPECT_FALSE(*off.redraw);
}

// A 40 x 40 dp button at (20, 20) with a 10 dp layer corner radius.
struct button {
  Clickable c;
  bool disabled = false;
  float scale = 0;
  const Theme* th = nullptr;
  void frame(gui::Context& gtx) {
    // The copy writes to the same op list as gtx, so the offset pushed through g must be popped
    // before frame returns.
    gui::Context g = enabledGtx(gtx, disabled);
    g.O->PushOffset({20, 20});
    interaction in;
    // One square and three round corners let a single button show both ring shapes.
    in.corners = tokens::Corners{0, 10, 10, 10};
    in.layer = tokens::Color{0, 0, 0, 255};
    in.scale = scale;
    in.label = "OK";
    in.th = th;
    c.layout(g, in, [](gui::Context& x) {
      fill({40, 40}, tokens::Color{255, 255, 255, 255}, tokens::Round(0), x);
      return gui::Dimensions{{40, 40}, 0};
    });
    g.O->Pop();
  }
};

gui::Frame draw(button& b, gui::Router& r, Duration t) {
  return gui::RenderOffscreen(
      {100, 100}, {1, 1}, at(t), [&](gui::Context& c) { b.frame(c); }, &r);
}

TEST(DesignClickable, StateLayerTimings) {
  gui::Router r;
  button b;
  // This frame registers the area and settles the tween at 0. If the first frame were already
  // hovered, the tween would jump straight to 0.08.
  draw(b, r, 1s);
  EXPECT_EQ(b.c.layer.cur, 0);
  r.PointerMove({30, 30});
  draw(b, r, 2s);
  // The frame at 2 s only starts the rise; half of its 70 ms later the value lies in between.
  gui::Frame f = draw(b, r, 2s + 35ms);
  EXPECT_GT(b.c.layer.cur, 0);
  EXPECT_LT(b.c.layer.cur, 0.08f);
  EXPECT_TRUE(f.Redraw);
  f = draw(b, r, 2s + 70ms);
  EXPECT_FLOAT_EQ(b.c.layer.cur, 0.08f);
  EXPECT_FALSE(f.Redraw);
  EXPECT_EQ(f.Img.At(30, 30), (gui::Color{235, 235, 235, 255}));  // 8 % black over white
  EXPECT_EQ(f.Areas.at(0).Cur, gui::Cursor::Pointer);
  EXPECT_EQ(f.Areas.at(0).Label, "OK");

  r.PointerDown({30, 30});
  draw(b, r, 3s);
  draw(b, r, 3s + 70ms);
  EXPECT_FLOAT_EQ(b.c.layer.cur, 0.10f);
  r.PointerUp({30, 30});
  // A bare context with only the input source is enough to ask for the click; no frame is drawn
  // for it.
  gui::Context cc{{}, {}, {}, nullptr, {&r, true}};
  EXPECT_TRUE(b.c.Clicked(cc));
  r.PointerLeave();
  draw(b, r, 4s);
  draw(b, r, 4s + 70ms);
  EXPECT_GT(b.c.layer.cur, 0);  // falling takes 120 ms
  f = draw(b, r, 4s + 120ms);
  // Reaching 0 also shows that a pointer press leaves no focus behind, as focus would hold the
  // layer at 0.10.
  EXPECT_EQ(b.c.layer.cur, 0);
  EXPECT_EQ(f.Img.At(30, 30), (gui::Color{255, 255, 255, 255}));
}

TEST(DesignClickable, FocusRingAndPressedScale) {
  auto th = NewTheme(theme::State{"light", "egret"});
  gui::Router r;
  button b;
  b.th = th.get();
  b.scale = 0.5f;
  draw(b, r, 1s);
  r.KeyDown(gui::Key::Tab, {});
  draw(b, r, 2s);
  gui::Frame f = draw(b, r, 2s + 70ms);
  EXPECT_FLOAT_EQ(b.c.layer.cur, 0.10f);
  const gui::Color primary = gc(th->Colors.Primary);
  // The 3 dp ring starts 2 dp outside the edge: x from 15 to 17 left of 20.
  EXPECT_EQ(f.Img.At(16, 40), primary);
  EXPECT_EQ(f.Img.At(18, 40).A, 0);
  EXPECT_EQ(f.Img.At(14, 40).A, 0);
  EXPECT_EQ(f.Img.At(15, 15), primary);  // the square corner stays square
  EXPECT_NE(f.Img.At(84, 15), primary);  // the round one does not

  // Space presses: the content shrinks about its centre.
  r.KeyDown(gui::Key::Space, {});
  draw(b, r, 3s);
  f = draw(b, r, 3s + 70ms);
  EXPECT_FLOAT_EQ(b.c.press.cur, 0.5f);
  // Scaled by 0.5 about (40, 40), the 40 px box spans 30 to 50 and the outer ring edge sits at
  // 27.5, so x = 25 is clear.
  EXPECT_EQ(f.Img.At(25, 40).A, 0);  // was inside, now outside the half-size box
  EXPECT_EQ(f.Img.At(40, 40).A, 255);
}

TEST(DesignClickable, DisabledGetsNoInput) {
  auto th = NewTheme(theme::State{"light", "egret"});
  gui::Router r;
  button b;
  b.th = th.get();
  b.disabled = true;
  gui::Frame f = draw(b, r, 1s);
  // A disabled control still registers its area, only without the pointer cursor.
  EXPECT_EQ(f.Areas.at(0).Cur, gui::Cursor::Default);
  r.KeyDown(gui::Key::Tab, {});
  r.PointerMove({30, 30});
  r.PointerDown({30, 30});
  r.PointerUp({30, 30});
  draw(b, r, 2s);
  f = draw(b, r, 3s);
  EXPECT_EQ(b.c.layer.cur, 0);
  EXPECT_EQ(f.Img.At(16, 40).A, 0);  // no ring
  // The source is enabled here, so a click stored while the button was disabled would come to
  // light.
  gui::Context c{{}, {}, {}, nullptr, {&r, true}};
  EXPECT_FALSE(b.c.Clicked(c));
}

TEST(DesignPaint, ShapesBordersLines) {
  frameCtx f;
  gui::RRect r = shape({{0, 0}, {40, 100}}, tokens::CornerFull, f.c);
  EXPECT_EQ(r.TopLeft, 20);
  EXPECT_EQ(r.BottomLeft, 20);
  EXPECT_EQ(shape({{0, 0}, {41, 100}}, tokens::CornerFull, f.c).TopRight, 20);
  frameCtx f15({}, 1.5f);
  EXPECT_EQ(shape({{0, 0}, {100, 100}}, tokens::Round(3), f15.c).TopLeft, 5);

  // Each of these calls hits another early return: transparent border, zero width, transparent
  // fill.
  border({10, 10}, tokens::Color{0, 0, 0, 0}, tokens::Round(0), 1, f.c);
  border({10, 10}, tokens::Color{0, 0, 0, 255}, tokens::Round(0), 0, f.c);
  fill({10, 10}, tokens::Color{9, 9, 9, 0}, tokens::Round(0), f.c);
  EXPECT_EQ(f.ops.Size(), 0u);

  // 1 dp at 1.5 px per dp: a 2 px band along the inside of the edge.
  gui::Frame img = gui::RenderOffscreen({50, 50}, {1.5f, 1.5f}, {}, [](gui::Context& c) {
    border({30, 30}, tokens::Color{255, 0, 0, 255}, tokens::Round(0), 1, c);
    c.O->PushOffset({0, 40});
    hline(c, 0, 50, tokens::Color{0, 0, 255, 255}, 0.4f);
    c.O->Pop();
  });
  EXPECT_EQ(img.Img.At(0, 15), (gui::Color{255, 0, 0, 255}));
  EXPECT_EQ(img.Img.At(1, 15), (gui::Color{255, 0, 0, 255}));
  EXPECT_EQ(img.Img.At(2, 15).A, 0);
  EXPECT_EQ(img.Img.At(29, 15), (gui::Color{255, 0, 0, 255}));
  EXPECT_EQ(img.Img.At(27, 15).A, 0);
  EXPECT_EQ(img.Img.At(10, 40), (gui::Color{0, 0, 255, 255}));  // 0.4 dp still 1 px
  EXPECT_EQ(img.Img.At(10, 41).A, 0);

  // An odd width stays crisp too.
  img = gui::RenderOffscreen({20, 20}, {1, 1}, {}, [](gui::Context& c) {
    border({20, 20}, tokens::Color{0, 0, 0, 255}, tokens::Round(0), 1, c);
  });
  EXPECT_EQ(img.Img.At(0, 10).A, 255);
  EXPECT_EQ(img.Img.At(1, 10).A, 0);
  EXPECT_EQ(img.Img.At(19, 10).A, 255);

  frameCtx neg;
  // Canon puts the ends of a negative length in order, so the line runs from y = -10 to 0.
  vline(neg.c, 3, -10, tokens::Color{1, 1, 1, 255}, 2);
  EXPECT_EQ(std::get<gui::op::Fill>(neg.ops.List()[0]).Shape.R, (gui::Rect{{3, -10}, {5, 0}}));
}

TEST(DesignPaint, ShadowLayers) {
  auto th = NewTheme(theme::State{"light", "egret"});
  frameCtx f;
  shadow(*th, {50, 50}, 0, tokens::Round(8), f.c);
  shadow(*th, {50, 50}, 9, tokens::Round(8), f.c);
  EXPECT_EQ(f.ops.Size(), 0u);
  shadow(*th, {50, 50}, 1, tokens::Round(8), f.c);
  EXPECT_EQ(count<gui::op::Fill>(f.ops), 12);  // blur 2 and 3: six layers each
  EXPECT_EQ(std::get<gui::op::Fill>(f.ops.List()[0]).C, (gui::Color{0, 0, 0, 3}));  // 0.06 / 6

  // Offset 2, blur 1, spread 0, alpha 0.5: a blur below 2 takes two layers, each with alpha 0.25.
  static const tokens::Shadow thin[] = {{2, 1, 0, 0.5f}};
  Theme custom = *th;
  custom.Elevation.levels[1] = thin;
  frameCtx g;
  shadow(custom, {50, 50}, 1, tokens::Round(0), g.c);
  ASSERT_EQ(count<gui::op::Fill>(g.ops), 2);
  auto first = std::get<gui::op::Fill>(g.ops.List()[0]);
  EXPECT_EQ(first.C.A, 64);  // round(255 * 0.25)
  // Layer 0 grows by 0.25 - 0.5 dp: rounds to 0 px; offset 2 px down.
  EXPECT_EQ(first.Shape.R, (gui::Rect{{0, 2}, {50, 52}}));
}

TEST(DesignPaint, OpacityScaleRecord) {
  frameCtx f;
  withAlpha(f.c, 1, [](gui::Context& c) {
    fill({10, 10}, tokens::Color{0, 0, 0, 255}, tokens::Round(0), c);
    return gui::Dimensions{{10, 10}, 0};
  });
  EXPECT_EQ(count<gui::op::PushOpacity>(f.ops), 0);
  auto [call, d] = record(f.c, [](gui::Context&) { return gui::Dimensions{{4, 4}, 1}; });
  EXPECT_EQ(d.Baseline, 1);
  scaled(f.c, {10, 10}, call, 1);
  EXPECT_EQ(count<gui::op::PushTransform>(f.ops), 0);
  scaled(f.c, {10, 10}, call, 0.9f);
  EXPECT_EQ(count<gui::op::PushTransform>(f.ops), 1);

  gui::Frame img = gui::RenderOffscreen({20, 20}, {1, 1}, {}, [](gui::Context& c) {
    // The group is flattened before the opacity applies: 255 * 0.4 = 102 for both colours. Fading
    // each fill alone would let white show through the black.
    withAlpha(c, 0.4f, [](gui::Context& x) {
      fill({20, 20}, tokens::Color{255, 255, 255, 255}, tokens::Round(0), x);
      fill({10, 10}, tokens::Color{0, 0, 0, 255}, tokens::Round(0), x);
      return gui::Dimensions{{20, 20}, 0};
    });
  });
  EXPECT_EQ(img.Img.At(15, 15), (gui::Color{255, 255, 255, 102}));
  EXPECT_EQ(img.Img.At(5, 5), (gui::Color{0, 0, 0, 102}));  // not the black over white mix

  frameCtx g;
  centered(g.c, {10, 10}, {4, 7}, call);
  // T.C and T.F hold the offset: (10 - 4) / 2 = 3 across and (10 - 7) / 2 = 1 down after
  // truncation.
  EXPECT_EQ(std::get<gui::op::PushTransform>(g.ops.List()[0]).T.C, 3);
  EXPECT_EQ(std::get<gui::op::PushTransform>(g.ops.List()[0]).T.F, 1);
  centered(g.c, {4, 4}, {7, 7}, call);
  EXPECT_EQ(std::get<gui::op::PushTransform>(g.ops.List()[2]).T.C, -1);  // toward zero

  gui::Context l = loose(g.c);
  EXPECT_EQ(l.Cs.Min, (Point{0, 0}));
  frameCtx h({}, 1.5f);
  EXPECT_EQ(dp(h.c, 3), 5);
}

TEST(DesignLayout, RowsAndColumns) {
  auto boxOf = [](int w, int h) -> gui::Widget {
    return [=](gui::Context&) { return gui::Dimensions{{w, h}, 0}; };
  };
  // At 2 px per dp the gap of 4 becomes 8 px, while the box sizes are pixels already.
  frameCtx f({}, 2);
  gui::Dimensions d = row(f.c, 4, {boxOf(10, 10), nullptr, boxOf(20, 30), boxOf(5, 5)});
  EXPECT_EQ(d.Size, (Point{10 + 8 + 20 + 8 + 5, 30}));  // gaps only between present ones
  frameCtx g({}, 1);
  d = column(g.c, 0, {boxOf(10, 10), boxOf(20, 30)});
  EXPECT_EQ(d.Size, (Point{20, 40}));
  EXPECT_EQ(count<gui::op::Macro>(g.ops), 2);  // no spacer for a zero gap
}

TEST(DesignText, LabelsAndStyles) {
  auto th = NewTheme(theme::State{"light", "egret"});
  th->resolve(360);
  EXPECT_EQ(upper("привет, ёж! abc \xff"), "ПРИВЕТ, ЁЖ! ABC \xff");
  EXPECT_EQ(fontOf(tokens::FamilyDisplay), "Orvane Display");
  EXPECT_EQ(fontOf(tokens::FamilyMono), "Orvane Mono");
  EXPECT_EQ(fontOf(static_cast<tokens::Family>(7)), "Orvane Sans");

  LabelStyle l = Label(*th, th->Typography.LabelSm, "подключено");
  EXPECT_EQ(l.Color, th->Colors.OnSurface);
  EXPECT_EQ(Muted(*th, th->Typography.BodyMd, "x").Color, th->Colors.OnSurfaceVariant);
  frameCtx f;
  gui::Dimensions d = l.Layout(f.c);
  EXPECT_GT(d.Size.X, 0);
  EXPECT_EQ(d.Size.Y, 14);  // 11 sp x 1.3 rounds to a 14 px line
  auto& t = std::get<gui::op::Text>(f.ops.List().back());
  // Capitals are made during Layout; l.Text keeps its lower case.
  EXPECT_STREQ(pango_layout_get_text(t.Layout->Pango()), "ПОДКЛЮЧЕНО");
  EXPECT_EQ(t.C, gc(th->Colors.OnSurface));

  const tokens::TextStyle a = th->Typography.BodyMd, b = th->Typography.Caption;
  // Just below the switch point: the size is already blended, 15 - 1.96 = 13.04, while family and
  // weight are still those of a.
  tokens::TextStyle m = lerpStyle(a, b, 0.49f);
  EXPECT_EQ(m.Family, a.Family);
  EXPECT_EQ(m.Weight, a.Weight);
  EXPECT_NEAR(m.Size, 15 - 4 * 0.49f, 1e-4);
  m = lerpStyle(a, b, 0.5f);
  EXPECT_EQ(m.Family, b.Family);
  EXPECT_EQ(m.Weight, b.Weight);
  EXPECT_TRUE(m.Uppercase);
  EXPECT_EQ(m.Tracking, a.Tracking);
}

TEST(DesignIcon, SizeInDpWhateverTheTextScale) {
  auto th = NewTheme(theme::State{"light", "egret"});
  IconStyle ic = Icon(*th, "check_circle");
  EXPECT_EQ(ic.Size, 24);
  EXPECT_FALSE(ic.Filled);
  // The text scale differs from the dp scale, so an icon sized in plain sp would come out at about
  // 31 px, not 24.
  frameCtx f({}, 1, 1.3f);
  EXPECT_FLOAT_EQ(dpToSp(f.c, 24), 24 / 1.3f);
  gui::Dimensions d = ic.Layout(f.c);
  EXPECT_EQ(d.Size, (Point{24, 24}));
  EXPECT_EQ(d.Baseline, 0);
  EXPECT_EQ(count<gui::op::Area>(f.ops), 0);  // no description, no node
  auto& t = std::get<gui::op::Text>(f.ops.List()[1]);
  EXPECT_EQ(t.Layout->Size().X, 24);  // one glyph of the 24 dp box
  frameCtx z({}, 2, 0);
  EXPECT_EQ(dpToSp(z.c, 24), 24);

  IconStyle filled = icon(*th, "wifi", true, th->Colors.Primary, 40);
  filled.Description = "Сеть";
  frameCtx g({}, 2, 2);
  EXPECT_EQ(filled.Layout(g.c).Size, (Point{80, 80}));
  ASSERT_EQ(count<gui::op::Area>(g.ops), 1);
  // The description is registered before the glyph is drawn, which makes it the first op.
  EXPECT_EQ(std::get<gui::op::Area>(g.ops.List()[0]).Description, "Сеть");
}

TEST(DesignChoice, BoolAndEnumLayouts) {
  gui::Router r;
  Bool b;
  Enum e;
  e.Value = "light";
  auto frame = [&](gui::Context& c) {
    layoutBool(c, b, gui::Semantic::Switch, "Автозапуск", [](gui::Context&) {
      return gui::Dimensions{{30, 20}, 0};
    });
    c.O->PushOffset({0, 50});
    for (int i = 0; i < 2; ++i) {
      const std::string key = i == 0 ? "light" : "dark";
      c.O->PushOffset({i * 40, 0});
      layoutEnum(c, e, key, key, [](gui::Context&) { return gui::Dimensions{{40, 20}, 0}; });
      c.O->Pop();
    }
    c.O->Pop();
  };
  gui::Frame f = gui::RenderOffscreen({100, 100}, {1, 1}, {}, frame, &r);
  ASSERT_EQ(f.Areas.size(), 3u);
  EXPECT_EQ(f.Areas[0].Class, gui::Semantic::Switch);
  EXPECT_EQ(f.Areas[0].Label, "Автозапуск");
  EXPECT_EQ(f.Areas[0].Cur, gui::Cursor::Pointer);
  EXPECT_EQ(f.Areas[1].Class, gui::Semantic::RadioButton);
  // (5, 5) falls on the 30 x 20 switch and (50, 60) on the second option, which spans x 40 to 80
  // and y 50 to 70.
  r.PointerDown({5, 5});
  r.PointerUp({5, 5});
  r.PointerDown({50, 60});
  r.PointerUp({50, 60});
  // The events wait in the router until Update reads them during this second frame.
  gui::RenderOffscreen({100, 100}, {1, 1}, {}, frame, &r);
  EXPECT_TRUE(b.Value);
  EXPECT_EQ(e.Value, "dark");
}

}  // namespace
}  // namespace stavel::design
