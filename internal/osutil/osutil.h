// The few operations of the client programs that speak to the desktop.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace stavel::osutil {

// Opens a web address in the default browser without a shell and without
// waiting; only the failure to start the opener is reported.
base::Error OpenURL(const std::string& address);

}  // namespace stavel::osutil
