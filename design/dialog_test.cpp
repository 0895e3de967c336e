#include "design/dialog.h"

#include "design/textfield.h"
#include "design/widgets_test.h"

namespace stavel::design {
namespace {

using namespace testing;

struct dialogHarness : Harness {
  DialogState st;
  gui::Constraints bodyCs;  // what the body was given
  int bodyH = 100;
  std::function<void(DialogStyle&)> setup = [](DialogStyle&) {};
  gui::Dimensions dims;

  gui::Frame draw(Duration at) {
    return frame(at, [&](Ctx& c) {
      DialogStyle d = Dialog(*th, st, "Выйти?");
      setup(d);
      dims = d.Layout(c, [&](Ctx& b) {
        bodyCs = b.Cs;
        return gui::Dimensions{{b.Cs.Min.X, bodyH}, 0};
      });
    });
  }
  gui::Rect card(const gui::Frame& f) const {
    const gui::AreaInfo* a = area(f, &st.card);
    return a ? a->Bounds : gui::Rect{};
  }
};

TEST(Dialog, CentredCardSizes) {
  struct tc {
    gui::Point window;
    int card, content, maxH;
  };
  const tc cases[] = {{{800, 600}, 420, 372, 504}, {{400, 600}, 352, 304, 504}};
  for (const tc& c : cases) {
    dialogHarness h;
    h.size = c.window;
    h.setup = [](DialogStyle& d) { d.Title.clear(); };
    h.bodyH = 2000;  // taller than the room: the body scrolls
    h.st.Open();
    h.draw(0s);
    gui::Frame f = h.draw(1s);
    EXPECT_EQ(h.dims.Size, c.window);
    EXPECT_EQ(h.bodyCs.Min.X, c.content);
    EXPECT_EQ(h.bodyCs.Max.X, c.content);
    EXPECT_GT(h.bodyCs.Max.Y, 100000);  // no height limit for the body
    // With nothing else in it, the body's list takes the whole content height.
    const gui::Rect r = h.card(f);
    EXPECT_EQ(r.Dx(), c.card);
    EXPECT_EQ(r.Dy(), c.maxH + 48);
    EXPECT_EQ(r.Min.X, (c.window.X - c.card) / 2);
    EXPECT_EQ(r.Min.Y, (c.window.Y - r.Dy()) / 2);
  }
}

TEST(Dialog, PartsAroundTheBodyTakeTheirRoom) {
  dialogHarness h;
  h.bodyH = 2000;
  h.setup = [](DialogStyle& d) {
    d.Icon = "logout";
    d.Actions = {[](Ctx&) {
                   return gui::Dimensions{{80, 40}, 0};
                 },
                 [](Ctx&) {
                   return gui::Dimensions{{100, 40}, 0};
                 }};
  };
  h.st.Open();
  h.draw(0s);
  gui::Frame f = h.draw(1s);
  Walked w = h.ops();
  auto title = w.text("Выйти?");
  ASSERT_TRUE(title);
  const gui::Rect card = h.card(f);
  // icon (24) + 16 + title + 16 + body + 16 + actions (40 + 8) = 504.
  const int body = 504 - (24 + 16) - (title->size.Y + 16) - (48 + 16);
  EXPECT_EQ(card.Dy(), 504 + 48);
  EXPECT_EQ(title->at.X, card.Min.X + 24);
  EXPECT_EQ(title->at.Y, card.Min.Y + 24 + 24 + 16);
  EXPECT_EQ(w.text("logout")->c, gc(h.th->Colors.Primary));
  const gui::AreaInfo* list = Harness::area(f, &h.st.body);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Bounds.Dy(), body);
  EXPECT_EQ(list->Bounds.Dx(), 372);
  // The body scrolls under the wheel.
  h.r.Scroll(Harness::mid(list->Bounds), 300);
  h.draw(2s);
  EXPECT_EQ(h.st.body.Pos.Offset, 300);
  h.st.Close();
  h.draw(3s);
  h.st.Open();
  h.draw(4s);
  EXPECT_EQ(h.st.body.Pos.Offset, 300);  // kept while closed
}

// The scrim scales the role's own alpha once: a translucent role stays
// translucent, not squared.
TEST(Dialog, ScrimScalesTheRoleAlphaOnce) {
  dialogHarness h;
  h.st.Open();
  h.draw(0s);
  h.th->Colors.Scrim = {0, 0, 0, 128};  // after the theme took this width
  h.draw(1s);
  bool scrim = false;
  for (const PlacedFill& p : h.ops().fills) {
    if (p.r == gui::Rect{{0, 0}, {800, 600}}) {
      scrim = true;
      EXPECT_EQ(p.c.A, 51);  // 128 x 0.4
    }
  }
  EXPECT_TRUE(scrim);
}

TEST(Dialog, OpensWithScrimAndScaleAndClosesAtOnce) {
  dialogHarness h;
  const tokens::Colors& c = h.th->Colors;
  EXPECT_EQ(h.draw(0s).Areas.size(), 0u);
  EXPECT_EQ(h.dims.Size, (gui::Point{0, 0}));
  h.st.Open();
  gui::Frame f = h.draw(1s);
  EXPECT_TRUE(f.Redraw);
  // First frame: a transparent scrim and the card at 0 % and 94 %.
  bool zeroLayer = false;
  float scale = 0;
  for (const gui::Op& o : h.last.List()) {
    if (auto* p = std::get_if<gui::op::PushOpacity>(&o)) zeroLayer |= p->Alpha == 0;
    if (auto* p = std::get_if<gui::op::PushTransform>(&o)) {
      if (p->T.A != 1) scale = p->T.A;
    }
  }
  EXPECT_TRUE(zeroLayer);
  EXPECT_FLOAT_EQ(scale, 0.94f);
  for (const PlacedFill& p : h.ops().fills) {
    EXPECT_NE(p.r, (gui::Rect{{0, 0}, {800, 600}})) << "no scrim drawn yet";
  }
  f = h.draw(1s + 380ms);
  EXPECT_FALSE(f.Redraw);
  bool scrim = false;
  for (const PlacedFill& p : h.ops().fills) {
    if (p.r == gui::Rect{{0, 0}, {800, 600}}) {
      scrim = true;
      EXPECT_EQ(p.c, gc(tokens::WithAlpha(c.Scrim, 0.4f)));
    }
  }
  EXPECT_TRUE(scrim);
  EXPECT_EQ(f.Img.At(10, 10), gc(tokens::WithAlpha(c.Scrim, 0.4f)));
  for (const gui::Op& o : h.last.List()) {
    EXPECT_FALSE(std::holds_alternative<gui::op::PushOpacity>(o));
  }
  const gui::AreaInfo* label = nullptr;
  for (const gui::AreaInfo& a : f.Areas) {
    if (a.Label == "Выйти?") label = &a;
  }
  EXPECT_NE(label, nullptr);

  // A press on the card does not close it; one on the scrim does.
  h.click(Harness::mid(h.card(f)));
  h.draw(2s);
  EXPECT_TRUE(h.st.IsOpen());
  h.click({5, 5});
  f = h.draw(3s);
  EXPECT_FALSE(h.st.IsOpen());
  EXPECT_TRUE(h.st.Dismissed());
  EXPECT_EQ(h.dims.Size, (gui::Point{0, 0}));
  EXPECT_TRUE(f.Areas.empty());

  // Open again: from 0 again, and the flag stays.
  h.draw(4s);
  h.st.Open();
  h.draw(5s);
  EXPECT_EQ(h.st.t.cur, 0);
  EXPECT_TRUE(h.st.Dismissed());
}

TEST(Dialog, EscapeWithoutModifiersCloses) {
  const gui::Modifiers mods[] = {{true, false, false, false},
                                 {false, true, false, false},
                                 {false, false, true, false},
                                 {false, false, false, true}};
  for (const gui::Modifiers& m : mods) {
    dialogHarness h;
    h.st.Open();
    h.draw(0s);
    h.r.KeyDown(gui::Key::Escape, m);
    h.r.KeyUp(gui::Key::Escape, m);
    h.draw(1s);
    EXPECT_TRUE(h.st.IsOpen());
  }
  dialogHarness h;
  h.st.Open();
  h.draw(0s);
  h.r.KeyUp(gui::Key::Escape, {});  // a release alone is no press
  h.draw(1s);
  EXPECT_TRUE(h.st.IsOpen());
  h.r.KeyDown(gui::Key::Escape, {});
  h.draw(2s);
  EXPECT_FALSE(h.st.IsOpen());
  EXPECT_TRUE(h.st.Dismissed());

  // A close by the caller is no dismissal.
  dialogHarness k;
  k.st.Open();
  k.draw(0s);
  k.st.Close();
  k.draw(1s);
  EXPECT_FALSE(k.st.Dismissed());
}

TEST(Dialog, SheetRisesFromTheBottom) {
  dialogHarness h;
  h.setup = [](DialogStyle& d) {
    d.Sheet = true;
    d.Title.clear();
  };
  h.bodyH = 2000;
  h.st.Open();
  gui::Frame f = h.draw(0s);
  EXPECT_TRUE(h.card(f).Empty());  // still wholly below the edge
  h.draw(190ms);
  const float p = h.st.t.cur;
  f = h.draw(190ms);
  EXPECT_EQ(h.card(f).Min.Y, 600 - static_cast<int>(540 * p));
  f = h.draw(1s);
  const gui::Rect r = h.card(f);
  EXPECT_EQ(r, (gui::Rect{{0, 60}, {800, 600}}));  // 90 % of 600
  EXPECT_EQ(h.bodyCs.Max.X, 800 - 48);
  EXPECT_EQ(Harness::area(f, &h.st.body)->Bounds.Dy(), 464);
  bool handle = false;
  for (const PlacedFill& p : h.ops().fills) {
    if (p.r == gui::Rect{{384, 84}, {416, 88}}) handle = p.c == gc(h.th->Colors.OutlineVariant);
  }
  EXPECT_TRUE(handle);
}

}  // namespace
}  // namespace stavel::design

