#include "internal/base/file.h"
#include "internal/ipc/ipc.h"

namespace stavel::ipc {

std::string PipeName() {
  std::string v = base::Getenv("ORVANE_STAVEL_PIPE");
  return v.empty() ? "\\\\.\\pipe\\orvane-stavel" : v;
}

}  // namespace stavel::ipc
