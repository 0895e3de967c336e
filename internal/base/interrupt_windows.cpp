#include <windows.h>

#include <atomic>

#include "internal/base/interrupt.h"

namespace stavel::base::detail {
namespace {

std::atomic<bool> terminate{false}, secondEnds{false};

// The console calls it on a thread of its own.
BOOL WINAPI onConsole(DWORD type) {
  bool ours = type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT ||
              (terminate.load() && type == CTRL_CLOSE_EVENT);
  if (!ours) return FALSE;
  if (!FireInterrupt() && secondEnds.load()) return FALSE;  // the usual end
  return TRUE;
}

}  // namespace

void InstallInterrupts(const InterruptOptions& o) {
  terminate = o.terminate;
  secondEnds = o.secondEnds;
  SetConsoleCtrlHandler(onConsole, TRUE);
}

}  // namespace stavel::base::detail
