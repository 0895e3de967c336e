#include "cmd/stavel/cli.h"

namespace stavel::cli {

// Stands in for the full-screen view until it is part of the build; the
// command says so instead of failing silently.
base::Error tui(std::shared_ptr<ipc::Client>) {
  return base::Error::New("полноэкранный режим пока недоступен в этой сборке");
}

}  // namespace stavel::cli
