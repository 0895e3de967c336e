#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/base/file.h"

namespace stavel::base {

Result<std::string> Executable() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return Unexpected(PathError("readlink", "/proc/self/exe", errno));
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace stavel::base
