#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include "internal/osutil/osutil.h"

extern char** environ;

namespace stavel::osutil {

base::Error OpenURL(const std::string& address) {
  // The address travels as one argument; one that looks like an option would
  // be read as one by the opener.
  if (!address.empty() && address[0] == '-') {
    return base::Errorf("open %q: not a web address", address);
  }
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(address.c_str()), nullptr};
  pid_t pid;
  int rc = ::posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return base::Errorf("exec: %q: %s", prog, std::strerror(rc));
  // Reap the opener whenever it ends so that it leaves no zombie behind.
  std::thread([pid] {
    int st;
    ::waitpid(pid, &st, 0);
  }).detach();
  return {};
}

}  // namespace stavel::osutil
