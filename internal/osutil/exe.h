// Where the running program lives; shared by the osutil operations.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace stavel::osutil {

// The full path of the running executable.
base::Result<std::string> executable();

}  // namespace stavel::osutil
