#include "internal/base/file.h"
#include "internal/ipc/ipc.h"

namespace stavel::ipc {

// Local users may connect, as interactive users may to the pipe on Windows.
std::string PipeName() {
  std::string v = base::Getenv("ORVANE_STAVEL_PIPE");
  return v.empty() ? "/run/orvane-stavel/staveld.sock" : v;
}

}  // namespace stavel::ipc

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "internal/ipc/server.h"

namespace stavel::ipc {

Listener::Listener(Listener&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
}

base::Result<Listener> Listen() { return ListenAt(PipeName()); }

base::Result<Listener> ListenAt(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return base::Unexpected(base::Errorf("listen unix %s: invalid socket path", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string dir = path.substr(0, slash);
    struct stat st {};
    bool existed = ::stat(dir.c_str(), &st) == 0;
    if (auto e = base::MkdirAll(dir, 0755)) return base::Unexpected(base::Errorf("listen unix %s: %w", path, e));
    if (!existed) ::chmod(dir.c_str(), 0755);
  }
  // A socket file that still answers belongs to a running service; one that
  // does not is left over from a crash and is replaced.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return base::Unexpected(base::Errorf("listen unix %s: address already in use", path));
    }
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool alive = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe);
    if (alive) return base::Unexpected(base::Errorf("listen unix %s: address already in use", path));
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Unexpected(base::Errorf("listen unix %s: %s", path, std::strerror(errno)));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return base::Unexpected(base::Errorf("listen unix %s: bind: %s", path, std::strerror(e)));
  }
  ::chmod(path.c_str(), 0666);
  if (::listen(fd, 1024) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return base::Unexpected(base::Errorf("listen unix %s: %s", path, std::strerror(e)));
  }
  return Listener(fd, path);
}

}  // namespace stavel::ipc
