// The ready-made theme control: a segmented choice of the mode above a
// wrapping row of colour swatches. A choice takes effect in the window's
// Theme at once and is reported to the caller, which stores it.
#pragma once

#include <functional>

#include "design/design.h"
#include "design/theme/theme.h"

namespace stavel::design {

struct ThemeSwitcherState {
  Enum mode;
  Enum seed;
  tweens round, tight;  // each swatch's corner radii, by seed name
};

struct ThemeSwitcherStyle {
  bool Compact = false;  // small swatches and a symbols-only mode choice
  std::function<void(const theme::State&)> OnChange;
  Theme* th = nullptr;
  ThemeSwitcherState* state = nullptr;

  // Takes this frame's choice, then draws the switcher across the width.
  gui::Dimensions Layout(Ctx& gtx) const;
  // One swatch x dp square; returns its size in pixels.
  gui::Dimensions swatch(const theme::Seed& seed, float x, Ctx& gtx) const;
};

ThemeSwitcherStyle ThemeSwitcher(Theme& th, ThemeSwitcherState& state);

}  // namespace stavel::design
