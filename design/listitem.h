// One row of a list: a leading symbol in a tinted square, up to three lines
// of text, trailing content and a trailing symbol; selectable, with an
// optional divider, clickable when given a Clickable.
#pragma once

#include <string>
#include <vector>

#include "design/design.h"

namespace stavel::design {

// Below this text width (dp) the trailing content goes under the text.
constexpr int kTrailingWrapBelow = 160;

struct ListItemStyle {
  std::string Headline;
  // Shorter forms of the headline, tried in order when it would be cut; the
  // last one is cut with "…" when even it does not fit.
  std::vector<std::string> Shorter;
  std::string Supporting;
  std::string Overline;
  std::string LeadingIcon;
  std::string TrailingIcon;
  bool Selected = false;
  bool Divider = false;
  gui::Widget Trailing;
  design::Clickable* Clickable = nullptr;
  Theme* th = nullptr;

  // Takes the full maximum width. When Trailing would leave the text less
  // than kTrailingWrapBelow, it is drawn under the text at the row's end.
  gui::Dimensions Layout(Ctx& gtx) const;

  // 1, 2 or 3: an overline counts only together with a supporting line.
  int lines() const;

 private:
  gui::Dimensions body(Ctx& gtx) const;
  gui::Dimensions content(Ctx& gtx) const;
  // Whether l's text fits on one line of the width gtx offers.
  static bool fits(Ctx& gtx, const LabelStyle& l);
};

ListItemStyle ListItem(Theme& th, std::string headline);

}  // namespace stavel::design
