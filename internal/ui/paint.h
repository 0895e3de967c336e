// Layout and painting helpers shared by the screens and pages. Lengths are in
// dp unless a name says pixels; an absent (empty) widget is skipped.
#pragma once

#include <vector>

#include "design/design.h"

namespace stavel::ui {

using Ctx = gui::Context;
using gui::Widget;

// A vertical column of the present widgets, each given the full width.
gui::Dimensions stack(Ctx& gtx, const std::vector<Widget>& ws, float gap);
// Two top-aligned columns (each a stack with 16 dp gaps), 24 dp apart, the
// left flexed by leftWeight and the right by 1.
gui::Dimensions columnsWeighted(Ctx& gtx, const std::vector<Widget>& left,
                                const std::vector<Widget>& right, float leftWeight);
gui::Dimensions columns(Ctx& gtx, const std::vector<Widget>& left,
                        const std::vector<Widget>& right);
// Whether the available width is at least 720 dp.
bool wide(const Ctx& gtx);
// A full-width, vertically centred row: main takes what trailing leaves.
gui::Dimensions row(Ctx& gtx, const Widget& main, const Widget& trailing);
// Two top-aligned halves of equal weight, gap apart.
gui::Dimensions pair(Ctx& gtx, const Widget& left, float gap, const Widget& right);
// The widget centred horizontally across the full width.
gui::Dimensions centered(Ctx& gtx, const Widget& w);
// A list row in a card: laid 16 dp wider on both sides, so that its symbol
// and text stand on the line of the card's other labels while its hover
// and selection shape reach into the card's padding.
gui::Dimensions flush(Ctx& gtx, const Widget& row);
// A square of size filled with a rounded rectangle, the widget centred on it.
gui::Dimensions tile(Ctx& gtx, float size, tokens::Corners radii, tokens::Color c, const Widget& w);
// Insets in dp, in this order.
struct Insets {
  float Top = 0, Bottom = 0, Left = 0, Right = 0;
};
// The widget inside the insets over a rounded rectangle as large as both.
gui::Dimensions surface(Ctx& gtx, tokens::Color c, const Widget& w, tokens::Corners radii,
                        Insets in);
// The outlined symbol at 18 dp in OnSurfaceVariant, 6 dp, then the widget.
gui::Dimensions withIcon(Ctx& gtx, const design::Theme& th, const std::string& symbol,
                         const Widget& w);
// The rounded rectangle of size pixels; radii capped at half the shorter side.
gui::RRect rrect(const Ctx& gtx, gui::Point size, tokens::Corners radii);
void fillShape(Ctx& gtx, gui::Point size, tokens::Color c, tokens::Corners radii);
// A disc whose bounding square starts at (offset, offset), in pixels.
void fillCircle(Ctx& gtx, int offset, int diameter, tokens::Color c);

// A label, icon, badge or other style record as a widget.
template <typename S>
Widget W(S s) {
  return [s = std::move(s)](Ctx& g) { return s.Layout(g); };
}
// Empty space of w × h dp.
Widget space(float w, float h);

}  // namespace stavel::ui
