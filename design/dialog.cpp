/*
 * Runs a modal dialog frame by frame: it takes the input first, then draws the scrim, and records
 * the content before placing it, because the card or sheet gets its size from the content. What
 * lasts between frames is in the caller's DialogState; the style only points to it and to the
 * theme, so both must outlive the style. Each push and the opened modal scope must be closed again
 * on both the card and the sheet path.
 */
#include "design/dialog.h"

#include <algorithm>

namespace stavel::design {

using namespace std::chrono_literals;
using gui::Point;

DialogStyle Dialog(Theme& th, DialogState& state, std::string title) {
  DialogStyle s;
  s.Title = std::move(title);
  s.th = &th;
  s.state = &state;
  return s;
}

namespace {

// An input area without a class of its own that only stops the pointer.
void target(Ctx& gtx, const gui::Clickable& c, Point size) {
  gui::op::Area a;
  // The address of the clickable is its tag, so it has to stay the same from frame to frame.
  a.Tag = gtx.Src.Enabled ? &c : nullptr;
  a.R = gui::Rect{{0, 0}, size};
  gtx.O->Add(std::move(a));
}

}  // namespace

// Must come after the surface's fill and before the content, so that it lies over the scrim's
// target but under the controls of the dialog.
void DialogStyle::swallow(Ctx& gtx, Point size) const {
  gtx.O->PushClip(gui::RRect{gui::Rect{{0, 0}, size}});
  target(gtx, state->card, size);
  gtx.O->Pop();
}

// Stacks icon, title, body and actions, and gives the body what the others leave. With 504 px of
// height at 1 px per dp, an icon and 40 px actions but no title, the body gets 504 - (24 + 16) -
// (48 + 16) = 400.
gui::Dimensions DialogStyle::content(Ctx& gtx, const gui::Widget& body) const {
  const int cw = gtx.Cs.Max.X, maxH = gtx.Cs.Max.Y;
  const int gap = gtx.Dp(16);
  const tokens::Colors& c = th->Colors;

  gui::Widget iconPart, titlePart, actionsPart;
  if (!Icon.empty()) {
    // Captured by value below, as this local is gone by the time the widget is measured and drawn.
    IconStyle ic = icon(*th, Icon, false, c.Primary, 24);
    iconPart = [ic](Ctx& g) { return ic.Layout(g); };
  }
  if (!Title.empty()) {
    LabelStyle l = Label(*th, th->Typography.HeadlineSm, Title);
    titlePart = [l](Ctx& g) { return l.Layout(g); };
  }
  if (!Actions.empty()) {
    actionsPart = [this, cw, maxH](Ctx& g) {
      Ctx rc = g;
      rc.Cs = {{0, 0}, {cw, maxH}};
      // Recorded first, because the row's width is needed to push it to the right edge: a row 188
      // wide in 372 starts at x = 184.
      auto [call, d] = record(rc, [&](Ctx& r) { return row(r, 8, Actions); });
      at(g, {cw - d.Size.X, g.Dp(8)}, call);
      return gui::Dimensions{{cw, d.Size.Y + g.Dp(8)}, 0};
    };
  }
  auto partCtx = [&](Ctx& base) {
    Ctx pc = base;
    pc.Cs = {{cw, 0}, {cw, maxH}};
    return pc;
  };

  // The parts around the body are measured first (never drawn) to learn how
  // much height the body may take. They see the same input as when they are
  // drawn: under a disabled context an action button's state layer and
  // pressed scale would be turned back to rest in every frame and never move.
  int remaining = maxH;
  for (const gui::Widget* w : {&iconPart, &titlePart, &actionsPart}) {
    if (!*w) continue;
    Ctx mc = partCtx(gtx);
    auto [call, d] = record(mc, *w);
    (void)call;
    // The body is always placed, so each other part that is present adds exactly one gap.
    remaining -= d.Size.Y + gap;
  }
  // Parts taller than the room would otherwise give the body a negative height.
  remaining = std::max(0, remaining);

  int y = 0;
  bool first = true;
  auto place = [&](const gui::Widget& w, Ctx pc) {
    if (!first) y += gap;
    first = false;
    auto [call, d] = record(pc, w);
    at(gtx, {0, y}, call);
    y += d.Size.Y;
  };
  if (iconPart) place(iconPart, partCtx(gtx));
  if (titlePart) place(titlePart, partCtx(gtx));
  {
    Ctx lc = gtx;
    lc.Cs = {{cw, 0}, {cw, remaining}};
    state->body.Ax = gui::Axis::Vertical;
    // The body is the single item of a list, which is what lets it scroll.
    place([&](Ctx& g) { return state->body.Layout(g, 1, [&](Ctx& e, int) { return body(e); }); },
          lc);
  }
  if (actionsPart) place(actionsPart, partCtx(gtx));
  return {{cw, y}, 0};
}

gui::Dimensions DialogStyle::Layout(Ctx& gtx, const gui::Widget& body) const {
  DialogState& st = *state;
  if (!st.open) {
    // Lets the next opening start from 0 again.
    st.t = tween{};
    return {};
  }
  if (st.scrim.Clicks(gtx) > 0) {
    st.open = false;
    st.dismissed = true;
  }
  if (gtx.Src.Active()) {
    for (const gui::Event& e : gtx.Src.R->TakeKeys(gui::KeyFilter{nullptr, gui::Key::Escape})) {
      if (e.Down) {
        st.open = false;
        st.dismissed = true;
      }
    }
  }
  // Nothing has been drawn and no modal scope opened yet, so a dismissal takes effect in this very
  // frame.
  if (!st.open) return {};
  // Seeds the tween at 0, so that the first open frame has p = 0 and the next line runs from there
  // to 1.
  if (!st.t.init) st.t.animate(0, Duration{}, tokens::EaseEmphasized, gtx);
  const float p = st.t.animate(1, 380ms, tokens::EaseEmphasized, gtx);

  const tokens::Colors& c = th->Colors;
  const int W = gtx.Cs.Max.X, H = gtx.Cs.Max.Y;
  const Point area{W, H};
  // The dialog holds the keyboard while it is open: what it draws is a
  // modal scope, so Tab, Enter and Space never reach the page beneath.
  modal(gtx, gui::op::Area::Scope::Open);
  gtx.O->PushClip(gui::RRect{gui::Rect{{0, 0}, area}});
  fill(area, tokens::WithAlpha(c.Scrim, 0.4f * p), tokens::Round(0), gtx);
  target(gtx, st.scrim, area);
  gtx.O->Pop();

  const int m = gtx.Dp(24);
  // At 1 px per dp a window 800 wide gives min(420, 752) = 420 and a content width of 372; one 400
  // wide gives 352 and 304.
  const int cardW = Sheet ? W : std::min(gtx.Dp(Width), W - 2 * m);
  const int cw = cardW - 2 * m;
  // The sheet may take nine tenths of the height, less its padding and the handle's 24 + 4 dp: for
  // 600 that is 540 - 48 - 28 = 464. The card loses an outer margin and an inner padding on both
  // sides: 600 - 96 = 504.
  const int maxH = Sheet ? (9 * H / 10) - 2 * m - gtx.Dp(28) : H - 2 * m - 2 * m;
  Ctx cc = gtx;
  cc.Cs = {{cw, 0}, {cw, std::max(0, maxH)}};
  auto [inner, cd] = record(cc, [&](Ctx& g) { return content(g, body); });

  gui::op::Area label;
  label.R = gui::Rect{{0, 0}, area};
  label.Label = Title;
  gtx.O->Add(std::move(label));

  if (Sheet) {
    const int sheetH = cd.Size.Y + 2 * m + gtx.Dp(24) + gtx.Dp(4);
    const Point size{W, sheetH};
    // At p = 0 the sheet starts at H, wholly below the edge; at p = 1 its bottom meets the edge.
    const int y = H - static_cast<int>(static_cast<float>(sheetH) * p);
    gtx.O->PushOffset({0, y});
    fill(size, c.SurfaceContainerHigh, tokens::Corners{28, 28, 0, 0}, gtx);
    swallow(gtx, size);
    gtx.O->PushOffset({(W - gtx.Dp(32)) / 2, gtx.Dp(24)});
    fill({gtx.Dp(32), gtx.Dp(4)}, c.OutlineVariant, tokens::CornerFull, gtx);
    gtx.O->Pop();
    at(gtx, {m, gtx.Dp(24) + gtx.Dp(24) + gtx.Dp(4)}, inner);
    gtx.O->Pop();
    modal(gtx, gui::op::Area::Scope::Close);
    return {area, 0};
  }

  const Point size{cw + 2 * m, cd.Size.Y + 2 * m};
  // Recorded as one piece, so that shadow, surface and content fade and scale together.
  auto [card, kd] = record(gtx, [&](Ctx& g) {
    shadow(*th, size, 5, tokens::Round(28), g, true);
    fill(size, c.SurfaceContainerHigh, tokens::Round(28), g);
    swallow(g, size);
    at(g, {m, m}, inner);
    return gui::Dimensions{size, 0};
  });
  (void)kd;
  gtx.O->PushOffset({(W - size.X) / 2, (H - size.Y) / 2});
  withAlpha(gtx, p, [&](Ctx& g) {
    scaled(g, size, card, 0.94f + 0.06f * p);
    return gui::Dimensions{size, 0};
  });
  gtx.O->Pop();
  modal(gtx, gui::op::Area::Scope::Close);
  return {area, 0};
}

// Both edges carry the state's address as their tag, as it outlasts a style that is built anew for
// a frame. An Open without its Close would leave the scope unfinished.
void DialogStyle::modal(Ctx& gtx, gui::op::Area::Scope edge) const {
  gui::op::Area a;
  a.Tag = state;
  a.Modal = edge;
  gtx.O->Add(std::move(a));
}

}  // namespace stavel::design
