/*
 * Draws an on/off track with a moving thumb, alone or at the end of a row with a label and
 * description. Layout applies the disabled state and opacity and hands input to layoutBool, which
 * calls back for the drawing; the value and its animation live in the caller's Bool.
 */
#include <algorithm>

#include "design/checkbox.h"
#include "design/progress.h"

namespace stavel::design {

using namespace std::chrono_literals;

SwitchStyle Switch(const Theme& th, Bool& state) {
  SwitchStyle s;
  s.th = &th;
  s.state = &state;
  return s;
}

gui::Dimensions SwitchStyle::track(Ctx& gtx) const {
  const tokens::Colors& cs = th->Colors;
  const float e = state->t.on(state->Value, 220ms, tokens::EaseEmphasized, gtx);
  const int W = gtx.Dp(52), H = gtx.Dp(32);
  const gui::Point size{W, H};
  fill(size, tokens::Lerp(cs.SurfaceContainerHighest, cs.Primary, e), tokens::CornerFull, gtx);
  border(size, tokens::Lerp(cs.Outline, tokens::Color{}, e), tokens::CornerFull, 2, gtx);
  // Off, the thumb is 16 wide around x 14; on, 24 around 35; halfway, 20 around 24.5.
  const int d = gtx.Dp(16 + 8 * e);
  const int cx = gtx.Dp(14 + 21 * e);
  circle(gtx, tokens::Lerp(cs.Outline, cs.OnPrimary, e), static_cast<float>(cx),
         static_cast<float>(H) / 2, static_cast<float>(d) / 2);
  if (gtx.Src.Enabled && state->Click.Focused(gtx)) {
    outset(size, cs.Primary, tokens::CornerFull, 2, 3, gtx);
  }
  return {size, 0};
}

gui::Dimensions SwitchStyle::Layout(Ctx& gtx0) const {
  Ctx gtx = enabledGtx(gtx0, Disabled);
  const float opacity = !Disabled ? 1.0f : Label.empty() ? 0.4f : 0.5f;
  auto trackW = [this](Ctx& g) { return track(g); };
  return withAlpha(gtx, opacity, [&](Ctx& g) {
    return layoutBool(g, *state, gui::Semantic::Switch, AccessibleName, [&](Ctx& c) {
      if (Label.empty()) return track(c);
      Ctx full = c;
      // Raising the minimum width to the maximum makes the row span all the width on offer.
      full.Cs.Min.X = full.Cs.Max.X;
      return selectionRow(false, trackW, textBlock(*th, th->Typography.BodyMd, Label, Description),
                          true, 16, full);
    });
  });
}

}  // namespace stavel::design
