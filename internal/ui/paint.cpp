/*
 * Arranges widgets and paints the shapes behind them. Helpers that need a widget's size before
 * they can place it record its drawing first, then replay it at an offset; a background fill is
 * added between the two steps, so it lies beneath the content. Limits are altered on a copy of the
 * context, which leaves the caller's constraints as they were. The page-level methods build on the
 * same free functions and read their colours and spacing from the theme.
 */
#include "internal/ui/paint.h"

#include <algorithm>

#include "internal/ui/state.h"

namespace stavel::ui {

namespace {

// Raising the minimum width to the maximum makes a child take the whole line; heights are left as
// they were.
Ctx fullWidth(const Ctx& gtx) {
  Ctx c = gtx;
  c.Cs.Min.X = c.Cs.Max.X;
  return c;
}

// The closure owns its list, so it doesn't depend on the vector it was built from.
gui::Widget stackOf(std::vector<Widget> ws, float gap) {
  return [ws = std::move(ws), gap](Ctx& g) { return stack(g, ws, gap); };
}

gui::Widget gapOf(float w) {
  return [w](Ctx& g) { return gui::Dimensions{{g.Dp(w), 0}, 0}; };
}

}  // namespace

gui::Dimensions stack(Ctx& gtx, const std::vector<Widget>& ws, float gap) {
  Ctx c = fullWidth(gtx);
  return design::flexLine(c, gui::Axis::Vertical, gui::Align::Start, gap, ws);
}

gui::Dimensions columnsWeighted(Ctx& gtx, const std::vector<Widget>& left,
                                const std::vector<Widget>& right, float leftWeight) {
  Ctx c = fullWidth(gtx);
  // With no minimum height the row is as tall as its taller column, even if the caller asked for
  // more.
  c.Cs.Min.Y = 0;
  return gui::Flex{gui::Axis::Horizontal, gui::Align::Start}.Layout(
      c, {gui::Flexed(leftWeight, stackOf(left, 16)), gui::Rigid(gapOf(24)),
          gui::Flexed(1, stackOf(right, 16))});
}

gui::Dimensions columns(Ctx& gtx, const std::vector<Widget>& left,
                        const std::vector<Widget>& right) {
  // For 1000 px at 1 px per dp, the gap leaves 976: about 511 for the left and 465 for the right.
  return columnsWeighted(gtx, left, right, 1.1f);
}

// The slack absorbs float rounding in the product, so exactly 720 dp still counts. It is far below
// one pixel, so no narrower whole-pixel width gets in.
bool wide(const Ctx& gtx) { return gtx.Cs.Max.X >= 720 * gtx.M.PxPerDp - 0.001f; }

gui::Dimensions row(Ctx& gtx, const Widget& main, const Widget& trailing) {
  Ctx c = fullWidth(gtx);
  c.Cs.Min.Y = 0;
  std::vector<gui::FlexChild> ch{gui::Flexed(1, main)};
  // The gap comes only with a trailing widget; otherwise main reaches the right edge.
  if (trailing) {
    ch.push_back(gui::Rigid(gapOf(12)));
    ch.push_back(gui::Rigid(trailing));
  }
  return gui::Flex{gui::Axis::Horizontal, gui::Align::Middle}.Layout(c, ch);
}

gui::Dimensions pair(Ctx& gtx, const Widget& left, float gap, const Widget& right) {
  Ctx c = fullWidth(gtx);
  c.Cs.Min.Y = 0;
  return gui::Flex{gui::Axis::Horizontal, gui::Align::Start}.Layout(
      c, {gui::Flexed(1, left), gui::Rigid(gapOf(gap)), gui::Flexed(1, right)});
}

gui::Dimensions centered(Ctx& gtx, const Widget& w) {
  Ctx c = design::loose(gtx);
  auto [call, d] = design::record(c, w);
  // A child wider than the line widens the result, which keeps the offset from going negative: in
  // 400 px, a 100 px child starts at 150 and a 500 px one at 0.
  const int width = std::max(gtx.Cs.Max.X, d.Size.X);
  design::at(gtx, {(width - d.Size.X) / 2, 0}, call);
  return {{width, d.Size.Y}, d.Baseline};
}

gui::Dimensions tile(Ctx& gtx, float size, tokens::Corners radii, tokens::Color c,
                     const Widget& w) {
  const int s = gtx.Dp(size);
  const gui::Point sz{s, s};
  Ctx in = gtx;
  // The widget may be smaller than the square but is offered no more than it; the tile's size
  // never depends on the content.
  in.Cs = {{0, 0}, sz};
  auto [call, d] = design::record(in, w);
  fillShape(gtx, sz, c, radii);
  design::centered(gtx, sz, d.Size, call);
  return {sz, 0};
}

gui::Dimensions surface(Ctx& gtx, tokens::Color c, const Widget& w, tokens::Corners radii,
                        Insets in) {
  const int t = gtx.Dp(in.Top), b = gtx.Dp(in.Bottom), l = gtx.Dp(in.Left), r = gtx.Dp(in.Right);
  Ctx inner = gtx;
  // The maximum is floored at zero and set before the minimum, because std::clamp needs its upper
  // bound to be no less than its lower one.
  inner.Cs.Max = {std::max(0, gtx.Cs.Max.X - l - r), std::max(0, gtx.Cs.Max.Y - t - b)};
  inner.Cs.Min = {std::clamp(gtx.Cs.Min.X - l - r, 0, inner.Cs.Max.X),
                  std::clamp(gtx.Cs.Min.Y - t - b, 0, inner.Cs.Max.Y)};
  auto [call, d] = design::record(inner, w);
  const gui::Point size{d.Size.X + l + r, d.Size.Y + t + b};
  fillShape(gtx, size, c, radii);
  design::at(gtx, {l, t}, call);
  // The baseline counts up from the bottom edge, so the bottom inset is added: 4 px becomes 12
  // with an inset of 8.
  return {size, d.Baseline + b};
}

gui::Dimensions withIcon(Ctx& gtx, const design::Theme& th, const std::string& symbol,
                         const Widget& w) {
  return design::row(gtx, 6,
                     {W(design::icon(th, symbol, false, th.Colors.OnSurfaceVariant, 18)), w});
}

gui::RRect rrect(const Ctx& gtx, gui::Point size, tokens::Corners radii) {
  return design::shape(gui::Rect{{0, 0}, size}, radii, gtx);
}

void fillShape(Ctx& gtx, gui::Point size, tokens::Color c, tokens::Corners radii) {
  design::fill(size, c, radii, gtx);
}

void fillCircle(Ctx& gtx, int offset, int diameter, tokens::Color c) {
  // A fully transparent colour or an empty disc adds no operation to the frame.
  if (c.A == 0 || diameter <= 0) return;
  gtx.O->Add(gui::op::Ellipse{gui::Rect{{offset, offset}, {offset + diameter, offset + diameter}},
                              design::gc(c)});
}

Widget space(float w, float h) {
  return [w, h](Ctx& g) { return gui::Dimensions{{g.Dp(w), g.Dp(h)}, 0}; };
}

}  // namespace stavel::ui

