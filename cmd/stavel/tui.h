// The full-screen view of the terminal client (`stavel tui`).
#pragma once

#include <memory>

#include "internal/base/error.h"
#include "internal/ipc/client.h"

namespace stavel::cli {

// Runs the view on the terminal's alternate screen until the user quits and
// returns the framework's error. Ctrl+C is a key there, not a cancellation.
base::Error tui(std::shared_ptr<ipc::Client> c);

}  // namespace stavel::cli
