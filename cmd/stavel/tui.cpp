#include "cmd/stavel/tui.h"

namespace stavel::cli {

// The view is not part of this build yet; the command says so instead of
// failing silently.
base::Error tui(std::shared_ptr<ipc::Client>) {
  return base::Error::New("полноэкранный режим пока недоступен в этой сборке");
}

}  // namespace stavel::cli
