// Test support for code that draws: a frame's operation list walked in paint
// order, each drawing operation with the transform and opacity in force
// where it was recorded.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "platform/gui/gui.h"
#include "platform/gui/render.h"

namespace stavel::gui::testing {

// One drawing operation with the transform and opacity in force.
struct Drawn {
  Op op;
  Affine t;
  float alpha = 1;
  template <typename T>
  const T* As() const {
    return std::get_if<T>(&op);
  }
  PointF Origin() const { return t.Apply({0, 0}); }
};

// The drawing operations of ops in paint order: calls followed, recorded
// macros skipped, pushes and pops folded into each operation's transform and
// opacity. A call's pushes are balanced inside it.
std::vector<Drawn> Flatten(const std::vector<Op>& ops);
std::vector<Drawn> Flatten(const Ops& ops);

// The text a text operation lays out; empty for any other operation.
std::string TextOf(const Drawn& d);

// The input area of the input state tag in f; null when it takes no input.
const AreaInfo* AreaOf(const Frame& f, const void* tag);
// The middle of an input area, in window pixels.
PointF Centre(const AreaInfo& a);
// Moves the pointer to the middle of a, presses and releases it there.
void Click(Router& r, const AreaInfo& a);

}  // namespace stavel::gui::testing
