// Font files live in anonymous memory files: the libraries open them by path
// and nothing touches the disk.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/gui/fontfile.h"

namespace stavel::gui {

base::Result<std::pair<int, std::string>> fontFile(const FontFace& f) {
  int fd = ::memfd_create(f.Name.c_str(), MFD_CLOEXEC);
  if (fd < 0) return base::Unexpected(base::Errorf("memfd: %s", std::strerror(errno)));
  size_t off = 0;
  while (off < f.Data.size()) {
    ssize_t n = ::write(fd, f.Data.data() + off, f.Data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Unexpected(base::Errorf("write: %s", std::strerror(e)));
    }
    off += static_cast<size_t>(n);
  }
  return std::pair{fd, "/proc/self/fd/" + std::to_string(fd)};
}

void closeFontFile(int handle) { ::close(handle); }

}  // namespace stavel::gui
