// The single-instance guard: an abstract Unix socket named with the user id.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/osutil/osutil.h"

namespace stavel::osutil {
namespace {

socklen_t address(const std::string& name, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  size_t n = std::min(name.size(), sizeof a->sun_path - 1);
  std::memcpy(a->sun_path + 1, name.data(), n);  // sun_path[0] == 0: abstract
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// Abstract names carry no permissions: anyone on the machine may bind or
// connect to any name, so the peer's user is checked on both sides.
bool sameUser(int fd) {
  ucred cr{};
  socklen_t len = sizeof cr;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0) return false;
  return cr.uid == ::getuid();
}

// Accepts connections on the listener until accepting fails or stop is
// readable, calling activate once for each connection from this user.
void acceptLoop(int listener, int stop, const std::function<void()>& activate) {
  while (true) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // Gone before we took it, or taken already: wait for the next one.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return;
    }
    bool ours = sameUser(c);
    ::close(c);
    if (ours) activate();
  }
}

// The accept task and the socket it serves, ended by StopSingle (or a test):
// a byte on the stop pipe wakes the poll, the thread joins.
class Guard {
 public:
  Guard(int listener, int stopRead, int stopWrite, std::function<void()> activate)
      : listener_(listener), stopRead_(stopRead), stopWrite_(stopWrite) {
    thread_ = std::thread(
        [this, activate = std::move(activate)] { acceptLoop(listener_, stopRead_, activate); });
  }
  ~Guard() {
    const char b = 0;
    (void)!::write(stopWrite_, &b, 1);  // best effort: a full pipe wakes as well
    thread_.join();
    ::close(listener_);
    ::close(stopRead_);
    ::close(stopWrite_);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  int listener_, stopRead_, stopWrite_;
  std::thread thread_;
};

std::mutex guards_mu;
// One per name taken; tests take several.
std::vector<std::unique_ptr<Guard>>& guards() {
  static std::vector<std::unique_ptr<Guard>> g;
  return g;
}

}  // namespace

namespace detail {

std::string singleName() { return "orvane-stavel-gui-" + std::to_string(::getuid()); }

bool single(const std::string& name, std::function<void()> activate) {
  sockaddr_un a;
  socklen_t len = address(name, &a);
  // Non-blocking, so a caller gone between the poll and the accept costs no
  // wait.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) {
    int stop[2];
    if (::listen(fd, 16) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) {
      ::close(fd);
      return true;
    }
    std::lock_guard l(guards_mu);
    guards().push_back(std::make_unique<Guard>(fd, stop[0], stop[1], std::move(activate)));
    return true;
  }
  ::close(fd);

  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), len);
  } while (rc != 0 && errno == EINTR);
  // A name held by another user's process is no instance of ours: run
  // without a guard rather than not at all.
  bool ours = rc == 0 && sameUser(fd);
  ::close(fd);
  return !ours;
}

void stopSingle() {
  std::vector<std::unique_ptr<Guard>> g;
  {
    std::lock_guard l(guards_mu);
    g.swap(guards());
  }
  g.clear();  // joins outside the lock
}

}  // namespace detail

void StopSingle() { detail::stopSingle(); }

bool Single(std::function<void()> activate) {
  return detail::single(detail::singleName(), std::move(activate));
}

}  // namespace stavel::osutil
