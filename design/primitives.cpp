/*
 * Animates, paints and arranges the basic parts of the interface by appending operations to the
 * context's list, gtx.O. Content whose size is needed first goes through record, which returns its
 * dimensions and a call to replay later. Clickable::layout joins these pieces: it records the
 * content, registers its input area, lets the input state drive two tweens, then paints the state
 * layer and focus ring over the content. Tweens must outlive the frame, and they request another
 * one while they move. Style sizes arrive in dp and pass through gtx.Dp, whereas measured sizes
 * and offsets are already pixels.
 */
#include <utf8proc.h>

#include <algorithm>
#include <cmath>

#include "design/design.h"
#include "design/fonts/fonts.h"
#include "internal/base/strings.h"

namespace stavel::design {

using namespace std::chrono_literals;
using gui::Point;

namespace {

float clamp01(float x) { return std::max(0.0f, std::min(1.0f, x)); }

}  // namespace

// ---- animation --------------------------------------------------------------

float tween::animate(float target, Duration d, tokens::Easing e, Ctx& gtx) {
  // The first call adopts the target without motion, so a new control shows up in its settled
  // state.
  if (!init) {
    init = true;
    from = to = cur = target;
    return cur;
  }
  // Only a changed target restarts the clock; another duration or easing passed in mid-flight is
  // ignored. Starting from cur avoids a jump: a tween that has reached 5 and is sent to 20 goes on
  // from 5.
  if (target != to) {
    from = cur;
    to = target;
    start = gtx.Now;
    dur = d;
    ease = e;
  }
  if (cur == to) return cur;
  if (dur.count() > 0) {
    const float elapsed = static_cast<float>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(gtx.Now - start).count());
    const float p = elapsed / static_cast<float>(dur.count());
    // Landing on the exact target makes the equality test above hold on later frames;
    // interpolation could miss it by a rounding error.
    if (p >= 1) {
      cur = to;
      return cur;
    }
    cur = from + (to - from) * ease.Ease(p);
    gtx.Invalidate();
    return cur;
  }
  cur = to;
  return cur;
}

// The phase comes from the clock's epoch, not a stored start, so loops of equal period run in
// step. At 12.25 s a period of 1 s gives cycle 12 and phase 0.25.
LoopPhase loop(Duration period, Ctx& gtx) {
  gtx.Invalidate();
  const int64_t n =
      std::chrono::duration_cast<std::chrono::nanoseconds>(gtx.Now.time_since_epoch()).count();
  const int64_t p = period.count() > 0 ? period.count() : 1;
  return {n / p, static_cast<float>(n % p) / static_cast<float>(p)};
}

// ---- interaction ------------------------------------------------------------

namespace {

float layerTarget(bool hovered, bool focused, bool pressed) {
  if (pressed || focused) return 0.10f;
  if (hovered) return 0.08f;
  return 0;
}

// Compares with the current value to tell a rise from a fall. The choice counts only in the frame
// where the target changes, since the tween then keeps its duration.
float animateLayer(tween& t, float target, Ctx& gtx) {
  const Duration d = target > t.cur ? Duration(70ms) : Duration(120ms);
  return t.animate(target, d, tokens::EaseStandard, gtx);
}

void addArea(Ctx& gtx, const gui::Clickable& c, Point size, gui::Semantic cls,
             const std::string& label, std::optional<bool> selected) {
  c.Add(gtx, size, cls, label, selected);
}

}  // namespace

