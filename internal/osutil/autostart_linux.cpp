// Start at sign-in through an XDG autostart entry in the user's config folder.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "internal/base/file.h"
#include "internal/osutil/osutil.h"

namespace stavel::osutil {

namespace {

constexpr const char* kEntryName = "orvane-stavel.desktop";

// $XDG_CONFIG_HOME when it is an absolute path (relative ones are to be
// ignored), otherwise ~/.config.
base::Result<std::string> configHome() {
  std::string x = base::Getenv("XDG_CONFIG_HOME");
  if (!x.empty() && x[0] == '/') return x;
  std::string home = base::Getenv("HOME");
  if (home.empty()) {
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) {
      home = res->pw_dir;
    }
  }
  if (home.empty()) return base::Unexpected(base::Error::New("autostart: no home folder"));
  return base::JoinPath(home, ".config");
}

base::Result<std::string> entryPath() {
  auto cfg = configHome();
  if (!cfg) return cfg;
  return base::JoinPath(base::JoinPath(*cfg, "autostart"), kEntryName);
}

}  // namespace

namespace detail {

std::string autostartEntry(const std::string& exe) {
  // Inside a quoted Exec argument ", `, $ and \ take a backslash and % is
  // doubled; the value as a whole is a desktop-entry string, whose own
  // escaping doubles every backslash once more.
  std::string arg;
  for (char c : exe) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
    if (c == '%') arg += '%';
    arg += c;
  }
  std::string exec = "\"" + arg + "\" -hidden";
  std::string value;
  for (char c : exec) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Orvane Stavel\n"
         "Exec=" +
         value +
         "\n"
         "Terminal=false\n";
}

}  // namespace detail

bool Autostart() {
  auto path = entryPath();
  if (!path) return false;
  struct stat st;
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return base::ReadFile(*path, 1 << 16).has_value();
}

base::Error SetAutostart(bool on) {
  auto path = entryPath();
  if (!path) return path.error();
  if (!on) {
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return base::PathError("remove", *path, errno);
    }
    return {};
  }
  auto exe = base::Executable();
  if (!exe) return exe.error();
  for (unsigned char c : *exe) {
    // A line break would end the Exec line early; no desktop can start that.
    if (c < 0x20 || c == 0x7f) return base::Errorf("autostart: unusable program path %q", *exe);
  }
  std::string dir = path->substr(0, path->rfind('/'));
  if (auto err = base::MkdirAll(dir, 0700)) return err;
  return base::WriteFileAtomic(*path, detail::autostartEntry(*exe), 0644);
}

}  // namespace stavel::osutil
