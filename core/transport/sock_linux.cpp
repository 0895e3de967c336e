// The core's sockets on Linux.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/transport/sock.h"

namespace stavel::core {

// Maps the core's socket calls onto Linux, where errors come from errno and SOCK_NONBLOCK and
// SOCK_CLOEXEC are set as the socket is made. WaitFd is what makes non-blocking sockets usable by
// blocking callers: it polls the socket beside an eventfd that the context's end writes to.
Sock OpenSocket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

void CloseSocket(Sock s) { ::close(s); }

int SockError() { return errno; }
bool Interrupted(int err) { return err == EINTR; }
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
bool ConnectPending(int err) { return err == EINPROGRESS; }
bool PortUnreachable(int err) { return err == ECONNREFUSED; }
bool Truncated(int) { return false; }  // MSG_TRUNC gives the length instead
std::string SockErrorText(int err) { return std::strerror(err); }

int ConnectResult(Sock s) {
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
  return err;
}

int BindToInterface(Sock s, int, const std::string& iface) {
  if (::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, iface.c_str(), iface.size()) != 0) return errno;
  return 0;
}

int SetMark(Sock s, uint32_t mark) {
  if (::setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return errno;
  return 0;
}

base::Error WaitFd(const base::Context& ctx, Sock fd, short events) {
  if (auto e = ctx.Err()) return e;
  // The wake-up descriptor lives as long as its last user: the callback may
  // still run on the cancelling thread after Unsubscribe.
  struct Wake {
    int fd;
    ~Wake() {
      if (fd >= 0) ::close(fd);
    }
  };
  auto wake = std::make_shared<Wake>(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake->fd < 0) return base::Error::New(std::string("eventfd: ") + std::strerror(errno));
  int efd = wake->fd;
  uint64_t sub = ctx.Done().Subscribe([wake] {
    // An eventfd takes writes of 8 bytes, hence the uint64_t.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake->fd, &one, sizeof one);
  });
  base::Error out;
  for (;;) {
    int timeout = -1;
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - base::Clock::now());
      // The cast drops fractions, so 1 is added: 0.4 ms left becomes 1 rather than 0, which would
      // spin until the deadline. The cap of 1 << 30 ms (about 12 days) keeps the value in an int.
      timeout =
          left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
    }
    pollfd p[2] = {{fd, events, 0}, {efd, POLLIN, 0}};
    int n = ::poll(p, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out = base::Error::New(std::string("poll: ") + std::strerror(errno));
      break;
    }
    // Looked at before the socket, so the context's end wins when both are ready.
    if (p[1].revents) {
      out = ctx.Err() ? ctx.Err() : base::ErrCanceled;
      break;
    }
    // Errors and hang-ups count as ready too; the caller's next socket call then reports them.
    if (p[0].revents) break;
    // A timeout alone proves nothing, as it may have been capped, so the clock decides.
    if (n == 0 && ctx.Deadline() && base::Clock::now() >= *ctx.Deadline()) {
      out = base::ErrDeadlineExceeded;
      break;
    }
  }
  ctx.Done().Unsubscribe(sub);
  return out;
}

}  // namespace stavel::core
