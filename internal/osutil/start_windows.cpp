// Starting the service elevated: the shell's "runas" verb shows the
// elevation prompt and runs `staveld.exe start`.
#include <windows.h>
// after windows.h, whose types it uses
#include <shellapi.h>

#include "internal/base/file.h"
#include "internal/base/wide.h"
#include "internal/osutil/osutil.h"

namespace stavel::osutil {

base::Error StartService(const base::Context& ctx) {
  auto exe = base::Executable();
  if (!exe) return exe.error();
  auto sep = exe->find_last_of("\\/");
  std::string dir = sep == std::string::npos ? "." : exe->substr(0, sep);
  return detail::startService(ctx, dir + "\\staveld.exe");
}

// Returns as soon as the shell has launched the program; the service's own
// start is left to the caller's polling.
base::Error detail::startService(const base::Context&, const std::string& prog) {
  std::wstring file = base::Widen(prog);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // No UI of the shell's own: a failure comes back as an error for the
  // caller to show, and the call returns only once the launch is decided.
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = L"start";
  info.nShow = SW_HIDE;
  if (ShellExecuteExW(&info)) return {};
  DWORD code = GetLastError();
  if (code == ERROR_CANCELLED) return ErrCancelled;  // 1223: the prompt was refused
  return base::Errorf("start %s: %s", prog, base::SystemMessage(code));
}

}  // namespace stavel::osutil
