// Windows has no anonymous files with a path: the font goes to a private
// temporary file that is deleted when its handle closes.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "internal/base/file.h"
#include "platform/gui/fontfile.h"

namespace stavel::gui {

base::Result<std::pair<int, std::string>> fontFile(const FontFace& f) {
  static std::atomic<int> seq{0};
  std::string dir = base::Getenv("TEMP");
  if (dir.empty()) dir = ".";
  const std::string path = dir + "\\orvane-font-" + std::to_string(_getpid()) + "-" +
                           std::to_string(seq++) + "-" + f.Name;
  int fd = -1;
  if (_sopen_s(&fd, path.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY,
               _SH_DENYWR, _S_IREAD | _S_IWRITE) != 0) {
    return base::Unexpected(base::Errorf("open %s: %s", path, std::strerror(errno)));
  }
  if (_write(fd, f.Data.data(), static_cast<unsigned>(f.Data.size())) !=
      static_cast<int>(f.Data.size())) {
    int e = errno;
    _close(fd);
    return base::Unexpected(base::Errorf("write %s: %s", path, std::strerror(e)));
  }
  return std::pair{fd, path};
}

void closeFontFile(int handle) { _close(handle); }

}  // namespace stavel::gui
