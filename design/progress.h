// Progress indicators (ring or bar, determinate or looping) and the
// segmented button, a pill-shaped row of mutually exclusive options.
#pragma once

#include <string>
#include <vector>

#include "design/design.h"

namespace stavel::design {

// The displayed value of a determinate indicator, which trails the set value.
struct ProgressState {
  tween t;
};

struct ProgressStyle {
  float Value = -1;  // percent 0..100; negative: indeterminate
  bool Circular = false;
  float Size = 40;      // the ring's diameter, dp
  float Thickness = 4;  // the ring's stroke or the bar's height, dp
  std::string Label;
  tokens::Color Color;  // transparent: Primary
  const Theme* th = nullptr;
  ProgressState* state = nullptr;

  gui::Dimensions Layout(Ctx& gtx) const;
};

ProgressStyle Progress(const Theme& th, ProgressState* state = nullptr);

// Strokes an arc of radius r (pixels) about (cx, cy) from angle a (radians,
// clockwise on screen) through sweep, w pixels wide; a sweep of a whole turn
// closes into a ring. Round ends add discs at both ends of an open arc.
void arc(Ctx& gtx, tokens::Color c, float cx, float cy, float r, float a, float sweep, float w,
         bool roundEnds);
// A disc of radius r pixels about (cx, cy), snapped to whole pixels.
void circle(Ctx& gtx, tokens::Color c, float cx, float cy, float r);

struct SegmentedOption {
  std::string Value;  // the option's key
  std::string Label;
  std::string Icon;  // a symbol name; empty for none
};

// The least size (sp) a segment's label is set at to fit before it is cut.
constexpr float kSegmentMinSp = 11;

struct SegmentedButtonStyle {
  std::vector<SegmentedOption> Options;
  bool Small = false;
  bool FullWidth = false;
  bool IconOnly = false;  // symbols only; the label becomes the description
  const Theme* th = nullptr;
  Enum* state = nullptr;

  // Draws the container and its segments; a click selects a segment's key
  // in the Enum.
  gui::Dimensions Layout(Ctx& gtx) const;
};

SegmentedButtonStyle SegmentedButton(const Theme& th, Enum& state);

// The segments' widths for contents of the natural widths in room pixels:
// full width gives equal shares of the room; otherwise natural width plus
// padding on both sides, and when the room is short the padding shrinks to
// minPad, and then the widest contents are cut to a common width (they
// ellipsize) so that the row stays inside the room.
std::vector<int> segmentWidths(const std::vector<int>& natural, int pad, int minPad, int room,
                               bool fullWidth);

}  // namespace stavel::design
