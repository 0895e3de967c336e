// The modal dialog over a dimming scrim, as a centred card or as a sheet
// rising from the bottom edge. A click on the scrim or Escape dismisses it;
// while it is open it holds the keyboard (a modal scope of the router).
#pragma once

#include <string>
#include <vector>

#include "design/design.h"
#include "platform/gui/list.h"

namespace stavel::design {

class DialogState {
 public:
  void Open() { open = true; }
  void Close() { open = false; }
  bool IsOpen() const { return open; }
  // Whether the user closed it with the scrim or Escape; never cleared here.
  bool Dismissed() const { return dismissed; }

  bool open = false;
  bool dismissed = false;
  tween t;               // opening progress
  gui::Clickable scrim;  // the scrim's pointer target
  gui::Clickable card;   // keeps presses on the card from the scrim
  gui::List body;        // the body's scroll position
};

struct DialogStyle {
  std::string Title;
  std::string Icon;
  bool Sheet = false;
  float Width = 420;  // dp, the centred card's wanted width
  std::vector<gui::Widget> Actions;
  Theme* th = nullptr;
  DialogState* state = nullptr;

  // Draws the dialog over the whole incoming area when open; the body gets
  // the content width and no height limit and scrolls when too tall.
  gui::Dimensions Layout(Ctx& gtx, const gui::Widget& body) const;

 private:
  void swallow(Ctx& gtx, gui::Point size) const;
  // The start or the end of the dialog's modal scope.
  void modal(Ctx& gtx, gui::op::Area::Scope edge) const;
  gui::Dimensions content(Ctx& gtx, const gui::Widget& body) const;
};

DialogStyle Dialog(Theme& th, DialogState& state, std::string title);

}  // namespace stavel::design
