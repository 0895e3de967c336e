// Where the running program lives; shared by the osutil operations.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/file.h"

namespace stavel::osutil {

// The full path of the running executable.
inline base::Result<std::string> executable() { return base::Executable(); }

}  // namespace stavel::osutil
