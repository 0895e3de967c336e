#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "internal/base/interrupt.h"

namespace stavel::base::detail {
namespace {

// The write end of the interrupt pipe; the handler only writes a byte.
std::atomic<int> interruptFd{-1};

void onSignal(int) {
  int saved = errno;
  int fd = interruptFd.load();
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
  errno = saved;
}

// The thread that turns the first signal into the contexts' end and takes
// the later ones. It lives until the end of the process, where closing the
// pipe's write end lets it finish and it is joined.
struct reader {
  int rd = -1, wr = -1;
  std::jthread thread;
  ~reader() {
    if (wr < 0) return;
    interruptFd = -1;
    ::close(wr);
    if (thread.joinable()) thread.join();
    ::close(rd);
  }
};

}  // namespace

void InstallInterrupts(const InterruptOptions& o) {
  static reader in;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  in.rd = p[0];
  in.wr = p[1];
  interruptFd = p[1];
  // A handler, not a blocked signal mask: the mask would be inherited by the
  // programs this one starts. SA_RESETHAND gives the second signal its
  // default action back.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | (o.secondEnds ? SA_RESETHAND : 0);
  ::sigaction(SIGINT, &sa, nullptr);
  if (o.terminate) ::sigaction(SIGTERM, &sa, nullptr);
  in.thread = std::jthread([rd = p[0]] {
    char b;
    ssize_t n;
    while ((n = ::read(rd, &b, 1)) < 0 && errno == EINTR) {
    }
    if (n > 0) FireInterrupt();
    // Later signals are taken and ignored: the shut-down is under way. The
    // end of the file is the end of the process.
    while ((n = ::read(rd, &b, 1)) > 0 || (n < 0 && errno == EINTR)) {
    }
  });
}

}  // namespace stavel::base::detail