gui::Dimensions Clickable::layout(Ctx& gtx, const interaction& in, const gui::Widget& content) {
  auto [call, d] = record(gtx, content);
  std::optional<bool> sel;
  if (in.selected) sel = *in.selected;
  // Registered outside the scale transform: the input area keeps its full size when the visual
  // shrinks under the pointer.
  addArea(gtx, *this, d.Size, in.cls, in.label, sel);

  const bool enabled = gtx.Src.Enabled;
  // A control disabled while it holds focus loses its ring and the focus share of its layer.
  const bool focused = enabled && Focused(gtx);
  const bool pressed = Pressed(gtx);
  const float lv = animateLayer(layer, layerTarget(Hovered(gtx), focused, pressed), gtx);
  float s = 1;
  if (in.scale > 0) {
    s = press.animate(pressed ? in.scale : 1.0f, 70ms, tokens::EaseStandard, gtx);
  }
  const gui::Rect area = in.area.Empty() ? gui::Rect{{0, 0}, d.Size} : in.area;

  // Content, layer and ring go into one call so that they scale as a unit. The layer follows the
  // content because it tints it.
  auto [visual, vd] = record(gtx, [&](Ctx& g) {
    g.O->AddCall(call);
    g.O->PushOffset(area.Min);
    const Point sz{area.Dx(), area.Dy()};
    if (lv > 0) fill(sz, tokens::WithAlpha(in.layer, lv), in.corners, g);
    if (focused && in.th && g.Src.Enabled) {
      outset(sz, in.th->Colors.Primary, in.corners, 2, 3, g);
    }
    g.O->Pop();
    return d;
  });
  (void)vd;
  scaled(gtx, d.Size, visual, s);
  return d;
}

gui::Dimensions layoutBool(Ctx& gtx, Bool& b, gui::Semantic cls, const std::string& label,
                           const gui::Widget& content) {
  b.Update(gtx);
  auto [call, d] = record(gtx, content);
  addArea(gtx, b.Click, d.Size, cls, label, std::nullopt);
  gtx.O->AddCall(call);
  return d;
}

// Call it once per option with the same e and a distinct key. The content is recorded between the
// two updates and sees the value left by the first.
gui::Dimensions layoutEnum(Ctx& gtx, Enum& e, const std::string& key, const std::string& label,
                           const gui::Widget& content) {
  e.Update(gtx);
  auto [call, d] = record(gtx, content);
  e.Add(gtx, key, d.Size, label);
  e.Update(gtx);
  gtx.O->AddCall(call);
  return d;
}

void overlay(Ctx& gtx, tween& t, Point size, tokens::Color c, bool hovered, bool focused,
             bool pressed, tokens::Corners corners) {
  const float v = animateLayer(t, layerTarget(hovered, focused, pressed), gtx);
  if (v > 0) fill(size, tokens::WithAlpha(c, v), corners, gtx);
}

Ctx enabledGtx(const Ctx& gtx, bool disabled) { return disabled ? gtx.Disabled() : gtx; }

// ---- painting ---------------------------------------------------------------

gui::RRect shape(gui::Rect r, tokens::Corners c, const Ctx& gtx) {
  // Canon orders the edges first, so that h is half the shorter side. A 41 x 100 px box caps its
  // radii at 20 px.
  r = r.Canon();
  const int h = std::min(r.Dx(), r.Dy()) / 2;
  auto px = [&](float v) { return static_cast<float>(std::clamp(gtx.Dp(v), 0, std::max(0, h))); };
  return gui::RRect{r, px(c.TopLeft), px(c.TopRight), px(c.BottomRight), px(c.BottomLeft)};
}

void fill(Point size, tokens::Color c, tokens::Corners corners, Ctx& gtx) {
  if (c.A == 0) return;
  gtx.O->Fill(shape(gui::Rect{{0, 0}, size}, corners, gtx), gc(c));
}

void border(Point size, tokens::Color c, tokens::Corners corners, float width, Ctx& gtx) {
  if (c.A == 0 || width <= 0) return;
  const int w = gtx.Dp(width);
  if (w <= 0) return;
  // A stroke is centred on its path, so the path moves inwards by half the width. For w = 3, a = 1
  // and b = 2; with the half pixel shift the path lies 1.5 px inside each edge.
  const int a = w / 2, b = w - a;
  const float hw = width / 2;
  tokens::Corners in{std::max(0.0f, corners.TopLeft - hw), std::max(0.0f, corners.TopRight - hw),
                     std::max(0.0f, corners.BottomRight - hw),
                     std::max(0.0f, corners.BottomLeft - hw)};
  gui::RRect outline = shape(gui::Rect{{a, a}, {size.X - b, size.Y - b}}, in, gtx);
  // An odd width centres its stroke on a half pixel, so that the band is
  // exactly the w pixels inside the edge.
  const float shift = (w % 2) ? 0.5f : 0.0f;
  gtx.O->Add(gui::op::Stroke{outline, static_cast<float>(w), gc(c), shift, 0});
}

