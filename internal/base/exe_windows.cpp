#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <string>

#include "internal/base/file.h"
#include "internal/base/wide.h"

namespace stavel::base {

Result<std::string> Executable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Unexpected(Errorf("GetModuleFileName: error %d", int(GetLastError())));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  return Narrow(buf);
}

std::vector<std::string> Arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!w) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(Narrow(w[i]));
  LocalFree(w);
  return out;
}

}  // namespace stavel::base
