// A sheet of the design library's text fields, navigation bar and rails,
// list items, top bars, dialogs and snackbars in their variants and states,
// laid out at fixed dp positions so that tests can look at known pixels.
#pragma once

#include <array>

#include "design/button.h"
#include "design/dialog.h"
#include "design/listitem.h"
#include "design/navigation.h"
#include "design/snackbar.h"
#include "design/textfield.h"
#include "design/topbar.h"
#include "platform/gui/render.h"

namespace stavel::widgetsbsheet {

inline constexpr float WidthDp = 1320, HeightDp = 1048;

// Places worth probing, in dp from the top-left corner.
struct Probes {
  gui::PointF restingBorder{25, 52};   // left edge of the empty outlined field
  gui::PointF focusedBorder{25, 132};  // the focused field's outline
  gui::PointF errorBorder{25, 212};    // the field in error
  gui::PointF filledContainer{200, 300};
  gui::PointF filledIndicator{200, 339};  // the unfocused filled field's bottom line
  gui::PointF disabledBorder{25, 492};
  gui::PointF barBackground{420, 100};      // the navigation bar, below its cells
  gui::PointF barIndicator{553, 52};        // left end of the selected pill
  gui::PointF railBackground{420, 560};     // the narrow rail, below its items
  gui::PointF railExpandedPill{528, 338};   // the expanded rail's selected pill
  gui::PointF selectedItem{780, 200};       // the selected list item's background
  gui::PointF hoveredItem{780, 290};        // the hovered clickable item
  gui::PointF flatBar{1150, 370};           // the top bar at rest
  gui::PointF scrolledBar{1150, 450};       // the scrolled one
  gui::PointF scrolledHairline{1150, 511};  // its bottom hairline
  gui::PointF scrim{30, 714};               // the dialog panel's page under the scrim
  gui::PointF snackbar{925, 770};           // inside the first snackbar, left of its symbol
};

// The state the sheet keeps across frames.
struct State {
  std::array<design::Editor, 8> fields;
  design::Enum bar, rail, railExpanded;
  std::array<design::Clickable, 8> items;
  std::array<design::Clickable, 8> icons;
  std::array<design::Clickable, 4> buttons;
  std::array<design::AppBarState, 3> bars;
  design::DialogState dialog, sheet;
  std::array<design::SnackbarHost, 3> snackbars;
};

// Draws the whole sheet for one frame.
void Draw(design::Theme& th, State& st, gui::Context& gtx);

// Renders the sheet at scale pixels per dp: a first frame, then the focus
// on one field, the pointer over one item, the dialogs open and the
// snackbars shown, and frames until the animations have settled.
gui::Frame Render(design::Theme& th, State& st, float scale);

}  // namespace stavel::widgetsbsheet
