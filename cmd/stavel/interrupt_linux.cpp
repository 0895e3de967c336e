#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "cmd/stavel/interrupt.h"

namespace stavel::cli {

namespace {

int wake_fd = -1;

// Only async-signal-safe calls here; SA_RESETHAND already restored the default.
void OnInterrupt(int) {
  int saved = errno;
  char one = 1;
  (void)!::write(wake_fd, &one, 1);
  errno = saved;
}

}  // namespace

base::Context WithInterrupt() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return ctx;
  wake_fd = p[1];
  // A handler, not a blocked signal mask: the mask would be inherited by the
  // browser that the sign-in starts.
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sa.sa_flags = SA_RESETHAND | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  std::thread([r = p[0], cancel = cancel] {
    char b;
    while (::read(r, &b, 1) < 0 && errno == EINTR) {
    }
    cancel();
  }).detach();
  return ctx;
}

}  // namespace stavel::cli
