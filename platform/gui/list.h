// A scrolling list: elements laid out along an axis without a limit there,
// shown through a viewport of the incoming constraints and scrolled by the
// wheel.
#pragma once

#include <functional>

#include "platform/gui/gui.h"

namespace stavel::gui {

// The first visible element and how many pixels of it are scrolled away.
struct Position {
  int First = 0;
  int Offset = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

using ListElement = std::function<Dimensions(Context&, int)>;

class List {
 public:
  Axis Ax = Axis::Vertical;
  Position Pos;

  // Lays out n elements, applies the wheel events since the last frame and
  // draws the visible part; the size is the elements' extent limited by the
  // constraints.
  Dimensions Layout(Context& ctx, int n, const ListElement& element);
  // Scrolls by delta pixels the next time it is laid out (as the wheel does).
  void ScrollBy(int delta) { pending_ += delta; }

 private:
  // How far to scroll so that what the last frame asked to see is in view:
  // a control inside this list that just got the keyboard focus, or an
  // area marked Reveal (an editor's moved caret).
  int reveal(const Context& ctx);
  int pending_ = 0;
  const void* seenFocus_ = nullptr;
};

}  // namespace stavel::gui
