// The apps' light or dark setting in the registry and the roaming AppData
// folder.
#include <windows.h>

#include "design/theme/theme.h"
#include "internal/base/file.h"

namespace stavel::theme::detail {

bool parsePortalReply(std::string_view, bool*) { return false; }
bool parseGsettingsReply(std::string_view, bool*) { return false; }

// "AppsUseLightTheme" is 0 when the user chose dark apps; a missing or
// unreadable value (older systems, locked-down profiles) reads as light.
bool readSystemDark(const base::Context&) {
  DWORD value = 1;
  DWORD size = sizeof value;
  LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER,
                            L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                            L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size);
  return rc == ERROR_SUCCESS && value == 0;
}

base::Result<std::string> userConfigDir() {
  std::string dir = base::Getenv("AppData");
  if (dir.empty()) return base::Unexpected(base::Error::New("%AppData% is not defined"));
  return dir;
}

}  // namespace stavel::theme::detail
