#include <windows.h>

#include <atomic>

#include "internal/base/interrupt.h"

namespace stavel::base::detail {
namespace {

std::atomic<bool> terminate{false}, secondEnds{false};

// The console calls it on a thread of its own.
BOOL WINAPI onConsole(DWORD type) {
  const bool ending =
      type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
  bool ours = type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || (terminate.load() && ending);
  if (!ours) return FALSE;
  const bool first = FireInterrupt();
  if (ending) {
    // Windows ends the process as soon as this returns: wait instead while
    // the program tears down through its contexts. The process ends when
    // main returns, or at Windows's own limit for a closed console (5 s);
    // this wait only outlasts that.
    Sleep(10000);
    return FALSE;
  }
  if (!first && secondEnds.load()) return FALSE;  // the usual end
  return TRUE;
}

}  // namespace

void InstallInterrupts(const InterruptOptions& o) {
  terminate = o.terminate;
  secondEnds = o.secondEnds;
  SetConsoleCtrlHandler(onConsole, TRUE);
}

}  // namespace stavel::base::detail
