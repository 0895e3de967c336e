// The top bar above a page: title and subtitle, a navigation widget on the
// left, actions on the right, a large form with a big title under the row,
// and a background and hairline that fade in once the page has scrolled.
#pragma once

#include <string>
#include <vector>

#include "design/design.h"

namespace stavel::design {

struct AppBarState {
  tween t;  // scroll progress: 0 flat, 1 scrolled
};

struct TopAppBarStyle {
  std::string Title;
  std::string Subtitle;
  bool Large = false;
  bool Scrolled = false;
  gui::Widget Navigation;
  std::vector<gui::Widget> Actions;
  Theme* th = nullptr;
  tween* t = nullptr;

  // Takes the full maximum width.
  gui::Dimensions Layout(Ctx& gtx) const;

 private:
  gui::Dimensions bar(Ctx& gtx, bool titled) const;
};

TopAppBarStyle TopAppBar(Theme& th, AppBarState& state, std::string title);

}  // namespace stavel::design
