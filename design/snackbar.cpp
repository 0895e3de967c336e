/*
 * Shows queued messages one at a time as a card that fades and slides in near the bottom edge.
 * Layout runs once per frame: it takes the next message when none is current, turns clicks and
 * elapsed time into the leaving flag, then lets one tween drive both opacity and offset. The
 * private snackbar method builds the card, whose two clickables are read at the start of a later
 * Layout. When the fade-out reaches 0 the message is dropped, and the following frame takes the
 * next one.
 */
#include "design/snackbar.h"

#include <algorithm>
#include <cmath>

namespace stavel::design {

using namespace std::chrono_literals;
using gui::Point;

gui::Dimensions SnackbarHost::Layout(Ctx& gtx, const Theme& th) {
  if (!current) {
    if (queue.empty()) return {};
    SnackbarMessage m = std::move(queue.front());
    queue.pop_front();
    if (m.Duration == design::Duration::zero()) m.Duration = m.Action.empty() ? 4s : 10s;
    current = std::move(m);
    shown = gtx.Now;
    leaving = false;
    // A fresh tween jumps to its first target, so a zero-length step to 0 comes first; without it
    // the card would appear at full opacity instead of fading in.
    t = tween{};
    t.animate(0, design::Duration{}, tokens::EaseEmphasized, gtx);
  }
  if (action.Clicks(gtx) > 0) {
    // The callback may call Show, which only appends to the queue, so current stays valid here.
    if (current->OnAction) current->OnAction();
    leaving = true;
  }
  if (close.Clicks(gtx) > 0) leaving = true;
  if (!leaving && gtx.Now - shown >= current->Duration) leaving = true;
  // Asks for a frame at the deadline; with no input and no running animation, nothing else here
  // would bring the timeout check round again.
  if (!leaving) gtx.InvalidateAt(shown + current->Duration);

  float p;
  if (leaving) {
    p = t.animate(0, 120ms, tokens::EaseAccelerate, gtx);
    if (p == 0) {
      current.reset();
      gtx.Invalidate();
      return {};
    }
  } else {
    p = t.animate(1, 220ms, tokens::EaseEmphasized, gtx);
  }

  const int W = gtx.Cs.Max.X, H = gtx.Cs.Max.Y;
  Ctx mc = gtx;
  mc.Cs = {{0, 0}, {std::min(gtx.Dp(560), W - 2 * gtx.Dp(16)), H}};
  const SnackbarMessage m = *current;  // OnAction may Show more while drawn
  auto [call, d] = record(mc, [&](Ctx& g) { return snackbar(g, th, m); });
  const int x = (W - d.Size.X) / 2;
  // The size must be known first, hence the recording above. At 1 px per dp, with H = 600 and a
  // card 48 high, y runs from 544 at p = 0 to 528 at p = 1, and back while leaving.
  const int y = static_cast<int>(static_cast<float>(H) + (1 - p) * static_cast<float>(gtx.Dp(16)) -
                                 static_cast<float>(gtx.Dp(24)) - static_cast<float>(d.Size.Y));
  gtx.O->PushOffset({x, y});
  withAlpha(gtx, p, [&](Ctx& g) {
    g.O->AddCall(call);
    return d;
  });
  gtx.O->Pop();
  return {{W, H}, 0};
}

gui::Dimensions SnackbarHost::snackbar(Ctx& gtx, const Theme& th, const SnackbarMessage& m) {
  const tokens::Colors& c = th.Colors;
  std::string iconName = m.Icon;
  tokens::Color iconColor = c.InversePrimary;
  // A message's own icon wins over the tone's, but success and error still set its colour.
  switch (m.Tone) {
    case SnackbarSuccess:
      if (iconName.empty()) iconName = "check_circle";
      iconColor = c.Success;
      break;
    case SnackbarError:
      if (iconName.empty()) iconName = "error";
      iconColor = c.Error;
      break;
    default:
      break;
  }
  const int M = gtx.Cs.Max.X;
  // The 28 dp are 16 on the left and 12 on the right; the same sum is added back to the card's
  // width below.
  const int rw = std::max(0, M - gtx.Dp(28));
  const int g16 = gtx.Dp(16);
  auto gap = [g16](Ctx&) { return gui::Dimensions{{g16, 0}, 0}; };

  std::vector<gui::FlexChild> kids;
  if (!iconName.empty()) {
    IconStyle ic = icon(th, iconName, false, iconColor, 20);
    kids.push_back(gui::Rigid([ic](Ctx& g) { return ic.Layout(g); }));
    kids.push_back(gui::Rigid(gap));
  }
  LabelStyle text = Label(th, th.Typography.BodyMd, m.Text);
  text.Color = c.InverseOnSurface;
  kids.push_back(gui::Flexed(1, [text](Ctx& g) {
    Ctx lc = g;
    lc.Cs.Min.Y = 0;
    return text.Layout(lc);
  }));
  if (!m.Action.empty()) {
    kids.push_back(gui::Rigid(gap));
    kids.push_back(gui::Rigid([&](Ctx& g) {
      interaction in{
          tokens::CornerFull, c.InversePrimary, 0, gui::Semantic::Button, "", nullptr, &th, {}};
      LabelStyle l = Label(th, th.Typography.LabelLg, m.Action);
      l.Color = c.InversePrimary;
      l.MaxLines = 1;
      // The padding lies inside the clickable, so it belongs to the button's area.
      return action.layout(g, in, [&](Ctx& b) {
        const int v = b.Dp(8), h = b.Dp(12);
        Ctx lc = loose(b);
        auto [call, d] = record(lc, [&](Ctx& x) { return l.Layout(x); });
        at(b, {h, v}, call);
        return gui::Dimensions{{d.Size.X + 2 * h, d.Size.Y + 2 * v}, 0};
      });
    }));
  }
  kids.push_back(gui::Rigid(gap));
  kids.push_back(gui::Rigid([&](Ctx& g) {
    interaction in{tokens::CornerFull,
                   c.InverseOnSurface,
                   0,
                   gui::Semantic::Button,
                   th.str("close"),
                   nullptr,
                   &th,
                   {}};
    IconStyle ic =
        icon(th, "close", false,
             tokens::WithAlpha(c.InverseOnSurface, 0.8f), 18);
    return close.layout(g, in, [&](Ctx& b) {
      const int s = b.Dp(6);
      auto [call, d] = record(b, [&](Ctx& x) { return ic.Layout(x); });
      at(b, {s, s}, call);
      return gui::Dimensions{{d.Size.X + 2 * s, d.Size.Y + 2 * s}, 0};
    });
  }));
  Ctx rc = gtx;
  rc.Cs = {{rw, 0}, {rw, gtx.Cs.Max.Y}};
  auto [row, rd] = record(rc, [&](Ctx& g) {
    return gui::Flex{gui::Axis::Horizontal, gui::Align::Middle}.Layout(g, kids);
  });
  // A row 20 high gives 44, raised to 48; one 40 high gives 64.
  const Point size{rd.Size.X + gtx.Dp(28), std::max(gtx.Dp(48), rd.Size.Y + gtx.Dp(24))};
  shadow(th, size, 3, tokens::Round(8), gtx, true);
  fill(size, c.InverseSurface, tokens::Round(8), gtx);
  at(gtx, {g16, (size.Y - rd.Size.Y) / 2}, row);
  return {size, 0};
}

}  // namespace stavel::design