void outset(Point size, tokens::Color c, tokens::Corners corners, float gap, float width,
            Ctx& gtx) {
  const int w = gtx.Dp(width);
  // The path lies half a stroke beyond the gap. With a gap of 2 px and w = 3, g = 3 and the
  // inflation adds 0.5, so the band covers 2 to 5 px outside the edge.
  const int g = gtx.Dp(gap) + w / 2;
  auto grow = [&](float r) { return r == 0 ? 0.0f : r + gap + width / 2; };
  tokens::Corners out{grow(corners.TopLeft), grow(corners.TopRight), grow(corners.BottomRight),
                      grow(corners.BottomLeft)};
  gui::RRect outline = shape(gui::Rect{{-g, -g}, {size.X + g, size.Y + g}}, out, gtx);
  const float inflate = (w % 2) ? 0.5f : 0.0f;
  gtx.O->Add(gui::op::Stroke{outline, static_cast<float>(w), gc(c), 0, inflate});
}

void shadow(const Theme& th, Point size, int level, tokens::Corners corners, Ctx& gtx,
            bool opaque) {
  // Under an opaque surface the middle of every layer is covered: leave a
  // rectangle inside the surface's rounded outline unpainted.
  gui::RRect hole{};
  if (opaque) {
    const float rmax =
        std::max({corners.TopLeft, corners.TopRight, corners.BottomRight, corners.BottomLeft});
    // The inset clears the largest corner curve, and the half side limit keeps the hole from
    // turning inside out. A 50 x 50 px surface with radius 8 px gets a hole from 9 to 41.
    const int r = std::min(gtx.Dp(std::min(rmax, 1e5f)) + 1, std::min(size.X, size.Y) / 2);
    hole.R = gui::Rect{{r, r}, {size.X - r, size.Y - r}};
  }
  for (const tokens::Shadow& s : th.Elevation.Level(level)) {
    // A soft edge is imitated by n stacked layers that share the alpha: 0.06 over 6 layers gives
    // round(255 * 0.01) = 3 each.
    const int n = s.Blur < 2 ? 2 : 6;
    const uint8_t alpha = static_cast<uint8_t>(std::lround(255 * clamp01(s.Alpha / n)));
    for (int i = 0; i < n; ++i) {
      // Layers step evenly from about half the blur inside the spread edge to half outside it.
      // Blur 1 without spread gives -0.25 and 0.25 dp.
      const float g = (i + 0.5f) * s.Blur / n + s.Spread - s.Blur / 2;
      const int G = gtx.Dp(g);
      const int Y = gtx.Dp(s.Y);
      gui::Rect r{{-G, Y - G}, {size.X + G, Y + size.Y + G}};
      // A negative G can shrink the box away. It must be dropped here, as Canon in shape would
      // flip it into a visible one.
      if (r.Dx() <= 0 || r.Dy() <= 0) continue;
      tokens::Corners c{std::max(0.0f, corners.TopLeft + g), std::max(0.0f, corners.TopRight + g),
                        std::max(0.0f, corners.BottomRight + g),
                        std::max(0.0f, corners.BottomLeft + g)};
      gtx.O->Add(gui::op::Fill{shape(r, c, gtx), gui::Color{0, 0, 0, alpha}, hole});
    }
  }
}

void hline(Ctx& gtx, int y, int length, tokens::Color c, float thickness) {
  const int t = std::max(1, gtx.Dp(thickness));
  gtx.O->Fill(gui::RRect{gui::Rect{{0, y}, {length, y + t}}.Canon()}, gc(c));
}

