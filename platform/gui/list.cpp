/*
 * Lays elements end to end along one axis, moves a viewport over them and emits the ones that meet
 * it. A layout gathers the movement first, from queued scrolling, reveal and wheel events, then
 * measures the elements and turns the old position plus that movement into a clamped distance. The
 * position is stored back as element and offset, so the next layout starts from there.
 */
#include "platform/gui/list.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace stavel::gui {

namespace {

constexpr int unbounded = 1 << 24;

int mainOf(Axis a, Point p) { return a == Axis::Horizontal ? p.X : p.Y; }
int crossOf(Axis a, Point p) { return a == Axis::Horizontal ? p.Y : p.X; }
Point pointOf(Axis a, int main, int cross) {
  return a == Axis::Horizontal ? Point{main, cross} : Point{cross, main};
}

}  // namespace

int List::reveal(const Context& ctx) {
  if (!ctx.Src.Active()) return 0;
  const Router& r = *ctx.Src.R;
  const void* focus = r.FocusedTag();
  // Focus counts only in the frame it changes; otherwise the list would snap back whenever the
  // user scrolled the focused control away.
  const bool newFocus = focus != seenFocus_;
  seenFocus_ = focus;
  const AreaInfo* self = nullptr;
  for (const AreaInfo& a : r.Areas()) {
    if (a.Tag == this && a.Scrollable) self = &a;
  }
  if (!self || self->Bounds.Empty()) return 0;
  const int margin = ctx.Dp(8);
  const bool horizontal = Ax == Axis::Horizontal;
  const int v0 = horizontal ? self->Bounds.Min.X : self->Bounds.Min.Y;
  const int v1 = horizontal ? self->Bounds.Max.X : self->Bounds.Max.Y;
  for (const AreaInfo& a : r.Areas()) {
    if (a.Scroller != this || !(a.Reveal || (newFocus && focus && a.Tag == focus))) continue;
    const int t0 = (horizontal ? a.Full.Min.X : a.Full.Min.Y) - margin;
    const int t1 = (horizontal ? a.Full.Max.X : a.Full.Max.Y) + margin;
    // The start wins over the end when the target is taller than the view.
    if (t0 < v0) return t0 - v0;
    // With a view of 0 to 100 and a target of 20 to 150, the end asks for 50 but the start allows
    // 20, so 20 is returned.
    if (t1 > v1) return std::min(t1 - v1, t0 - v0);
    return 0;
  }
  return 0;
}

Dimensions List::Layout(Context& ctx, int n, const ListElement& element) {
  float delta = static_cast<float>(pending_ + reveal(ctx));
  pending_ = 0;
  if (ctx.Src.Active()) {
    for (const Event& e : ctx.Src.R->TakeFor(this)) {
      if (e.K == Event::Kind::Scroll) delta += e.Delta;
    }
  }
  const Constraints cs = ctx.Cs;
  struct laid {
    CallOp call;
    Dimensions dims;
  };
  std::vector<laid> els;
  std::vector<int> starts;
  int total = 0, cross = crossOf(Ax, cs.Min);
  for (int i = 0; i < n; ++i) {
    Context c = ctx;
    c.Cs = {pointOf(Ax, 0, crossOf(Ax, cs.Min)), pointOf(Ax, unbounded, crossOf(Ax, cs.Max))};
    auto [call, d] = RecordWidget(c, [&](Context& g) { return element(g, i); });
    starts.push_back(total);
    els.push_back({call, d});
    total += mainOf(Ax, d.Size);
    cross = std::max(cross, crossOf(Ax, d.Size));
  }
  const Point size = cs.Constrain(pointOf(Ax, total, cross));
  const int view = mainOf(Ax, size);

  int abs = 0;
  // Anchoring to an element keeps the view steady when earlier ones change length; the clamp
  // covers a list that has shrunk.
  if (n > 0) abs = starts[std::clamp(Pos.First, 0, n - 1)] + Pos.Offset;
  abs += static_cast<int>(std::lround(delta));
  abs = std::clamp(abs, 0, std::max(0, total - view));
  Pos = {};
  for (int i = 0; i < n; ++i) {
    // With starts 0, 30, 70 and a distance of 45, this gives element 1, offset 15.
    if (starts[i] <= abs && (i + 1 == n || starts[i + 1] > abs)) {
      Pos = {i, abs - starts[i]};
      break;
    }
  }

  op::Area a;
  a.Tag = ctx.Src.Enabled ? this : nullptr;
  a.R = Rect{{0, 0}, size};
  a.Scrollable = true;
  ctx.O->Add(std::move(a));
  // This clip must directly follow the area: the painter ties the next clip pushed to that
  // scroller.
  ctx.O->PushClip(RRect{Rect{{0, 0}, size}});
  for (int i = 0; i < n; ++i) {
    const int s = starts[i] - abs, e = s + mainOf(Ax, els[i].dims.Size);
    if (e <= 0 || s >= view) continue;
    ctx.O->PushOffset(pointOf(Ax, s, 0));
    ctx.O->AddCall(els[i].call);
    ctx.O->Pop();
  }
  ctx.O->Pop();
  return {size, 0};
}

}  // namespace stavel::gui
