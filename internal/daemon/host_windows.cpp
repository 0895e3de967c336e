#include <stdlib.h>
#include <windows.h>

#include "internal/daemon/host.h"

namespace stavel::daemon {

std::string hostName() {
  char buf[256] = {};
  DWORD n = sizeof buf;
  if (!GetComputerNameExA(ComputerNameDnsHostname, buf, &n)) return {};
  return std::string(buf, n);
}

void setEnv(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }

}  // namespace stavel::daemon
