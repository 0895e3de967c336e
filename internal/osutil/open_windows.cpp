// Opening a web address: rundll32 hands it to the user's default browser.
#include <windows.h>

#include <string>

#include "internal/base/wide.h"
#include "internal/osutil/osutil.h"

namespace stavel::osutil {

base::Error OpenURL(const std::string& address) {
  // FileProtocolHandler also runs files and programs it is given.
  if (base::Error e = detail::webAddress(address)) return e;
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return base::Error::New("open: no system folder");
  std::wstring prog = std::wstring(sys, n) + L"\\rundll32.exe";
  std::wstring cmd = base::QuoteArgument(prog) + L" url.dll,FileProtocolHandler " +
                     base::QuoteArgument(base::Widen(address));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(prog.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi)) {
    return base::Errorf("exec: %q: %s", base::Narrow(prog), base::SystemMessage(GetLastError()));
  }
  // Not waited for: whether the browser opens is never observed.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace stavel::osutil
