// Ctrl+C as cancellation of the commands' context.
#pragma once

#include "internal/base/context.h"

namespace stavel::cli {

// A context that ends at the first interrupt from the console. A second
// interrupt ends the program the usual way, so nothing can hold it after the
// user asked twice.
base::Context WithInterrupt();

}  // namespace stavel::cli
