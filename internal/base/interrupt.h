// The console's interrupt (Ctrl+C) and, where asked, the request to end the
// process, as the end of a context: programs shut down through their
// contexts instead of being cut off.
#pragma once

#include "internal/base/context.h"

namespace stavel::base {

struct InterruptOptions {
  // The request to end the process ends the context too (SIGTERM; on
  // Windows the console's closing). Ctrl+Break counts as Ctrl+C.
  bool terminate = false;
  // A second interrupt ends the program the usual way, so that nothing can
  // hold it after the user asked twice; otherwise later ones are ignored
  // while the shut-down runs.
  bool secondEnds = false;
};

// A context of its own that ends at the first interrupt. The handlers are
// set at the first call, with that call's options; every context handed out
// ends together.
Context InterruptContext(const InterruptOptions& o = {});

namespace detail {
// Per platform: sets the handlers once, which call FireInterrupt.
void InstallInterrupts(const InterruptOptions& o);
// Ends every context handed out; true the first time only.
bool FireInterrupt();
}  // namespace detail

}  // namespace stavel::base
