// The on/off controls: the checkbox (a rounded box with a check or a dash
// before its text) and the switch (a pill track with a sliding thumb, after
// its text or alone). A click anywhere on the control flips the Bool.
#pragma once

#include <string>

#include "design/design.h"

namespace stavel::design {

struct CheckboxStyle {
  std::string Label;
  std::string Description;     // empty for none
  bool Indeterminate = false;  // a dash instead of the check, whatever the value
  bool Disabled = false;
  const Theme* th = nullptr;
  Bool* state = nullptr;

  gui::Dimensions Layout(Ctx& gtx) const;
};

CheckboxStyle Checkbox(const Theme& th, Bool& state);

struct SwitchStyle {
  std::string Label;  // empty for a bare switch
  std::string Description;
  std::string AccessibleName;
  bool Disabled = false;
  const Theme* th = nullptr;
  Bool* state = nullptr;

  // The whole row, taking the available width, or the bare track.
  gui::Dimensions Layout(Ctx& gtx) const;
  // The track with its thumb: 52 x 32 dp.
  gui::Dimensions track(Ctx& gtx) const;
};

SwitchStyle Switch(const Theme& th, Bool& state);

// A control and a text block in one row at least 48 dp high: top-aligned
// with a description, else centred. A trailing control pushes the text to
// take the row's remaining width.
gui::Dimensions selectionRow(bool hasDescription, const gui::Widget& control,
                             const gui::Widget& text, bool controlTrailing, float gap, Ctx& gtx);
// The label in style s over the muted description.
gui::Widget textBlock(const Theme& th, const tokens::TextStyle& s, std::string label,
                      std::string description);

}  // namespace stavel::design