void vline(Ctx& gtx, int x, int length, tokens::Color c, float thickness) {
  const int t = std::max(1, gtx.Dp(thickness));
  gtx.O->Fill(gui::RRect{gui::Rect{{x, 0}, {x + t, length}}.Canon()}, gc(c));
}

void scaled(Ctx& gtx, Point size, gui::CallOp call, float factor) {
  // The exact comparison works because a tween ends on its exact target, so a control at rest
  // needs no transform.
  if (factor == 1) {
    gtx.O->AddCall(call);
    return;
  }
  gtx.O->PushTransform(gui::Affine::ScaleAbout(
      {static_cast<float>(size.X) / 2, static_cast<float>(size.Y) / 2}, factor));
  gtx.O->AddCall(call);
  gtx.O->Pop();
}

gui::Dimensions withAlpha(Ctx& gtx, float opacity, const gui::Widget& w) {
  if (opacity >= 1) return w(gtx);
  // Opacity applies to w as a group, so overlapping parts do not show through one another. At
  // zero, w still runs and reports its size.
  gtx.O->PushOpacity(std::max(0.0f, opacity));
  gui::Dimensions d = w(gtx);
  gtx.O->Pop();
  return d;
}

std::pair<gui::CallOp, gui::Dimensions> record(Ctx& gtx, const gui::Widget& w) {
  return gui::RecordWidget(gtx, w);
}

// ---- layout -----------------------------------------------------------------

gui::Dimensions flexLine(Ctx& gtx, gui::Axis axis, gui::Align cross, float gap,
                         const std::vector<gui::Widget>& widgets) {
  std::vector<gui::FlexChild> children;
  const int g = gtx.Dp(gap);
  for (const gui::Widget& w : widgets) {
    if (!w) continue;
    if (!children.empty() && gap > 0) {
      children.push_back(gui::Rigid([g, axis](Ctx&) {
        return gui::Dimensions{axis == gui::Axis::Horizontal ? Point{g, 0} : Point{0, g}, 0};
      }));
    }
    children.push_back(gui::Rigid(w));
  }
  return gui::Flex{axis, cross}.Layout(gtx, children);
}

gui::Dimensions row(Ctx& gtx, float gap, const std::vector<gui::Widget>& widgets) {
  return flexLine(gtx, gui::Axis::Horizontal, gui::Align::Middle, gap, widgets);
}

gui::Dimensions column(Ctx& gtx, float gap, const std::vector<gui::Widget>& widgets) {
  return flexLine(gtx, gui::Axis::Vertical, gui::Align::Start, gap, widgets);
}

void at(Ctx& gtx, Point off, gui::CallOp call) {
  gtx.O->PushOffset(off);
  gtx.O->AddCall(call);
  gtx.O->Pop();
}

void centered(Ctx& gtx, Point outer, Point inner, gui::CallOp call) {
  // Division truncates toward zero: a 7 px box in 4 px gets offset -1.
  at(gtx, {(outer.X - inner.X) / 2, (outer.Y - inner.Y) / 2}, call);
}

Ctx loose(const Ctx& gtx) {
  Ctx c = gtx;
  c.Cs.Min = {0, 0};
  return c;
}

int dp(const Ctx& gtx, int v) { return gtx.Dp(static_cast<float>(v)); }

// ---- text -------------------------------------------------------------------

std::string_view fontOf(tokens::Family f) {
  switch (f) {
    case tokens::FamilyDisplay:
      return fonts::Display;
    case tokens::FamilyMono:
      return fonts::Mono;
    default:
      return fonts::Sans;
  }
}

gui::Color colorMaterial(const Ctx&, tokens::Color c) { return gc(c); }

