#include <stdlib.h>
#include <windows.h>

#include "internal/base/wide.h"
#include "internal/daemon/host.h"

namespace stavel::daemon {

// The wide call: the ANSI one gives the name in the system's code page,
// which mangles a name outside it.
std::string hostName() {
  wchar_t buf[256] = {};
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return base::Narrow(std::wstring_view(buf, n));
}

// The C runtime's copy and the process's block alike (the core child takes
// the block), both wide: the narrow call reads value in the ANSI code page.
void setEnv(const char* name, const std::string& value) {
  _wputenv_s(base::Widen(name).c_str(), base::Widen(value).c_str());
}

}  // namespace stavel::daemon
