/*
 * Draws a list of destinations either as equal cells along a bar or as a column in a rail, both
 * driven by one Enum. The Enum holds the selected value as well as the fades, looked up by item
 * value, so it has to outlive the frames. For an item, layoutEnum supplies the input area and its
 * callback draws the content: lookOf turns the state into colours and weight, and the pill behind
 * the icon fades in or out. Parts are recorded first and placed once their position is known.
 */
#include "design/navigation.h"

#include <algorithm>

namespace stavel::design {

using namespace std::chrono_literals;
using gui::Point;

NavigationBarStyle NavigationBar(Theme& th, Enum& state, std::vector<NavItem> items) {
  NavigationBarStyle s;
  s.Items = std::move(items);
  s.th = &th;
  s.state = &state;
  return s;
}

NavigationRailStyle NavigationRail(Theme& th, Enum& state, std::vector<NavItem> items) {
  NavigationRailStyle s;
  s.Items = std::move(items);
  s.th = &th;
  s.state = &state;
  return s;
}

namespace {

// What one destination looks like in this frame.
struct look {
  bool selected, hovered, focused;
  tokens::Color content;
  int weight;
};

look lookOf(const Theme& th, const Enum& e, const NavItem& it, const Ctx& gtx) {
  look l;
  // Selection, hover, focus and the stored fades are all matched by Value, so two items with the
  // same Value would light up together.
  l.selected = e.Value == it.Value;
  l.hovered = e.Hovered(gtx) == it.Value;
  l.focused = e.Focused(gtx) == it.Value;
  l.content = l.selected ? th.Colors.OnSecondaryContainer : th.Colors.OnSurfaceVariant;
  l.weight = l.selected ? 600 : 500;
  return l;
}

// The 56 x 32 pill behind the icon, with its state layer and the icon.
void indicator(Ctx& gtx, const Theme& th, Enum& e, const NavItem& it, const look& l, float p) {
  const Point box{gtx.Dp(56), gtx.Dp(32)};
  // Only the pill follows p; the icon, its colour and the label weight switch at once with the
  // selection.
  fill(box, tokens::WithAlpha(th.Colors.SecondaryContainer, p), tokens::CornerFull, gtx);
  overlay(gtx, e.layer.get(it.Value), box, l.content, l.hovered, l.focused, false,
          tokens::CornerFull);
  IconStyle ic = icon(th, it.Icon, l.selected, l.content, 22);
  // The icon is added after the pill and the state layer, which puts it on top of both.
  auto [call, d] = record(gtx, [&](Ctx& g) { return ic.Layout(g); });
  centered(gtx, box, d.Size, call);
}

}  // namespace

gui::Dimensions NavigationBarStyle::Layout(Ctx& gtx) const {
  const int n = static_cast<int>(Items.size());
  // Leaves before the division by n below.
  if (n == 0) return {};
  const int wmax = gtx.Cs.Max.X;
  const int margin = gtx.Dp(8), gap = gtx.Dp(4), cellH = gtx.Dp(64), bottom = gtx.Dp(12);
  // With 500 px, three items and 1 px per dp, (500 - 16 - 8) / 3 gives 158. The 2 px lost to
  // rounding end up at the right edge.
  const int cellW = (wmax - 2 * margin - gap * (n - 1)) / n;
  const int height = bottom + margin + cellH;
  gtx.O->Fill(gui::RRect{gui::Rect{{0, 0}, {wmax, height}}}, gc(th->Colors.SurfaceContainer));
  hline(gtx, 0, wmax, th->Colors.OutlineVariant, 1);
  for (int i = 0; i < n; ++i) {
    const NavItem& it = Items[i];
    Ctx cc = gtx;
    // A very narrow bar makes cellW negative; the constraint is clamped to 0, while positions
    // still use the raw value.
    cc.Cs = {{0, 0}, {std::max(0, cellW), cellH}};
    auto [call, d] = record(cc, [&](Ctx& g) {
      return layoutEnum(g, *state, it.Value, "", [&](Ctx& cell) {
        // Computed inside the callback, so it reflects the selection at the moment the cell is
        // drawn.
        const look l = lookOf(*th, *state, it, cell);
        const float p = state->t.get(it.Value).on(l.selected, 200ms, tokens::EaseStandard, cell);
        auto [ind, id] = record(cell, [&](Ctx& b) {
          indicator(b, *th, *state, it, l, p);
          return gui::Dimensions{{b.Dp(56), b.Dp(32)}, 0};
        });
        (void)id;
        at(cell, {(cellW - cell.Dp(56)) / 2, cell.Dp(4)}, ind);
        LabelStyle lb = Label(*th, th->Typography.LabelMd.WithWeight(l.weight), it.Label);
        lb.Color = l.content;
        lb.MaxLines = 1;
        lb.Alignment = gui::TextAlign::Middle;
        Ctx lc = cell;
        // A minimum equal to the cell width gives the centred label the full cell to centre in.
        lc.Cs = {{std::max(0, cellW), 0}, {std::max(0, cellW), cellH}};
        auto [lcall, ld] = record(lc, [&](Ctx& x) { return lb.Layout(x); });
        (void)ld;
        // The pill starts at 4 and is 32 tall; 4 more of gap brings the label to 40.
        at(cell, {0, cell.Dp(40)}, lcall);
        return gui::Dimensions{{cellW, cellH}, 0};
      });
    });
    (void)d;
    // In the 500 px example the cells start at 8, 170 and 332.
    at(gtx, {margin + (gap + cellW) * i, margin}, call);
  }
  return {{wmax, height}, 0};
}

gui::Dimensions NavigationRailStyle::item(Ctx& gtx, const NavItem& it, int w) const {
  const look l = lookOf(*th, *state, it, gtx);
  const float p = state->t.get(it.Value).on(l.selected, 150ms, tokens::EaseStandard, gtx);
  if (!Expanded) {
    const int h = gtx.Dp(64);
    LabelStyle lb = Label(*th, th->Typography.LabelMd.WithWeight(l.weight), it.Label);
    lb.Color = l.content;
    lb.MaxLines = 1;
    lb.Alignment = gui::TextAlign::Middle;
    // A label wider than the rail (a long word: "Маршрутизация") is set a
    // little smaller until it fits, down to 10 sp; only beyond that it is
    // cut.
    {
      Ctx mc = gtx;
      // Wide enough for the label to report its natural width instead of a cut one.
      mc.Cs = {{0, 0}, {w * 64, h}};
      LabelStyle natural = lb;
      natural.Alignment = gui::TextAlign::Start;  // centred text takes the whole width
      auto [mcall, md] = record(mc, [&](Ctx& x) { return natural.Layout(x); });
      (void)mcall;
      const int room = w - gtx.Dp(4);
      if (md.Size.X > room && md.Size.X > 0 && room > 0) {
        // Scales by the share that fits. In an 80 px rail room is 76: a 12 sp label measuring 80
        // becomes 11.4 sp, while one measuring 95 would need 9.6, is held at 10, and may be cut.
        lb.Style.Size =
            std::max(kRailLabelMinSp, lb.Style.Size * static_cast<float>(room) / md.Size.X);
      }
    }
    Ctx lc = gtx;
    lc.Cs = {{std::max(0, w), 0}, {std::max(0, w), h}};
    auto [lcall, ld] = record(lc, [&](Ctx& x) { return lb.Layout(x); });
    // Pill, gap and label are centred as one block, so the label is laid out at its final size
    // first. A label 16 tall gives (64 - 52) / 2 = 6.
    const int top = (h - (gtx.Dp(32) + gtx.Dp(4) + ld.Size.Y)) / 2;
    auto [ind, id] = record(gtx, [&](Ctx& b) {
      indicator(b, *th, *state, it, l, p);
      return gui::Dimensions{{b.Dp(56), b.Dp(32)}, 0};
    });
    (void)id;
    at(gtx, {(w - gtx.Dp(56)) / 2, top}, ind);
    at(gtx, {0, top + gtx.Dp(32) + gtx.Dp(4)}, lcall);
    return {{w, h}, 0};
  }
  const int h = gtx.Dp(56);
  const Point pill{w, h};
  // In the expanded rail the pill fills the whole item, and the icon and label are laid over it in
  // a row.
  fill(pill, tokens::WithAlpha(th->Colors.SecondaryContainer, p), tokens::CornerFull, gtx);
  overlay(gtx, state->layer.get(it.Value), pill, l.content, l.hovered, l.focused, false,
          tokens::CornerFull);
  IconStyle ic = icon(*th, it.Icon, l.selected, l.content, 22);
  LabelStyle lb = Label(*th, th->Typography.BodyMd.WithWeight(l.weight), it.Label);
  lb.Color = l.content;
  lb.MaxLines = 1;
  Ctx rc = gtx;
  rc.Cs = {{0, 0}, gtx.Cs.Max};  // the rail's own constraints, not the pill's
  auto [call, d] = record(rc, [&](Ctx& r) {
    return row(r, 12, {[&](Ctx& x) { return ic.Layout(x); }, [&](Ctx& x) { return lb.Layout(x); }});
  });
  at(gtx, {gtx.Dp(16), (h - d.Size.Y) / 2}, call);
  return {{w, h}, 0};
}

gui::Dimensions NavigationRailStyle::Layout(Ctx& gtx) const {
  const int H = gtx.Cs.Max.Y;
  const int railW = gtx.Dp(Expanded ? 240 : 80);
  const int inset = Expanded ? gtx.Dp(12) : 0;
  // 80 in the narrow rail and 240 - 24 = 216 in the expanded one, at 1 px per dp.
  const int inner = railW - 2 * inset;
  gtx.O->Fill(gui::RRect{gui::Rect{{0, 0}, {railW, H}}}, gc(th->Colors.SurfaceContainerLow));
  vline(gtx, railW - gtx.Dp(1), H, th->Colors.OutlineVariant, 1);
  int y = gtx.Dp(16);
  if (Header) {
    Ctx hc = gtx;
    // The expanded header gets 8 dp of extra inset on both sides, leaving 200 of the 216.
    hc.Cs = {{0, 0}, {Expanded ? inner - gtx.Dp(16) : inner, H}};
    auto [call, d] = record(hc, Header);
    const int x = Expanded ? inset + gtx.Dp(8) : inset + (inner - d.Size.X) / 2;
    at(gtx, {x, y}, call);
    // y is the running top edge: a header or an item moves it by its measured height plus a gap.
    y += d.Size.Y + gtx.Dp(16);
  }
  for (const NavItem& it : Items) {
    Ctx ic = loose(gtx);
    auto [call, d] = record(ic, [&](Ctx& g) {
      return layoutEnum(g, *state, it.Value, "", [&](Ctx& x) { return item(x, it, inner); });
    });
    at(gtx, {inset, y}, call);
    y += d.Size.Y + gtx.Dp(8);
  }
  if (Footer) {
    Ctx fc = gtx;
    fc.Cs = {{0, 0}, {inner, H}};
    auto [call, d] = record(fc, Footer);
    const int x = Expanded ? inset : (railW - d.Size.X) / 2;
    // Placed from the bottom edge by its own height, independent of where the items ended.
    at(gtx, {x, H - gtx.Dp(16) - d.Size.Y}, call);
  }
  return {{railW, H}, 0};
}

}  // namespace stavel::design
