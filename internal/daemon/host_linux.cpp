#include <stdlib.h>
#include <unistd.h>

#include "internal/daemon/host.h"

namespace stavel::daemon {

std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

void setEnv(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

}  // namespace stavel::daemon
