#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <fcntl.h>

#include "internal/ipc/client.h"

namespace stavel::ipc {

base::Result<Conn> dial(const base::Context& ctx) {
  std::string path = PipeName();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return base::Unexpected(base::Errorf("dial unix %s: path too long", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (auto e = ctx.Err()) return base::Unexpected(e);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Unexpected(base::Errorf("dial unix %s: %s", path, std::strerror(errno)));
  // A local socket connects or fails at once; the context is checked around it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return base::Unexpected(base::Errorf("dial unix %s: connect: %s", path, std::strerror(e)));
  }
  return Conn{fd};
}

}  // namespace stavel::ipc
