#include <gtest/gtest.h>

#include "platform/gui/list.h"
#include "platform/gui/render.h"

namespace stavel::gui {
namespace {

TEST(GuiEvents, KeyFilterModifiers) {
  const Modifiers none, shift{true, false, false}, ctrl{false, true, false},
      both{true, true, false}, super{false, false, false, true};
  struct tc {
    KeyFilter f;
    Key k;
    Modifiers m;
    bool want;
  };
  const tc cases[] = {
      {{nullptr, Key::Escape}, Key::Escape, none, true},
      {{nullptr, Key::Escape}, Key::Escape, shift, false},
      {{nullptr, Key::Escape}, Key::Escape, super, false},
      {{nullptr, Key::Escape}, Key::Tab, none, false},
      {{nullptr, Key::V, ctrl}, Key::V, ctrl, true},
      {{nullptr, Key::V, ctrl}, Key::V, none, false},
      {{nullptr, Key::V, ctrl}, Key::V, both, false},
      {{nullptr, Key::V, ctrl, shift}, Key::V, both, true},
      {{nullptr, Key::None, {}, {true, true, true}}, Key::Left, both, true},
  };
  for (const tc& c : cases) {
    Event e;
    e.Name = c.k;
    e.Mods = c.m;
    EXPECT_EQ(c.f.Match(e), c.want) << int(c.k);
  }
}

TEST(GuiEvents, KeysTextAndPointerReachTheirReaders) {
  Router r;
  int a = 0, b = 0;
  auto frame = [&](Context& ctx) {
    op::Area x;
    x.Tag = &a;
    x.R = {{0, 0}, {50, 50}};
    x.Focusable = true;
    x.Class = Semantic::Editor;
    ctx.O->Add(x);
    ctx.O->PushOffset({100, 0});
    op::Area y;
    y.Tag = &b;
    y.R = {{0, 0}, {50, 50}};
    ctx.O->Add(y);
    ctx.O->Pop();
  };
  RenderOffscreen({200, 100}, {}, {}, frame, &r);
  r.PointerDown({10, 20});  // an editor takes the focus where it is pressed
  EXPECT_TRUE(r.Focused(&a));
  EXPECT_TRUE(r.PointerMove({30, 5}));  // a drag in the editor is due a frame
  r.PointerUp({30, 5});
  r.TextInput("п");
  EXPECT_TRUE(r.KeyDown(Key::Space, {}));
  EXPECT_FALSE(r.Pressed(&a));  // Space is text to an editor, not a press
  std::vector<Event> es = r.TakeFor(&a);
  ASSERT_EQ(es.size(), 4u);
  EXPECT_EQ(es[0].K, Event::Kind::Press);
  EXPECT_EQ(es[0].Pos, (PointF{10, 20}));
  EXPECT_EQ(es[1].K, Event::Kind::Drag);
  EXPECT_EQ(es[2].Text, "п");
  EXPECT_EQ(es[3].Name, Key::Space);
  // A key filter without a focus takes Escape whoever holds the focus.
  EXPECT_TRUE(r.KeyDown(Key::Escape, {}));
  EXPECT_FALSE(r.Focused(&a));
  EXPECT_TRUE(r.TakeFor(&a).empty());
  EXPECT_EQ(r.TakeKeys({nullptr, Key::Escape}).size(), 1u);
  EXPECT_TRUE(r.TakeKeys({nullptr, Key::Escape}).empty());
  EXPECT_TRUE(r.KeyDown(Key::Escape, {}));  // due although nothing has the focus
  r.PointerDown({110, 10});
  EXPECT_EQ(r.TakeFor(&b).front().Pos, (PointF{10, 10}));  // in b's own coordinates
  EXPECT_FALSE(r.PointerMove({120, 12}));  // over a plain area a drag is nothing yet
  EXPECT_TRUE(r.TakeFor(&b).empty());
  r.PointerUp({120, 12});
  r.KeyDown(Key::Left, {});
  RenderOffscreen({200, 100}, {}, {}, frame, &r);
  EXPECT_TRUE(r.Events().empty());  // what no one took is gone with the frame
}

TEST(GuiEvents, InvalidateAtKeepsTheEarliest) {
  const TimePoint t0 = TimePoint{} + std::chrono::hours(1);
  Frame f = RenderOffscreen({10, 10}, {}, t0, [&](Context& c) {
    c.InvalidateAt(t0 + std::chrono::seconds(4));
    c.InvalidateAt(t0 + std::chrono::seconds(2));
    c.InvalidateAt(t0 + std::chrono::seconds(9));
    c.Disabled().InvalidateAt(t0 + std::chrono::seconds(1));
  });
  EXPECT_FALSE(f.Redraw);
  EXPECT_EQ(f.WakeAt, t0 + std::chrono::seconds(2));
  f = RenderOffscreen({10, 10}, {}, t0, [&](Context& c) { c.InvalidateAt(t0); });
  EXPECT_TRUE(f.Redraw);  // not in the future: at once
  EXPECT_FALSE(f.WakeAt);
}

TEST(GuiList, ScrollsWithinItsExtent) {
  Router r;
  List l;
  int inner = 0;
  auto frame = [&](Context& c) {
    Context lc = c;
    lc.Cs = {{0, 0}, {100, 100}};
    l.Layout(lc, 5, [&](Context& e, int i) {
      if (i == 2) {
        op::Area a;  // a button over the list still lets the wheel through
        a.Tag = &inner;
        a.R = {{0, 0}, {100, 40}};
        e.O->Add(a);
      }
      EXPECT_EQ(e.Cs.Max.X, 100);
      EXPECT_GT(e.Cs.Max.Y, 1000);  // no limit along the axis
      return Dimensions{{100, 40}, 0};
    });
  };
  Frame f = RenderOffscreen({200, 200}, {}, {}, frame, &r);
  EXPECT_EQ(l.Pos, (Position{0, 0}));
  EXPECT_TRUE(r.Scroll({50, 50}, 50));
  EXPECT_FALSE(r.Scroll({150, 150}, 50));  // outside the list
  RenderOffscreen({200, 200}, {}, {}, frame, &r);
  EXPECT_EQ(l.Pos, (Position{1, 10}));
  r.Scroll({50, 50}, 1000);
  f = RenderOffscreen({200, 200}, {}, {}, frame, &r);
  EXPECT_EQ(l.Pos, (Position{2, 20}));  // 200 - 100 is as far as it goes
  r.Scroll({50, 50}, -5000);
  RenderOffscreen({200, 200}, {}, {}, frame, &r);
  EXPECT_EQ(l.Pos, (Position{0, 0}));
}

}  // namespace
}  // namespace stavel::gui
