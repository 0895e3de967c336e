#include "internal/base/file.h"
#include "internal/ipc/ipc.h"

namespace stavel::ipc {

// Local users may connect, as interactive users may to the pipe on Windows.
std::string PipeName() {
  std::string v = base::Getenv("ORVANE_STAVEL_PIPE");
  return v.empty() ? "/run/orvane-stavel/staveld.sock" : v;
}

}  // namespace stavel::ipc
