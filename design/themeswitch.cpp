/*
 * Builds and draws the theme control anew each frame from the window's Theme and a state object
 * that the caller keeps. Layout first copies the theme's choice into the two selectors, then takes
 * input, writes a real change back to the Theme and reports it, and only then draws. The swatches
 * read the Theme again while drawing, so a choice already shows in the frame that took it.
 */
#include "design/themeswitch.h"

#include <algorithm>

#include "design/flow.h"
#include "design/progress.h"

namespace stavel::design {

using namespace std::chrono_literals;

// The style keeps plain pointers, so both arguments must outlive it. The state has to persist
// between frames, since it holds the running corner animations.
ThemeSwitcherStyle ThemeSwitcher(Theme& th, ThemeSwitcherState& state) {
  ThemeSwitcherStyle s;
  s.th = &th;
  s.state = &state;
  return s;
}

gui::Dimensions ThemeSwitcherStyle::swatch(const theme::Seed& seed, float x, Ctx& gtx) const {
  const tokens::Colors& cs = th->Colors;
  const bool selected = seed == th->State.Seed;
  const float half = x / 2;
  // A large selected swatch (44) gets radius 20 in place of 22; a compact one (32) stays at 16, so
  // only its tight corner changes.
  const float roundTo = selected ? std::min(20.0f, half) : half;
  const float tightTo = selected ? 4.0f : half;
  const float r = state->round.get(seed.str()).animate(roundTo, 220ms, tokens::EaseEmphasized, gtx);
  const float t = state->tight.get(seed.str()).animate(tightTo, 220ms, tokens::EaseEmphasized, gtx);
  const tokens::Corners corners{r, r, r, t};
  const int s = gtx.Dp(x);
  const gui::Point size{s, s};
  if (selected) {
    outset(size, cs.Primary, corners, 2, 2, gtx);
    outset(size, cs.Surface, corners, 0, 2, gtx);
  } else {
    shadow(*th, size, 1, corners, gtx);
  }
  fill(size, seed.Swatch(), corners, gtx);
  // The selected swatch already carries a ring in the primary colour, so focus is marked on the
  // others only.
  if (!selected && gtx.Src.Enabled && state->seed.Focused(gtx) == seed.str()) {
    outset(size, cs.Primary, corners, 2, 3, gtx);
  }
  if (selected) {
    IconStyle ic = icon(*th, "check", false, tokens::Color{255, 255, 255, 255}, x < 40 ? 16 : 20);
    // Recorded before it is placed, because centring needs the icon's size.
    auto [call, d] = record(gtx, [&](Ctx& c) { return ic.Layout(c); });
    centered(gtx, size, d.Size, call);
  }
  return {size, 0};
}

gui::Dimensions ThemeSwitcherStyle::Layout(Ctx& gtx) const {
  // This must come before Update, or it would overwrite the choice just made.
  state->mode.Value = th->State.Mode;
  state->seed.Value = th->State.Seed.str();
  bool changed = state->mode.Update(gtx);
  if (!changed) changed = state->seed.Update(gtx);
  // Picking the option already in force changes nothing and isn't reported.
  if (changed &&
      (state->mode.Value != th->State.Mode || state->seed.Value != th->State.Seed.str())) {
    th->State = theme::State{state->mode.Value, theme::Seed(state->seed.Value)};
    // Resolved before the callback and the drawing below, so both come after the theme has been
    // brought up to date.
    th->resolve(th->widthDp);
    if (OnChange) OnChange(th->State);
    if (gtx.Src.Enabled) gtx.Invalidate();
  }

  const float gap = Compact ? 12 : 16;
  const float swatchGap = Compact ? 8 : 12;
  const float swatchSize = Compact ? 32 : 44;
  auto modes = [&](Ctx& g) {
    SegmentedButtonStyle sb = SegmentedButton(*th, state->mode);
    sb.Options = {{std::string(theme::ModeLight), th->ModeLabel(theme::ModeLight), "light_mode"},
                  {std::string(theme::ModeDark), th->ModeLabel(theme::ModeDark), "dark_mode"},
                  {std::string(theme::ModeDynamic), th->ModeLabel(theme::ModeDynamic), "contrast"}};
    sb.Small = Compact;
    sb.FullWidth = true;
    sb.IconOnly = Compact;
    return sb.Layout(g);
  };
  auto swatches = [&](Ctx& g) {
    Flow f{swatchGap, swatchGap};
    return f.Layout(g, static_cast<int>(theme::Seeds.size()), [&](int i, Ctx& c) {
      const theme::Seed& seed = theme::Seeds[static_cast<size_t>(i)];
      return layoutEnum(c, state->seed, seed.str(), th->SeedLabel(seed.str()),
                        [&](Ctx& s) { return swatch(seed, swatchSize, s); });
    });
  };
  // Works on a copy, so the caller's constraints stay as they were; minimum width equals maximum
  // to fill the row, while the height is left free.
  Ctx full = gtx;
  full.Cs.Min = {full.Cs.Max.X, 0};
  return column(full, gap, {modes, swatches});
}

}  // namespace stavel::design
