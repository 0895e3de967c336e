// The desktop's colour-scheme setting and the XDG configuration folder.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "design/theme/theme.h"
#include "internal/base/file.h"
#include "internal/base/process.h"

namespace stavel::theme::detail {

namespace {

// Runs a program with fixed arguments (never through a shell) and returns
// its standard output, or nothing when it cannot start, fails or runs longer
// than the limit.
bool runFor(const base::Context& parent, const std::vector<std::string>& args,
            std::chrono::milliseconds limit, std::string* out) {
  auto [ctx, cancel] = base::WithTimeout(parent, limit);
  auto r = base::Capture(ctx, args, 4096);
  cancel();
  if (!r || !r->status.Success()) return false;
  *out = std::move(r->out);
  return true;
}

bool sessionBus() {
  if (!base::Getenv("DBUS_SESSION_BUS_ADDRESS").empty()) return true;
  std::string runtime = base::Getenv("XDG_RUNTIME_DIR");
  struct stat st;
  return !runtime.empty() && ::stat((runtime + "/bus").c_str(), &st) == 0;
}

}  // namespace

bool parsePortalReply(std::string_view out, bool* dark) {
  // "(<<uint32 1>>,)" from Read, "(<uint32 1>,)" from ReadOne: 1 asks for
  // dark colours, 0 (no preference) and 2 for light ones.
  size_t at = out.find("uint32 ");
  if (at == std::string_view::npos) return false;
  at += 7;
  if (at >= out.size() || out[at] < '0' || out[at] > '9') return false;
  *dark = out[at] == '1' && (at + 1 >= out.size() || out[at + 1] < '0' || out[at + 1] > '9');
  return true;
}

bool parseGsettingsReply(std::string_view out, bool* dark) {
  if (out.find('\'') == std::string_view::npos) return false;
  *dark = out.find("'prefer-dark'") != std::string_view::npos;
  return true;
}

bool readSystemDark(const base::Context& ctx) {
  using namespace std::chrono_literals;
  bool dark = false;
  if (sessionBus()) {
    std::string out;
    if (runFor(
            ctx,
            {"gdbus", "call", "--session", "--timeout", "1", "--dest",
             "org.freedesktop.portal.Desktop", "--object-path", "/org/freedesktop/portal/desktop",
             "--method", "org.freedesktop.portal.Settings.Read", "org.freedesktop.appearance",
             "color-scheme"},
            1500ms, &out) &&
        parsePortalReply(out, &dark))
      return dark;
  }
  std::string out;
  if (runFor(ctx, {"gsettings", "get", "org.gnome.desktop.interface", "color-scheme"}, 1500ms,
             &out) &&
      parseGsettingsReply(out, &dark))
    return dark;
  return false;
}

base::Result<std::string> userConfigDir() {
  std::string dir = base::Getenv("XDG_CONFIG_HOME");
  if (!dir.empty()) {
    if (dir[0] != '/')
      return base::Unexpected(base::Error::New("path in $XDG_CONFIG_HOME is relative"));
    return dir;
  }
  std::string home = base::Getenv("HOME");
  if (home.empty())
    return base::Unexpected(base::Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return base::JoinPath(home, ".config");
}

}  // namespace stavel::theme::detail