std::string upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {  // keep a broken byte as it is
      out += s[i++];
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto m = utf8proc_encode_char(utf8proc_toupper(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    // Advance by the bytes read, not written: the capital may have another UTF-8 length.
    i += static_cast<size_t>(n);
  }
  return out;
}

gui::Dimensions LabelStyle::Layout(Ctx& gtx) const {
  gui::TextParams p;
  p.F = {std::string(fontOf(Style.Family)), Style.Weight};
  p.SizeSp = Style.Size;
  p.LineHeightSp = Style.LineHeight * Style.Size;
  p.Align = Alignment;
  p.MaxLines = MaxLines;
  p.WrapPolicy = Wrap;
  // Names and messages from outside may hold control characters: they show
  // as visible stand-ins, never as line breaks or tabs of a one-line label.
  p.Text = base::Printable(Style.Uppercase ? upper(Text) : Text, MaxLines != 1);
  if (!shaper) return {};
  return gui::DrawText(gtx, *shaper, p, colorMaterial(gtx, Color));
}

LabelStyle Label(const Theme& th, const tokens::TextStyle& s, std::string text) {
  LabelStyle l;
  l.Style = s;
  l.Color = th.Colors.OnSurface;
  l.Text = std::move(text);
  // A borrowed pointer: the theme's shaper must stay alive until Layout has run.
  l.shaper = th.Shaper.get();
  return l;
}

LabelStyle Muted(const Theme& th, const tokens::TextStyle& s, std::string text) {
  LabelStyle l = Label(th, s, std::move(text));
  l.Color = th.Colors.OnSurfaceVariant;
  return l;
}

tokens::TextStyle lerpStyle(const tokens::TextStyle& a, const tokens::TextStyle& b, float t) {
  tokens::TextStyle s = a;
  s.Size = a.Size + (b.Size - a.Size) * t;
  s.LineHeight = a.LineHeight + (b.LineHeight - a.LineHeight) * t;
  // Fields that cannot be blended switch halfway; fields not named here, such as Tracking, stay
  // those of a.
  if (t >= 0.5f) {
    s.Family = b.Family;
    s.Weight = b.Weight;
    s.Uppercase = b.Uppercase;
  }
  return s;
}

// ---- icons ------------------------------------------------------------------

float dpToSp(const Ctx& gtx, float v) {
  // The result covers as many pixels as v dp, so icons ignore the text scale: 24 dp at 1 px per dp
  // and 1.3 px per sp is about 18.46 sp. The guard avoids a division by zero.
  if (gtx.M.PxPerSp == 0) return v;
  return v * gtx.M.PxPerDp / gtx.M.PxPerSp;
}

gui::Dimensions IconStyle::Layout(Ctx& gtx) const {
  const int B = gtx.Dp(Size);
  if (!Description.empty()) gui::Describe(gtx, {B, B}, Description);
  const float s = dpToSp(gtx, Size);
  gui::TextParams p;
  p.F = {std::string(Filled ? fonts::SymbolsFilled : fonts::Symbols), 400};
  p.SizeSp = s;
  p.LineHeightSp = s;
  p.MaxLines = 1;
  p.Text = Name;
  if (shaper) {
    Ctx c = gtx;
    // Limits wider than the box let the glyph take its own size whatever the caller's constraints;
    // it is then centred in the box.
    c.Cs = {{0, 0}, {16 * B, 2 * B}};
    auto [call, d] = record(c, [&](Ctx& g) { return gui::DrawText(g, *shaper, p, gc(Color)); });
    at(gtx, {(B - d.Size.X) / 2, (B - d.Size.Y) / 2}, call);
  }
  return {{B, B}, 0};
}

IconStyle Icon(const Theme& th, std::string name) {
  return icon(th, std::move(name), false, th.Colors.OnSurface, 24);
}

IconStyle icon(const Theme& th, std::string name, bool filled, tokens::Color c, float size) {
  IconStyle s;
  s.Name = std::move(name);
  s.Size = size;
  s.Filled = filled;
  s.Color = c;
  s.shaper = th.Shaper.get();
  return s;
}

}  // namespace stavel::design
