// A sheet of the design library's drawing primitives, laid out at fixed dp
// positions so that tests can look at known pixels.
#pragma once

#include "design/design.h"

namespace stavel::sheet {

inline constexpr float WidthDp = 1120, HeightDp = 780;

// Places worth probing, in dp from the top-left corner.
struct Probes {
  gui::PointF primary{48, 636};              // inside the Primary swatch
  gui::PointF pillCorner{81, 601};           // just inside the pill's box, outside its curve
  gui::Rect glyphBox{{600, 24}, {660, 90}};  // the first letter of the largest label
  gui::PointF outlinedCircle{44, 732};       // centre of the outlined "circle" icon
  gui::PointF filledCircle{92, 732};         // centre of the filled one
  gui::PointF focusRing{388, 320};           // on the focus ring left of the focused button
};

// The state the sheet keeps across frames.
struct State {
  design::Clickable focused, plain;
};

// Draws the whole sheet for one frame.
void Draw(design::Theme& th, State& st, gui::Context& gtx);

}  // namespace stavel::sheet