namespace stavel::design {
namespace {

using namespace testing;

// The dialog's field takes the focus when it opens, so typing goes there;
// Tab reaches its actions, and Escape still closes it.
TEST(Dialog, FocusStaysWithTheControlsInside) {
  Harness h;
  DialogState st;
  Editor ed;
  Clickable ok;
  auto draw = [&](Duration t) {
    return h.frame(t, [&](Ctx& c) {
      DialogStyle d = Dialog(*h.th, st, "Правило");
      d.Actions = {[&](Ctx& g) {
        interaction in{tokens::CornerFull,
                       h.th->Colors.Primary,
                       0,
                       gui::Semantic::Button,
                       "Сохранить",
                       nullptr,
                       h.th.get(),
                       {}};
        return ok.layout(g, in, [](Ctx& b) { return gui::Dimensions{{b.Dp(96), b.Dp(40)}, 0}; });
      }};
      d.Layout(c, [&](Ctx& b) {
        TextFieldStyle f = TextField(*h.th, ed);
        f.Label = "Домены";
        return f.Layout(b);
      });
    });
  };
  st.Open();
  draw(0s);
  gui::Frame f = draw(1s);
  ASSERT_NE(Harness::area(f, static_cast<gui::Editor*>(&ed)), nullptr);
  h.r.TextInput("ya.ru");
  draw(2s);
  EXPECT_EQ(ed.Text(), "ya.ru");
  h.r.KeyDown(gui::Key::Tab, {});
  draw(3s);
  Ctx c{.Src = {&h.r, true}};
  EXPECT_TRUE(ok.Focused(c));
  h.r.KeyDown(gui::Key::Enter, {});
  EXPECT_TRUE(ok.Clicked(c));
  EXPECT_TRUE(st.IsOpen());
  h.r.KeyDown(gui::Key::Escape, {});
  draw(4s);
  EXPECT_FALSE(st.IsOpen());
  EXPECT_TRUE(st.Dismissed());
  EXPECT_FALSE(ok.Focused(c));
}

// A page with an opener and a destructive control, and over it a dialog
// with a field and two actions: the dialog holds the keyboard while open.
struct pageWithDialog {
  Harness h;
  DialogState st;
  Editor ed;
  Clickable open, del, cancel, save;
  int opened = 0, deleted = 0, saved = 0;
  std::vector<const void*> focus;  // what held the focus after each frame

