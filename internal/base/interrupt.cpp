#include "internal/base/interrupt.h"

#include <mutex>
#include <vector>

namespace stavel::base {
namespace {

// Every context handed out; it lives as long as the process, since the
// platform's handler may run at any time until the very end.
struct registry {
  std::mutex mu;
  std::vector<CancelFunc> cancels;
  bool fired = false;
  bool installed = false;
};

registry& reg() {
  static registry* r = new registry;
  return *r;
}

}  // namespace

namespace detail {

bool FireInterrupt() {
  registry& r = reg();
  std::vector<CancelFunc> all;
  {
    std::lock_guard l(r.mu);
    if (r.fired) return false;
    r.fired = true;
    all.swap(r.cancels);
  }
  for (auto& c : all) c();
  return true;
}

}  // namespace detail

Context InterruptContext(const InterruptOptions& o) {
  registry& r = reg();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::lock_guard l(r.mu);
  if (r.fired) {
    cancel();
    return ctx;
  }
  r.cancels.push_back(cancel);
  if (!r.installed) {
    r.installed = true;
    detail::InstallInterrupts(o);
  }
  return ctx;
}

}  // namespace stavel::base
