// The text field: an editable text in an outlined or filled box with a
// floating label, a placeholder, leading and trailing symbols and a
// supporting line for help or an error.
#pragma once

#include <string>

#include "design/design.h"
#include "platform/gui/editor.h"

namespace stavel::design {

enum TextFieldVariant : int { TextFieldOutlined = 0, TextFieldFilled = 1 };

// The field's state, kept by the caller while the field is shown; the text
// operations are the toolkit editor's.
class Editor : public gui::Editor {
 public:
  Clickable Trailing;  // the trailing action button
  tween floating;      // the label's float: 0 resting, 1 floated
  tween focus;         // the focus highlight
  gui::Clickable box;  // the whole box, so a click beside the text focuses
};

struct TextFieldStyle {
  std::string Label;
  TextFieldVariant Variant = TextFieldOutlined;
  std::string Placeholder;
  std::string LeadingIcon;
  std::string TrailingIcon;
  bool TrailingAction = false;
  std::string TrailingLabel;
  std::string Helper;
  std::string Error;
  bool Disabled = false;
  bool Multiline = false;
  int MinLines = 0;
  Theme* th = nullptr;
  Editor* state = nullptr;

  // Takes the full available width: the box and, below it, the supporting
  // line when there is help or an error.
  gui::Dimensions Layout(Ctx& gtx) const;

 private:
  gui::Dimensions box(Ctx& gtx, bool focused, float tf, tokens::Color line,
                      tokens::Color label) const;
};

TextFieldStyle TextField(Theme& th, Editor& state);

// Fills the axis-aligned rectangle r (pixels) with square corners.
void fillRect(Ctx& gtx, gui::Rect r, tokens::Color c);

}  // namespace stavel::design