  static gui::Dimensions button(Ctx& g, Clickable& c, const char* label) {
    c.Add(g, {g.Dp(96), g.Dp(40)}, gui::Semantic::Button, label);
    return gui::Dimensions{{g.Dp(96), g.Dp(40)}, 0};
  }
  gui::Frame draw(Duration t) {
    gui::Frame f = h.frame(t, [&](Ctx& c) {
      if (open.Clicked(c)) {
        ++opened;
        st.Open();
      }
      deleted += del.Clicks(c);
      for (auto [x, cl, label] : {std::tuple{0, &open, "Добавить"}, {200, &del, "Удалить"}}) {
        c.O->PushOffset({x, 0});
        button(c, *cl, label);
        c.O->Pop();
      }
      if (cancel.Clicked(c)) st.Close();
      saved += save.Clicks(c);
      DialogStyle d = Dialog(*h.th, st, "Новое правило");
      d.Actions = {[&](Ctx& g) { return button(g, cancel, "Отмена"); },
                   [&](Ctx& g) { return button(g, save, "Сохранить"); }};
      d.Layout(c, [&](Ctx& b) { return TextField(*h.th, ed).Layout(b); });
    });
    focus.push_back(h.r.FocusedTag());
    return f;
  }
  const void* field() const { return static_cast<const gui::Editor*>(&ed); }
};

TEST(Dialog, HoldsTheKeyboardWhileOpen) {
  pageWithDialog p;
  Duration t = 0s;
  p.draw(t);
  p.h.r.KeyDown(gui::Key::Tab, {});  // the opener
  p.h.r.KeyDown(gui::Key::Enter, {});
  p.draw(t += 1s);  // opens the dialog
  ASSERT_TRUE(p.st.IsOpen());
  p.draw(t += 1s);
  EXPECT_EQ(p.h.r.FocusedTag(), p.field()) << "the first field takes the focus";

  // Tab and Shift+Tab cycle through the field and the two actions only;
  // Space and Enter on the page's hidden controls never happen.
  const std::vector<const void*> forward = {&p.cancel, &p.save, p.field(), &p.cancel};
  for (const void* want : forward) {
    p.h.r.KeyDown(gui::Key::Tab, {});
    p.draw(t += 1s);
    EXPECT_EQ(p.h.r.FocusedTag(), want);
  }
  p.h.r.KeyDown(gui::Key::Tab, {true, false, false, false});
  p.draw(t += 1s);
  EXPECT_EQ(p.h.r.FocusedTag(), p.field());
  p.h.r.KeyDown(gui::Key::Tab, {true, false, false, false});
  p.draw(t += 1s);
  EXPECT_EQ(p.h.r.FocusedTag(), &p.save);
  for (int i = 0; i < 12; ++i) {
    p.h.r.KeyDown(gui::Key::Tab, {});
    p.h.r.KeyDown(gui::Key::Space, {});
    p.h.r.KeyUp(gui::Key::Space, {});
    p.draw(t += 1s);
    if (!p.st.IsOpen()) break;  // Space on "Отмена" closes it
  }
  EXPECT_EQ(p.deleted, 0) << "the page beneath took a key";
  EXPECT_EQ(p.opened, 1);
  for (const void* f : p.focus) EXPECT_NE(f, &p.del);

  // Escape closes it and gives the focus back to the opener.
  p.st.Open();
  p.draw(t += 1s);
  EXPECT_EQ(p.h.r.FocusedTag(), p.field());
  p.h.r.KeyDown(gui::Key::Escape, {});
  p.draw(t += 1s);
  EXPECT_FALSE(p.st.IsOpen());
  p.draw(t += 1s);
  EXPECT_EQ(p.h.r.FocusedTag(), &p.open);
  p.h.r.KeyDown(gui::Key::Enter, {});  // so Enter opens it again
  p.draw(t += 1s);
  EXPECT_EQ(p.opened, 2);
  EXPECT_TRUE(p.st.IsOpen());
}

TEST(Dialog, OpenedWithThePointerGivesTheFocusBackToItsOpener) {
  pageWithDialog p;
  gui::Frame f = p.draw(0s);
  p.h.click(Harness::mid(Harness::area(f, &p.open)->Bounds));
  p.draw(1s);
  f = p.draw(2s);
  ASSERT_TRUE(p.st.IsOpen());
  EXPECT_EQ(p.h.r.FocusedTag(), p.field());
  // A click on the card takes the focus off the field; Tab finds the
  // dialog's controls again, not the page's.
  const gui::Rect card = Harness::area(f, &p.st.card)->Bounds;
  p.h.click({card.Min.X + 4.0f, card.Min.Y + 4.0f});
  p.draw(3s);
  EXPECT_EQ(p.h.r.FocusedTag(), nullptr);
  p.h.r.KeyDown(gui::Key::Tab, {});
  p.draw(4s);
  EXPECT_EQ(p.h.r.FocusedTag(), p.field());
  p.h.click(Harness::mid(Harness::area(f, &p.cancel)->Bounds));
  p.draw(5s);
  p.draw(6s);
  EXPECT_FALSE(p.st.IsOpen());
  EXPECT_EQ(p.h.r.FocusedTag(), &p.open);
}

// The actions are measured before they are drawn; the measuring pass must
// not pull their state layers back, or a hovered button would never light up
// and would ask for frames for ever.
TEST(Dialog, HoveredActionLightsUpAndSettles) {
  Harness h;
  DialogState st;
  Clickable ok;
  auto draw = [&](Duration t) {
    return h.frame(t, [&](Ctx& c) {
      DialogStyle d = Dialog(*h.th, st, "Правило");
      d.Actions = {[&](Ctx& g) {
        interaction in{tokens::CornerFull, h.th->Colors.Primary, 0.97f, gui::Semantic::Button,
                       "Сохранить",        nullptr,              h.th.get(), {}};
        return ok.layout(g, in, [](Ctx& b) { return gui::Dimensions{{b.Dp(96), b.Dp(40)}, 0}; });
      }};
      d.Layout(c, [](Ctx& b) { return gui::Dimensions{{b.Cs.Min.X, 100}, 0}; });
    });
  };
  st.Open();
  draw(0s);
  gui::Frame f = draw(1s);
  const gui::AreaInfo* a = Harness::area(f, static_cast<gui::Clickable*>(&ok));
  ASSERT_NE(a, nullptr);
  // The action took the focus when the dialog opened; a press on the card
  // takes it off, so that what lights up is the hover alone.
  EXPECT_EQ(h.r.FocusedTag(), static_cast<gui::Clickable*>(&ok));
  const gui::Rect card = Harness::area(f, &st.card)->Bounds;
  h.click({card.Min.X + 4.0f, card.Min.Y + 4.0f});
  draw(1s + 500ms);
  const gui::PointF at = Harness::mid(a->Bounds);
  h.r.PointerMove(at);
  draw(2s);
  draw(2s + 35ms);
  EXPECT_GT(ok.layer.cur, 0);
  draw(2s + 70ms);
  f = draw(2s + 100ms);
  EXPECT_FLOAT_EQ(ok.layer.cur, 0.08f);
  EXPECT_FALSE(f.Redraw);
  h.r.PointerDown(at);
  draw(3s);
  draw(3s + 70ms);
  EXPECT_FLOAT_EQ(ok.press.cur, 0.97f);
  EXPECT_FLOAT_EQ(ok.layer.cur, 0.10f);
  h.r.PointerUp(at);
}

}  // namespace
}  // namespace stavel::design
