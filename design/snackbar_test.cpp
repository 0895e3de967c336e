/*
 * Drives a SnackbarHost frame by frame at chosen times and checks its queue, timing, buttons and
 * geometry. Every draw lays the host out once; the tests then read the host's own fields, the size
 * it returned and the fills, texts and input areas of that frame. A click shows its effect only
 * after the next draw, so the tests draw before they check it.
 */
#include "design/snackbar.h"

#include "design/widgets_test.h"

namespace stavel::design {
namespace {

using namespace testing;

struct hostHarness : Harness {
  SnackbarHost host;
  gui::Dimensions dims;
  gui::Frame draw(Duration at) {
    return frame(at, [&](Ctx& c) { dims = host.Layout(c, *th); });
  }
  // The card: the fill in InverseSurface.
  gui::Rect card() const {
    // The first matching fill wins, and a frame without a card gives an empty rectangle.
    for (const PlacedFill& f : ops().fills) {
      if (f.c == gc(th->Colors.InverseSurface)) return f.r;
    }
    return {};
  }
  std::string text() const { return host.current ? host.current->Text : ""; }
};

TEST(Snackbar, QueueInOrderWithDurationsAndWakeUps) {
  hostHarness h;
  EXPECT_FALSE(h.draw(0s).Redraw);
  EXPECT_EQ(h.dims.Size, (gui::Point{0, 0}));
  h.host.Show({.Text = "один"});
  h.host.Show({.Text = "два", .Action = "Повторить"});
  h.host.Show({.Text = "три", .Duration = 2s});

  // Each message: entry, its whole time (counted from entry), a 120 ms exit.
  struct phase {
    const char* text;
    Duration stay;
  };
  // Starts after the empty frame at 0s. With stays of 4, 10 and 2 seconds the three messages enter
  // at 1s, 5.13s and 15.26s.
  Duration t = 1s;
  for (const phase& p : {phase{"один", 4s}, phase{"два", 10s}, phase{"три", 2s}}) {
    SCOPED_TRACE(p.text);
    gui::Frame f = h.draw(t);
    EXPECT_EQ(h.text(), p.text);
    // A message without its own Duration gets 4 s, or 10 s when it has an action; the third keeps
    // the 2 s it asked for.
    EXPECT_EQ(h.host.current->Duration, p.stay);
    EXPECT_EQ(h.host.queue.size(), 0u + (std::string(p.text) == "один"  ? 2
                                         : std::string(p.text) == "два" ? 1
                                                                        : 0));
    EXPECT_TRUE(f.Redraw);  // entering
    ASSERT_TRUE(f.WakeAt);
    EXPECT_EQ(*f.WakeAt, h.t0 + t + p.stay);
    f = h.draw(t + 220ms);
    EXPECT_FALSE(f.Redraw);  // shown: only the wake-up at the time-out
    EXPECT_EQ(*f.WakeAt, h.t0 + t + p.stay);
    f = h.draw(t + p.stay - 1ms);
    EXPECT_FALSE(h.host.leaving);
    f = h.draw(t + p.stay);
    EXPECT_TRUE(h.host.leaving);
    EXPECT_FALSE(f.WakeAt);
    f = h.draw(t + p.stay + 60ms);
    EXPECT_EQ(h.text(), p.text);  // still fading
    // The frame that ends the exit drops the message and takes no space; it does not yet bring in
    // the next one, hence the redraw request.
    f = h.draw(t + p.stay + 120ms);
    EXPECT_FALSE(h.host.current);
    EXPECT_TRUE(f.Redraw);  // so that the next one can enter
    EXPECT_EQ(h.dims.Size, (gui::Point{0, 0}));
    t += p.stay + 130ms;
  }
  EXPECT_FALSE(h.draw(t).Redraw);
}

TEST(Snackbar, ActionAndCloseButtons) {
  hostHarness h;
  int actions = 0;
  h.host.Show({.Text = "Не удалось", .Tone = SnackbarError, .Action = "Повторить", .OnAction = [&] {
                 ++actions;
               }});
  h.draw(0s);
  gui::Frame f = h.draw(1s);
  const gui::AreaInfo* act = Harness::area(f, static_cast<gui::Clickable*>(&h.host.action));
  const gui::AreaInfo* cls = Harness::area(f, static_cast<gui::Clickable*>(&h.host.close));
  ASSERT_NE(act, nullptr);
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(cls->Label, "Close");
  EXPECT_EQ(cls->Bounds.Dx(), 30);
  EXPECT_EQ(cls->Bounds.Dy(), 30);
  // With an action the card is the button's height plus 24.
  EXPECT_EQ(h.card().Dy(), act->Bounds.Dy() + 24);
  h.click(Harness::mid(act->Bounds));
  h.draw(2s);
  EXPECT_EQ(actions, 1);
  EXPECT_TRUE(h.host.leaving);
  // A second press during the exit calls it again.
  h.click(Harness::mid(act->Bounds));
  h.draw(2s + 50ms);
  EXPECT_EQ(actions, 2);
  // The second press does not restart the exit, which still ends 120 ms after the frame at 2s.
  h.draw(2s + 120ms);
  EXPECT_FALSE(h.host.current);

  h.host.Show({.Text = "Сохранено", .Tone = SnackbarSuccess, .Action = "Отменить", .OnAction = [&] {
                 ++actions;
               }});
  h.draw(3s);
  f = h.draw(4s);
  h.click(Harness::mid(Harness::area(f, static_cast<gui::Clickable*>(&h.host.close))->Bounds));
  h.draw(5s);
  EXPECT_TRUE(h.host.leaving);
  EXPECT_EQ(actions, 2);
}

TEST(Snackbar, CloseDuringEntryReversesFromWhereItIs) {
  hostHarness h;
  h.host.Show({.Text = "Привет"});
  h.draw(0s);
  gui::Frame f = h.draw(50ms);
  const float mid = h.host.t.cur;
  EXPECT_GT(mid, 0);
  EXPECT_LT(mid, 1);
  h.click(Harness::mid(Harness::area(f, static_cast<gui::Clickable*>(&h.host.close))->Bounds));
  h.draw(60ms);
  EXPECT_TRUE(h.host.leaving);
  // The exit must start from the progress the entry has reached, not jump to 1 first; 0.05 allows
  // for a small step between the frames at 50 and 60 ms.
  EXPECT_LE(h.host.t.cur, mid + 0.05f);
  // The exit takes its full 120 ms from the frame at 60 ms, though the entry was cut short:
  // present at 179 ms, gone at 180 ms.
  h.draw(60ms + 119ms);
  EXPECT_TRUE(h.host.current);
  h.draw(60ms + 120ms);
  EXPECT_FALSE(h.host.current);
}

TEST(Snackbar, NegativeDurationNeverShows) {
  hostHarness h;
  h.host.Show({.Text = "мимо", .Duration = -1s});
  h.host.Show({.Text = "потом"});
  gui::Frame f = h.draw(0s);
  EXPECT_EQ(h.dims.Size, (gui::Point{0, 0}));
  EXPECT_TRUE(h.ops().fills.empty());
  // The dropped message costs one empty frame, and the redraw it asks for brings in the next
  // message.
  EXPECT_TRUE(f.Redraw);
  h.draw(10ms);
  EXPECT_EQ(h.text(), "потом");
}

TEST(Snackbar, GeometryTonesAndPlace) {
  struct tc {
    int window, width;
    SnackbarTone tone;
    const char* icon;  // the symbol shown, empty for none
    tokens::Color tokens::Colors::*color;
  };
  // The card is the window less 16 on each side, at most 560 wide: 400 gives 368, 1200 gives 560.
  // A tone outside the enum shows no symbol, like SnackbarInfo; the null colour of such rows is
  // not read, as the icon text is tested first.
  const tc cases[] = {
      {400, 368, SnackbarInfo, "", nullptr},
      {1200, 560, SnackbarSuccess, "check_circle", &tokens::Colors::Success},
      {800, 560, SnackbarError, "error", &tokens::Colors::Error},
      {800, 560, static_cast<SnackbarTone>(7), "", nullptr},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.window);
    hostHarness h;
    h.size = {c.window, 700};
    h.th->Lang = "ru";
    h.host.Show({.Text = "Готово", .Tone = c.tone});
    h.draw(0s);
    gui::Frame f = h.draw(1s);
    EXPECT_EQ(h.dims.Size, (gui::Point{c.window, 700}));
    const gui::Rect card = h.card();
    EXPECT_EQ(card.Dx(), c.width);
    EXPECT_EQ(card.Min.X, (c.window - c.width) / 2);
    EXPECT_EQ(card.Dy(), 54);  // the 30 dp close button sets the height
    EXPECT_EQ(card.Max.Y, 700 - 24);
    Walked w = h.ops();
    auto text = w.text("Готово");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->c, gc(h.th->Colors.InverseOnSurface));
    if (*c.icon) {
      auto ic = w.text(c.icon);
      ASSERT_TRUE(ic);
      EXPECT_EQ(ic->c, gc(h.th->Colors.*c.color));
      EXPECT_EQ(text->at.X, card.Min.X + 16 + 20 + 16);
    } else {
      EXPECT_EQ(text->at.X, card.Min.X + 16);
    }
    EXPECT_EQ(Harness::area(f, static_cast<gui::Clickable*>(&h.host.close))->Label, "Закрыть");
    // Halfway down the 54 card and inside its left inset, where no symbol or text covers the fill.
    EXPECT_EQ(f.Img.At(card.Min.X + 8, card.Min.Y + 27), gc(h.th->Colors.InverseSurface));
  }
  // An own icon keeps the tone's colour.
  hostHarness h;
  h.host.Show({.Text = "x", .Tone = SnackbarSuccess, .Icon = "wifi"});
  h.draw(0s);
  EXPECT_EQ(h.ops().text("wifi")->c, gc(h.th->Colors.Success));
  EXPECT_FALSE(h.ops().text("check_circle"));
}

}  // namespace
}  // namespace stavel::design
