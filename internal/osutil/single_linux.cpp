// The single-instance guard: an abstract Unix socket named with the user id.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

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

}  // namespace

void accept(int listener, const std::function<void()>& activate) {
  while (true) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      ::close(listener);
      return;
    }
    bool ours = sameUser(c);
    ::close(c);
    if (ours) activate();
  }
}

namespace detail {

std::string singleName() { return "orvane-stavel-gui-" + std::to_string(::getuid()); }

bool single(const std::string& name, std::function<void()> activate) {
  sockaddr_un a;
  socklen_t len = address(name, &a);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) {
    if (::listen(fd, 16) != 0) {
      ::close(fd);
      return true;
    }
    std::thread([fd, activate = std::move(activate)] { osutil::accept(fd, activate); }).detach();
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

}  // namespace detail

bool Single(std::function<void()> activate) {
  return detail::single(detail::singleName(), std::move(activate));
}

}  // namespace stavel::osutil
