#include <windows.h>

#include <atomic>

#include "cmd/stavel/interrupt.h"

namespace stavel::cli {

namespace {

base::CancelFunc* cancel_fn = nullptr;
std::atomic<bool> seen{false};

// Runs on a thread of its own that the console starts.
BOOL WINAPI OnCtrl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  if (seen.exchange(true)) return FALSE;  // the second one ends the program
  (*cancel_fn)();
  return TRUE;
}

}  // namespace

base::Context WithInterrupt() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_fn = new base::CancelFunc(cancel);
  ::SetConsoleCtrlHandler(OnCtrl, TRUE);
  return ctx;
}

}  // namespace stavel::cli
