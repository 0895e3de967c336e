/*
 * Lays out a text field: Layout settles focus, animation progress and colours, then stacks the box
 * over an optional supporting line. The box measures the editor first, since its height depends on
 * the text, and then paints background, input area, symbols, label, placeholder and text in that
 * order. Focus, text and animation stay in the caller's Editor between frames, while the style is
 * only read.
 */
#include "design/textfield.h"

#include <algorithm>
#include <cmath>

namespace stavel::design {

using namespace std::chrono_literals;
using gui::Point;

TextFieldStyle TextField(Theme& th, Editor& state) {
  TextFieldStyle s;
  s.th = &th;
  s.state = &state;
  return s;
}

// The fill starts at the origin, so it is recorded and replayed at r.Min; Canon first puts swapped
// corners in order, keeping the sizes from going negative.
void fillRect(Ctx& gtx, gui::Rect r, tokens::Color c) {
  r = r.Canon();
  auto [call, d] = record(gtx, [&](Ctx& g) {
    fill({r.Dx(), r.Dy()}, c, tokens::Round(0), g);
    return gui::Dimensions{{r.Dx(), r.Dy()}, 0};
  });
  (void)d;
  at(gtx, r.Min, call);
}

namespace {

// The widget owns the style it is given, so it does not depend on the caller's local variable.
template <typename S>
gui::Widget wrap(S s) {
  return [s = std::move(s)](Ctx& g) { return s.Layout(g); };
}

}  // namespace

gui::Dimensions TextFieldStyle::Layout(Ctx& outer) const {
  Editor& ed = *state;
  const tokens::Colors& c = th->Colors;
  ed.SingleLine = !Multiline;
  Ctx gtx = enabledGtx(outer, Disabled);
  return withAlpha(gtx, Disabled ? 0.55f : 1.0f, [&](Ctx& g) {
    // A press already takes the focus, so that the label does not sink and
    // rise again while the button is down.
    const bool boxClicked = ed.box.Clicks(g) > 0;
    // Comes before the focus is read below, so the label and line react in the same frame as the
    // press.
    if ((boxClicked || ed.box.Pressed(g)) && g.Src.Active()) ed.Focus(g);
    const bool focused = g.Src.Enabled && ed.Focused(g);
    const bool filled = focused || ed.Len() > 0;
    const float tf = ed.floating.on(filled, 150ms, tokens::EaseDecelerate, g);
    const float tc = ed.focus.on(focused, 150ms, tokens::EaseStandard, g);
    tokens::Color line = tokens::Lerp(c.Outline, c.Primary, tc);
    tokens::Color label = focused ? c.Primary : c.OnSurfaceVariant;
    // An error overrides the focus colours of both the line and the label.
    if (!Error.empty()) line = label = c.Error;

    const int w = g.Cs.Max.X;
    Ctx fc = g;
    fc.Cs = {{w, 0}, {w, g.Cs.Max.Y}};
    gui::Widget support;
    if (!Error.empty() || !Helper.empty()) {
      LabelStyle l = design::Label(*th, th->Typography.BodySm, Error.empty() ? Helper : Error);
      l.Color = Error.empty() ? c.OnSurfaceVariant : c.Error;
      support = [l, w](Ctx& s) {
        Ctx lc = s;
        const int side = s.Dp(16), above = s.Dp(4);
        lc.Cs = {{0, 0}, {std::max(0, w - 2 * side), std::max(0, s.Cs.Max.Y - above)}};
        auto [call, d] = record(lc, wrap(l));
        at(s, {side, above}, call);
        return gui::Dimensions{{w, above + d.Size.Y}, 0};
      };
    }
    return column(fc, 0, {[&](Ctx& b) { return box(b, focused, tf, line, label); }, support});
  });
}

gui::Dimensions TextFieldStyle::box(Ctx& g, bool focused, float tf, tokens::Color line,
                                    tokens::Color labelColor) const {
  Editor& ed = *state;
  const tokens::Colors& c = th->Colors;
  const tokens::TextStyle& body = th->Typography.BodyMd;
  const int W = g.Cs.Max.X;
  const int left = g.Dp(LeadingIcon.empty() ? 16 : 44);
  const int right = g.Dp(TrailingIcon.empty() ? 16 : 48);
  const int top = g.Dp(Multiline ? 24 : 22);
  const int ew = std::max(W - left - right, 0);
  int lines = 1;
  // Unset (0) means three lines; 1 or a negative number gives one, 4 gives four.
  if (Multiline) lines = MinLines == 0 ? 3 : (MinLines < 2 ? 1 : MinLines);
  const float lhSp = body.Size * body.LineHeight;
  const int lh = g.Sp(lhSp);
  ed.LineHeightSp = lhSp;

  gui::EditorStyle es;
  es.F = {std::string(fontOf(body.Family)), body.Weight};
  es.SizeSp = body.Size;
  es.Text = gc(c.OnSurface);
  es.Selection = gc(tokens::WithAlpha(c.Primary, 0.3f));
  es.Caret = gc(c.Primary);
  Ctx ec = g;
  // The width is fixed at ew, and the maximum height is raised where needed so that it never falls
  // below the minimum.
  ec.Cs = {{ew, lines * lh}, {ew, std::max(lines * lh, g.Cs.Max.Y)}};
  auto [editor, edims] = record(ec, [&](Ctx& e) { return ed.Layout(e, *th->Shaper, es); });
  // Three lines of 24 give 24 + 72 + 8 = 104; a single line gives 22 + 24 + 8 = 54 and is raised
  // to 56.
  const int H = std::max(g.Dp(56), top + edims.Size.Y + g.Dp(8));
  const Point size{W, H};

  if (Variant == TextFieldFilled) {
    fill(size, c.SurfaceContainerHigh, tokens::Corners{4, 4, 0, 0}, g);
    fillRect(g, gui::Rect{{0, H - g.Dp(2)}, {W, H}}, line);
  } else {
    border(size, line, tokens::Round(12), 2, g);
  }

  g.O->PushClip(gui::RRect{gui::Rect{{0, 0}, size}});
  gui::op::Area a;
  // A disabled field keeps its area and label but has no tag to receive input.
  a.Tag = g.Src.Enabled ? &ed.box : nullptr;
  a.R = gui::Rect{{0, 0}, size};
  a.Cur = g.Src.Enabled ? gui::Cursor::Text : gui::Cursor::Default;
  a.Class = gui::Semantic::Editor;
  a.Label = Label;
  g.O->Add(std::move(a));
  g.O->Pop();

  if (!LeadingIcon.empty()) {
    auto [call, d] = record(g, wrap(icon(*th, LeadingIcon, false, c.OnSurfaceVariant, 20)));
    at(g, {g.Dp(12), (H - d.Size.Y) / 2}, call);
  }

  {
    LabelStyle l = design::Label(*th, lerpStyle(body, th->Typography.Caption, tf), Label);
    l.Color = labelColor;
    l.MaxLines = 1;
    Ctx lc = g;
    lc.Cs = {{0, 0}, {ew, H}};
    auto [call, d] = record(lc, wrap(l));
    const float r = Multiline ? static_cast<float>(top) : static_cast<float>(H - d.Size.Y) / 2;
    // Slides from the resting place r to 6 dp below the top. For a label 20 high in a box of 56, r
    // is 18, so y is 12 at half way and 6 at the end.
    const int y = static_cast<int>(r + (static_cast<float>(g.Dp(6)) - r) * tf);
    at(g, {left, y}, call);
  }

  const bool filled = focused || ed.Len() > 0;
  // With no text, filled can only mean focused, so the placeholder waits until the label is
  // leaving its place.
  if (ed.Len() == 0 && filled && !Placeholder.empty()) {
    LabelStyle l = design::Label(*th, body, Placeholder);
    l.Color = tokens::WithAlpha(c.OnSurfaceVariant, 0.7f);
    l.MaxLines = 1;
    Ctx lc = g;
    lc.Cs = {{0, 0}, {ew, H}};
    auto [call, d] = record(lc, wrap(l));
    at(g, {left, top}, call);
  }

  at(g, {left, top}, editor);

  if (!TrailingIcon.empty()) {
    const tokens::Color ic = Error.empty() ? c.OnSurfaceVariant : c.Error;
    gui::Widget sym = wrap(icon(*th, TrailingIcon, false, ic, 20));
    std::pair<gui::CallOp, gui::Dimensions> rec;
    if (TrailingAction) {
      interaction in{tokens::CornerFull, ic,      0,  gui::Semantic::Button,
                     TrailingLabel,      nullptr, th, {}};
      rec = record(g, [&](Ctx& b) { return ed.Trailing.layout(b, in, sym); });
    } else {
      rec = record(g, sym);
    }
    const gui::Dimensions& d = rec.second;
    // The two insets add up to 16 dp: in a box 400 wide a 20 wide symbol starts at 364 and ends at
    // 384.
    at(g, {W - g.Dp(12) - d.Size.X - g.Dp(4), (H - d.Size.Y) / 2}, rec.first);
  }
  return {size, 0};
}

}  // namespace stavel::design
