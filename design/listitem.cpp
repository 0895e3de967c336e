/*
 * Lays out one list row by measuring first and drawing second. Layout wraps body in the
 * Clickable's input area when there is one; body insets the width, records content, derives the
 * row height from it, and only then paints background, content and divider in that order. content
 * builds a horizontal flex of icon, text column and trailing parts, and decides whether the
 * trailing widget fits beside the text or goes under it.
 */
#include "design/listitem.h"

#include <algorithm>

namespace stavel::design {

using gui::Point;

ListItemStyle ListItem(Theme& th, std::string headline) {
  ListItemStyle s;
  s.Headline = std::move(headline);
  s.th = &th;
  return s;
}

int ListItemStyle::lines() const {
  if (Supporting.empty()) return 1;
  return Overline.empty() ? 2 : 3;
}

namespace {

gui::Widget gap(int px) {
  return [px](Ctx&) { return gui::Dimensions{{px, 0}, 0}; };
}

}  // namespace

gui::Dimensions ListItemStyle::content(Ctx& gtx) const {
  const tokens::Colors& c = th->Colors;
  const tokens::Typography& ty = th->Typography;
  const tokens::Color text = Selected ? c.OnSecondaryContainer : c.OnSurface;
  std::vector<gui::FlexChild> kids;
  if (!LeadingIcon.empty()) {
    kids.push_back(gui::Rigid([&](Ctx& g) {
      const Point sq{g.Dp(40), g.Dp(40)};
      fill(sq, c.SurfaceContainerHigh, tokens::Round(12), g);
      IconStyle ic = icon(*th, LeadingIcon, false, c.OnSurfaceVariant, 20);
      auto [call, d] = record(g, [&](Ctx& x) { return ic.Layout(x); });
      centered(g, sq, d.Size, call);
      return gui::Dimensions{sq, 0};
    }));
    kids.push_back(gui::Rigid(gap(gtx.Dp(16))));
  }
  kids.push_back(gui::Flexed(1, [&](Ctx& g) {
    std::vector<gui::Widget> ls;
    if (!Overline.empty()) {
      LabelStyle l = Muted(*th, ty.Overline, Overline);
      l.MaxLines = 1;
      // The label is captured by value because ls runs after this block has ended.
      ls.push_back([l](Ctx& x) { return l.Layout(x); });
    }
    LabelStyle h = Label(*th, ty.BodyLg.WithWeight(500), Headline);
    h.Color = text;
    h.MaxLines = 1;
    // The current text is measured before it is replaced, so a headline that fits stays as it is.
    // The last form is taken without a check and is left to MaxLines to cut.
    for (size_t i = 0; i < Shorter.size() && !fits(g, h); ++i) h.Text = Shorter[i];
    ls.push_back([h](Ctx& x) { return h.Layout(x); });
    if (!Supporting.empty()) {
      LabelStyle l = Muted(*th, ty.BodySm, Supporting);
      l.MaxLines = 1;
      ls.push_back([l](Ctx& x) { return l.Layout(x); });
    }
    Ctx cc = g;
    cc.Cs.Min.Y = 0;  // the column keeps its share of the width
    return column(cc, 2, ls);
  }));
  // Trailing content that would leave the text too narrow a column moves
  // under the text, to the end of the row, instead of cutting the text to a
  // few letters.
  bool below = false;
  gui::CallOp trailingCall;
  Point trailingSize;
  if (Trailing) {
    Ctx lc = gtx;
    lc.Cs.Min = {0, 0};
    // Recording runs Trailing once and gives its width before its place is chosen; the call is
    // then added in one of two places.
    auto [call, d] = record(lc, Trailing);
    trailingCall = call;
    trailingSize = d.Size;
    // Room left for the text. At 1 px per dp, a content width of 400 with a trailing widget of 100
    // and both icons gives 400 - 100 - 16 - 56 - 36 = 192, which is at least 160, so the widget
    // stays beside the text.
    int text = gtx.Cs.Max.X - d.Size.X - gtx.Dp(16);
    if (!LeadingIcon.empty()) text -= gtx.Dp(40 + 16);
    if (!TrailingIcon.empty()) text -= gtx.Dp(20 + 16);
    below = text < gtx.Dp(kTrailingWrapBelow);
    if (!below) {
      kids.push_back(gui::Rigid(gap(gtx.Dp(16))));
      kids.push_back(gui::Rigid([call = trailingCall, size = trailingSize](Ctx& g) {
        g.O->AddCall(call);
        return gui::Dimensions{size, 0};
      }));
    }
  }
  if (!TrailingIcon.empty()) {
    kids.push_back(gui::Rigid(gap(gtx.Dp(16))));
    IconStyle ic = icon(*th, TrailingIcon, false, c.OnSurfaceVariant, 20);
    // ic lives only in this block while the flex runs later, hence the copy.
    kids.push_back(gui::Rigid([ic](Ctx& x) { return ic.Layout(x); }));
  }
  const gui::Align al = lines() == 3 ? gui::Align::Start : gui::Align::Middle;
  if (!below) return gui::Flex{gui::Axis::Horizontal, al}.Layout(gtx, kids);
  auto [top, td] = record(gtx, [&](Ctx& g) {
    return gui::Flex{gui::Axis::Horizontal, al}.Layout(g, kids);
  });
  gtx.O->AddCall(top);
  const int W = std::max(td.Size.X, gtx.Cs.Max.X);
  const int y = td.Size.Y + gtx.Dp(4);
  // Right-aligned under the text: with W 268 and a widget 120 wide, x is 148.
  at(gtx, {W - trailingSize.X, y}, trailingCall);
  return {{W, y + trailingSize.Y}, 0};
}

bool ListItemStyle::fits(Ctx& gtx, const LabelStyle& l) {
  LabelStyle whole = l;
  // Without a line limit or wrapping, and with a huge maximum width, the layout reports the
  // natural width of the text. The recorded call is never added, so measuring draws nothing.
  whole.MaxLines = 0;
  whole.Wrap = gui::Wrap::None;
  Ctx mc = gtx.Disabled();
  mc.Cs = {{0, 0}, {1 << 24, gtx.Cs.Max.Y}};
  auto [call, d] = record(mc, [&](Ctx& x) { return whole.Layout(x); });
  (void)call;
  return d.Size.X <= gtx.Cs.Max.X;
}

gui::Dimensions ListItemStyle::body(Ctx& gtx) const {
  const int W = gtx.Cs.Max.X;
  const int n = lines();
  const int minH = gtx.Dp(n == 1 ? 56 : n == 2 ? 72 : 88);
  const int side = gtx.Dp(16), vert = gtx.Dp(12);
  Ctx cc = gtx;
  // Equal minimum and maximum make the content fill the inset width; the clamp keeps it at 0 when
  // the row is narrower than its two insets.
  cc.Cs = {{std::max(0, W - 2 * side), 0}, {std::max(0, W - 2 * side), gtx.Cs.Max.Y}};
  auto [call, d] = record(cc, [&](Ctx& g) { return content(g); });
  // A one-line row with the 40 dp square needs 40 + 24 = 64, which beats its minimum of 56.
  const int h = std::max(minH, d.Size.Y + 2 * vert);
  if (Selected) fill({W, h}, th->Colors.SecondaryContainer, tokens::Round(12), gtx);
  // The content is added after the background so that it lies on top. Three lines start at the top
  // inset, while shorter rows are centred in the height.
  at(gtx, {side, n == 3 ? vert : (h - d.Size.Y) / 2}, call);
  if (Divider) hline(gtx, h - gtx.Dp(1), W, th->Colors.OutlineVariant, 1);
  return {{W, h}, 0};
}

gui::Dimensions ListItemStyle::Layout(Ctx& gtx) const {
  if (!Clickable) return body(gtx);
  const bool sel = Selected;
  // The interaction holds the address of sel, which therefore has to live until layout returns.
  interaction in{
      tokens::Round(12), th->Colors.OnSurface, 0, gui::Semantic::Button, "", &sel, th, {}};
  return Clickable->layout(gtx, in, [&](Ctx& g) { return body(g); });
}

}  // namespace stavel::design
