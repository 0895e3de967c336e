// The navigation bar (bottom edge of a compact window) and the navigation
// rail (left edge of a wider one), driven by one selection state.
#pragma once

#include <string>
#include <vector>

#include "design/design.h"

namespace stavel::design {

struct NavItem {
  std::string Value;  // the key written into the selection state
  std::string Label;
  std::string Icon;
};

struct NavigationBarStyle {
  std::vector<NavItem> Items;
  Theme* th = nullptr;
  Enum* state = nullptr;

  gui::Dimensions Layout(Ctx& gtx) const;
};

// The least size (sp) a narrow rail's label shrinks to before it is cut.
constexpr float kRailLabelMinSp = 10;

struct NavigationRailStyle {
  std::vector<NavItem> Items;
  bool Expanded = false;
  gui::Widget Header;
  gui::Widget Footer;
  Theme* th = nullptr;
  Enum* state = nullptr;

  gui::Dimensions Layout(Ctx& gtx) const;

 private:
  gui::Dimensions item(Ctx& gtx, const NavItem& it, int w) const;
};

NavigationBarStyle NavigationBar(Theme& th, Enum& state, std::vector<NavItem> items);
NavigationRailStyle NavigationRail(Theme& th, Enum& state, std::vector<NavItem> items);

}  // namespace stavel::design
