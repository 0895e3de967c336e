/*
 * Answers the host calls through libc and MkdirAll, ignoring SecureStateDir's parent flag.
 */
#include <stdlib.h>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/daemon/host.h"

namespace stavel::daemon {

std::string hostName() {
  // The spare zero byte keeps a truncated name terminated.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

void setEnv(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

base::Error SecureStateDir(const std::string& dir, bool) { return base::MkdirAll(dir, 0700); }

}  // namespace stavel::daemon
