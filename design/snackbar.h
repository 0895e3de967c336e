// The snackbar host: short messages at the bottom of a window, one at a
// time, in the order they were handed over.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "design/design.h"

namespace stavel::design {

enum SnackbarTone : int { SnackbarInfo = 0, SnackbarSuccess = 1, SnackbarError = 2 };

struct SnackbarMessage {
  std::string Text;
  SnackbarTone Tone = SnackbarInfo;
  std::string Icon;    // empty: the tone's own
  std::string Action;  // empty: no action button
  std::function<void()> OnAction;
  design::Duration Duration{};  // 0: 4 s, or 10 s with an action
};

class SnackbarHost {
 public:
  // Queues a copy of m; it shows once the messages before it have gone.
  void Show(SnackbarMessage m) { queue.push_back(std::move(m)); }
  // Advances the queue and draws the current message over the whole
  // incoming area; zero when nothing is shown.
  gui::Dimensions Layout(Ctx& gtx, const Theme& th);

  std::deque<SnackbarMessage> queue;
  std::optional<SnackbarMessage> current;
  gui::TimePoint shown;
  bool leaving = false;
  tween t;
  Clickable action, close;

 private:
  gui::Dimensions snackbar(Ctx& gtx, const Theme& th, const SnackbarMessage& m);
};

}  // namespace stavel::design
