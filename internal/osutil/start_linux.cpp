// Starting the service elevated: pkexec runs `staveld start` from our folder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "internal/base/file.h"
#include "internal/osutil/exe.h"
#include "internal/osutil/osutil.h"

extern char** environ;

namespace stavel::osutil {
namespace {

// pkexec's exit codes for a dismissed prompt and for authorisation that could
// not be obtained (no agent, wrong password).
constexpr int kDismissed = 126;
constexpr int kNotAuthorised = 127;

std::string comm(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(f, s);
  return s;
}

void reap(pid_t pid) {
  std::thread([pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

base::Error StartService(const base::Context& ctx) {
  auto exe = executable();
  if (!exe) return exe.error();
  return detail::startService(ctx, base::JoinPath(exe->substr(0, exe->rfind('/')), "staveld"));
}

// pkexec asks for the password and then replaces itself with the program it
// was asked to run, so the prompt is answered once the child's name is no
// longer "pkexec" (or the child ended). That is the moment the elevation is
// decided; the service's own start is left to the caller's polling.
base::Error detail::startService(const base::Context& ctx, const std::string& service) {
  std::string prog = service;
  struct stat st;
  if (::stat(prog.c_str(), &st) != 0) return base::PathError("start", prog, errno);

  std::string pk = "pkexec", word = "start";
  char* argv[] = {pk.data(), prog.data(), word.data(), nullptr};
  // No terminal: without a graphical agent pkexec would otherwise ask on the
  // terminal the program was started from, and nobody answers there.
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, pk.c_str(), &fa, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::Errorf("exec: %q: %s", pk, std::strerror(rc));

  while (true) {
    int status;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        if (code == 0) return {};
        if (code == kDismissed) return ErrCancelled;
        if (code == kNotAuthorised)
          return base::Errorf("pkexec: not authorised (exit status %d)", code);
        return base::Errorf("%s start: exit status %d", prog, code);
      }
      return base::Errorf("pkexec: %s", ::strsignal(WTERMSIG(status)));
    }
    if (r < 0 && errno != EINTR) return base::Errorf("pkexec: wait: %s", std::strerror(errno));
    if (r == 0 && comm(pid) != pk) {
      reap(pid);
      return {};
    }
    if (auto err = ctx.Sleep(std::chrono::milliseconds(25))) {
      reap(pid);
      return err;
    }
  }
}

}  // namespace stavel::osutil
