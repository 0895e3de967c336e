// The apps' light or dark setting in the registry and the roaming AppData
// folder. The registry reader comes with the Windows build; until then the
// flag reads as light, which is what a failed registry read gives as well.
#include "design/theme/theme.h"
#include "internal/base/file.h"

namespace stavel::theme::detail {

bool parsePortalReply(std::string_view, bool*) { return false; }
bool parseGsettingsReply(std::string_view, bool*) { return false; }

bool readSystemDark() { return false; }

base::Result<std::string> userConfigDir() {
  std::string dir = base::Getenv("AppData");
  if (dir.empty()) return base::Unexpected(base::Error::New("%AppData% is not defined"));
  return dir;
}

}  // namespace stavel::theme::detail
