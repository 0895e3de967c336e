/*
 * Builds the style of a top bar and draws it from the theme and the scroll tween it points to.
 * Layout records the content first, because the background and hairline need its height, then
 * paints those and replays the recording over them. The compact form is a single row made by bar;
 * the large form stacks that row without its text above a separate title and subtitle.
 */
#include "design/topbar.h"

#include <algorithm>

namespace stavel::design {

using namespace std::chrono_literals;
using gui::Point;

// The style keeps the addresses of th and state.t, so both must outlive it, and state must be the
// same object from frame to frame for the fade to carry on.
TopAppBarStyle TopAppBar(Theme& th, AppBarState& state, std::string title) {
  TopAppBarStyle s;
  s.Title = std::move(title);
  s.th = &th;
  s.t = &state.t;
  return s;
}

namespace {

// Children of the bar's row centre in it whatever its minimum height.
gui::Widget free(gui::Widget w) {
  // Changes a copy, so the caller's constraints stay as they were. With the row's minimum passed
  // through, a child could report the full height and leave nothing to centre.
  return [w = std::move(w)](Ctx& g) {
    Ctx c = g;
    c.Cs.Min.Y = 0;
    return w(c);
  };
}

}  // namespace

gui::Dimensions TopAppBarStyle::bar(Ctx& gtx, bool titled) const {
  const tokens::Typography& ty = th->Typography;
  std::vector<gui::FlexChild> kids;
  if (Navigation) {
    kids.push_back(gui::Rigid(free(Navigation)));
    const int g8 = gtx.Dp(8);
    kids.push_back(gui::Rigid([g8](Ctx&) { return gui::Dimensions{{g8, 0}, 0}; }));
  }
  // Takes the width left by the rigid children, which pushes the actions to the right. Without a
  // title it still claims its minimum width, at no height.
  kids.push_back(gui::Flexed(1, free([&](Ctx& g) {
                               if (!titled) return gui::Dimensions{{g.Cs.Min.X, 0}, 0};
                               LabelStyle t = Label(*th, ty.TitleLg, Title);
                               t.MaxLines = 1;
                               std::vector<gui::Widget> ws{[t](Ctx& x) { return t.Layout(x); }};
                               if (!Subtitle.empty()) {
                                 LabelStyle s = Muted(*th, ty.BodySm, Subtitle);
                                 s.MaxLines = 1;
                                 ws.push_back([s](Ctx& x) { return s.Layout(x); });
                               }
                               return column(g, 0, ws);
                             })));
  if (!Actions.empty()) {
    const int g8 = gtx.Dp(8);
    kids.push_back(gui::Rigid([g8](Ctx&) { return gui::Dimensions{{g8, 0}, 0}; }));
    kids.push_back(gui::Rigid(free([&](Ctx& g) { return row(g, 4, Actions); })));
  }
  Ctx rc = gtx;
  rc.Cs.Min.Y = gtx.Dp(56);
  // Keeps the range valid when less height is offered: at scale 1 a maximum of 40 becomes 56.
  rc.Cs.Max.Y = std::max(rc.Cs.Max.Y, rc.Cs.Min.Y);
  return gui::Flex{gui::Axis::Horizontal, gui::Align::Middle}.Layout(rc, kids);
}

gui::Dimensions TopAppBarStyle::Layout(Ctx& gtx) const {
  const tokens::Colors& c = th->Colors;
  const int W = gtx.Cs.Max.X;
  const int gutter = gtx.Dp(th->Layout.Gutter);
  const float p = t->on(Scrolled, 150ms, tokens::EaseStandard, gtx);
  const int top = gtx.Dp(Large ? 16 : 8), bottom = gtx.Dp(Large ? 20 : 8);
  const int cw = std::max(0, W - 2 * gutter);
  Ctx cc = gtx;
  cc.Cs = {{cw, 0}, {cw, gtx.Cs.Max.Y}};
  auto [call, d] = record(cc, [&](Ctx& g) {
    if (!Large) return bar(g, true);
    const tokens::Typography& ty = th->Typography;
    return column(g, 12,
                  {[&](Ctx& x) { return bar(x, false); },
                   [&](Ctx& x) {
                     LabelStyle t = Label(*th, ty.HeadlineMd, Title);
                     std::vector<gui::Widget> ws{[t](Ctx& y) { return t.Layout(y); }};
                     if (!Subtitle.empty()) {
                       LabelStyle s = Muted(*th, ty.BodyMd, Subtitle);
                       ws.push_back([s](Ctx& y) {
                         const int four = y.Dp(4);
                         Ctx sc = y;
                         // The 4dp gap comes off the subtitle's maximum height and is added back
                         // to the size returned: at scale 1, text 20 pixels tall reports 24.
                         sc.Cs.Max.Y = std::max(0, sc.Cs.Max.Y - four);
                         auto [sub, sd] = record(sc, [&](Ctx& z) { return s.Layout(z); });
                         at(y, {0, four}, sub);
                         return gui::Dimensions{{sd.Size.X, sd.Size.Y + four}, 0};
                       });
                     }
                     return column(x, 0, ws);
                   }});
  });
  const int h = top + d.Size.Y + bottom;
  gtx.O->Fill(gui::RRect{gui::Rect{{0, 0}, {W, h}}},
              gc(tokens::Lerp(c.Surface, c.SurfaceContainer, p)));
  hline(gtx, h - gtx.Dp(1), W, tokens::WithAlpha(c.OutlineVariant, p),
        1);
  at(gtx, {gutter, top}, call);
  return {{W, h}, 0};
}

}  // namespace stavel::design
