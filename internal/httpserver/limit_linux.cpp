/*
 * Reads the soft descriptor limit, with 0 for unlimited or unreadable, and can raise it to the
 * hard limit.
 */
#include <sys/resource.h>

#include "internal/httpserver/server.h"

namespace stavel::httpserver {

size_t DescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(r.rlim_cur);
}

size_t RaiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &r);
  }
  // Read again, so a refused raise gives the old value.
  return DescriptorLimit();
}

}  // namespace stavel::httpserver
