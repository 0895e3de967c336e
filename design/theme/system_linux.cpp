// The desktop's colour-scheme setting and the XDG configuration folder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "design/theme/theme.h"
#include "internal/base/file.h"

extern char** environ;

namespace stavel::theme::detail {

namespace {

// Runs a program with fixed arguments (never through a shell) and returns
// its standard output, or nothing when it cannot start, fails or runs longer
// than the limit.
bool runFor(const std::vector<std::string>& args, std::chrono::milliseconds limit,
            std::string* out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  char buf[512];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timedOut = n == 0;
      break;
    }
    ssize_t r = ::read(fds[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (out->size() < 4096) out->append(buf, static_cast<size_t>(r));
  }
  ::close(fds[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

bool readSystemDark() {
  using namespace std::chrono_literals;
  bool dark = false;
  if (sessionBus()) {
    std::string out;
    if (runFor(
            {"gdbus", "call", "--session", "--timeout", "1", "--dest",
             "org.freedesktop.portal.Desktop", "--object-path", "/org/freedesktop/portal/desktop",
             "--method", "org.freedesktop.portal.Settings.Read", "org.freedesktop.appearance",
             "color-scheme"},
            1500ms, &out) &&
        parsePortalReply(out, &dark))
      return dark;
  }
  std::string out;
  if (runFor({"gsettings", "get", "org.gnome.desktop.interface", "color-scheme"}, 1500ms, &out) &&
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