namespace stavel::ui {

gui::Dimensions UI::page(Ctx& gtx, gui::List& l, const Widget& content) {
  const int gutter = gtx.Dp(th->Layout.Gutter);
  l.Ax = gui::Axis::Vertical;
  // The page is the list's one element, so it scrolls as a whole.
  gui::Dimensions d = l.Layout(gtx, 1, [&](Ctx& g, int) {
    const int top = g.Dp(24), bottom = g.Dp(64);
    const int full = g.Cs.Max.X;
    const int avail = std::max(0, full - 2 * gutter);
    const int w = std::min(g.Dp(1160), avail);
    Ctx in = g;
    // The width is fixed, not just capped, so the column stays equally wide whatever the content.
    in.Cs = {{w, 0}, {w, std::max(0, g.Cs.Max.Y - top - bottom)}};
    auto [call, cd] = design::record(in, content);
    design::at(g, {gutter + (avail - w) / 2, top}, call);
    // Reporting the full width and both margins makes the gutters part of the list element and
    // lets the top and bottom space scroll along.
    return gui::Dimensions{{full, cd.Size.Y + top + bottom}, 0};
  });
  return {gtx.Cs.Constrain(gtx.Cs.Max), d.Baseline};
}

gui::Dimensions flush(Ctx& gtx, const Widget& row) {
  const int in = gtx.Dp(16);
  Ctx c = gtx;
  c.Cs.Min.X = gtx.Cs.Min.X + 2 * in;
  c.Cs.Max.X = gtx.Cs.Max.X + 2 * in;
  auto [call, d] = design::record(c, row);
  design::at(gtx, {-in, 0}, call);
  // The extra width is taken off again, so the parent sees the row at its normal size: offered 300
  // px at 1 px per dp, a row filling 332 reports 300.
  return {{std::max(0, d.Size.X - 2 * in), d.Size.Y}, d.Baseline};
}

gui::Dimensions UI::section(Ctx& gtx, const std::string& title, const Widget& trailing,
                            bool outlined, const std::vector<Widget>& children) {
  design::CardStyle card = design::Card(*th);
  card.Variant = outlined ? design::CardOutlined : design::CardFilled;
  card.Padding = 24;
  Ctx c = gtx;
  c.Cs.Min.X = c.Cs.Max.X;
  // These closures hold the arguments by reference, so they must run before section returns.
  return card.Layout(c, [&](Ctx& g) {
    std::vector<Widget> ws{[&](Ctx& h) {
      return row(h, W(design::Muted(*th, th->Typography.Overline, title)), trailing);
    }};
    ws.insert(ws.end(), children.begin(), children.end());
    return stack(g, ws, 16);
  });
}

gui::Dimensions UI::lonely(Ctx& gtx, const std::vector<Widget>& children) {
  const int in = gtx.Dp(24);
  // At 1 px per dp, 1000 px gives the capped 460, while 400 px gives 352.
  const int w = std::min(gtx.Dp(460), std::max(0, gtx.Cs.Max.X - 2 * in));
  Ctx c = gtx;
  c.Cs = {{w, 0}, {w, std::max(0, gtx.Cs.Max.Y - 2 * in)}};
  auto [call, d] = design::record(c, [&](Ctx& g) { return stack(g, children, 16); });
  design::at(gtx, {in, in}, call);
  return {{d.Size.X + 2 * in, d.Size.Y + 2 * in}, 0};
}

gui::Dimensions UI::mark(Ctx& gtx, float size) {
  // Corners run clockwise from the top left, so the small radius sharpens the bottom left one.
  const float big = 0.22f * size, small = 0.075f * size;
  return tile(gtx, size, {big, big, big, small}, th->Colors.Primary,
              W(design::icon(*th, "hub", true, th->Colors.OnPrimary, 0.55f * size)));
}

}  // namespace stavel::ui
