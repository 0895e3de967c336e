// A sheet of the design library's buttons, cards, badges, progress
// indicators, segmented buttons, checkboxes, switches and theme switchers in
// every variant and state, laid out at fixed dp positions so that tests can
// look at known pixels.
#pragma once

#include <array>

#include "design/button.h"
#include "design/checkbox.h"
#include "design/progress.h"
#include "design/themeswitch.h"
#include "platform/gui/render.h"

namespace stavel::widgetsheet {

inline constexpr float WidthDp = 1240, HeightDp = 960;

// Places worth probing, in dp from the top-left corner.
struct Probes {
  gui::PointF filledButton{30, 36};        // inside the filled button, left of its symbol
  gui::PointF hoveredButton{216, 164};     // the hovered filled button, left of its label
  gui::PointF disabledButton{600, 164};    // the disabled filled button
  gui::PointF focusRing{392, 164};         // on the ring left of the focused tonal button
  gui::PointF ringArc{96 + 38, 446 + 20};  // three o'clock of the 75 % ring
  gui::PointF ringHole{96 + 20, 446 + 20};
  gui::PointF ringTrack{103, 453};             // half past ten: outside the sweep, on the track
  gui::Rect checkedBox{{16, 694}, {36, 714}};  // the checked checkbox's box
  gui::PointF checkedFill{17, 704};
  gui::PointF uncheckedInside{226, 704};  // inside the unchecked box
  gui::PointF switchOff{56, 764};         // the bare switch that is off: its track
  gui::PointF switchOn{96, 764};          // the bare switch that is on, left of its thumb
  gui::PointF switchOnThumb{123, 764};
};

// The state the sheet keeps across frames.
struct State {
  std::array<design::Clickable, 40> buttons;
  std::array<design::Clickable, 40> icons;
  std::array<design::Clickable, 4> cards;
  std::array<design::ProgressState, 8> progress;
  std::array<design::Enum, 5> segmented;
  std::array<design::Bool, 12> toggles;
  design::ThemeSwitcherState switcher, compact;
};

// Draws the whole sheet for one frame.
void Draw(design::Theme& th, State& st, gui::Context& gtx);

// Renders the sheet at scale pixels per dp: a first frame, then the
// pointer over the hovered button and the keyboard focus on the focused
// controls, and frames until the animations have settled.
gui::Frame Render(design::Theme& th, State& st, float scale);

}  // namespace stavel::widgetsheet
