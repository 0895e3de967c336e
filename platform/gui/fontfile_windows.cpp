// Windows has no anonymous files with a path: the font goes to a private
// temporary file. FreeType opens it sharing reading only, so the file is
// written and closed first and then held open read-only, which keeps others
// from changing it while it is in use; a file that can delete itself on
// close would need every opener to share deletion. The file is removed when
// its handle closes, and files left by a process that ended without that
// are removed by the next one.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "internal/base/file.h"
#include "platform/gui/fontfile.h"

namespace stavel::gui {
namespace {

constexpr std::string_view kPrefix = "orvane-font-";

std::mutex g_mu;
std::map<int, std::string> g_paths;  // handle -> file

bool running(unsigned long pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const bool alive = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  ::CloseHandle(h);
  return alive;
}

// Our files whose process is gone: "orvane-font-<pid>-...". Run before this
// process makes any, so a file with its own id is left by an earlier process
// that had the same id.
void removeStale(const std::string& dir) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    char* end = nullptr;
    const unsigned long pid = std::strtoul(name.c_str() + kPrefix.size(), &end, 10);
    if (!end || *end != '-' || pid == 0) continue;
    if (pid != ::GetCurrentProcessId() && running(pid)) continue;
    std::error_code rm;
    std::filesystem::remove(it->path(), rm);
  }
}

}  // namespace

base::Result<std::pair<int, std::string>> fontFile(const FontFace& f) {
  static std::atomic<int> seq{0};
  static std::once_flag swept;
  std::string dir = base::Getenv("TEMP");
  if (dir.empty()) dir = ".";
  std::call_once(swept, [&] { removeStale(dir); });
  const std::string path = dir + "\\" + std::string(kPrefix) +
                           std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(seq++) +
                           "-" + f.Name;
  int fd = -1;
  if (_sopen_s(&fd, path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _SH_DENYRW,
               _S_IREAD | _S_IWRITE) != 0) {
    return base::Unexpected(base::Errorf("open %s: %s", path, std::strerror(errno)));
  }
  const bool written = _write(fd, f.Data.data(), static_cast<unsigned>(f.Data.size())) ==
                       static_cast<int>(f.Data.size());
  const int e = errno;
  _close(fd);
  if (!written) {
    (void)_unlink(path.c_str());  // best effort; the next start sweeps it
    return base::Unexpected(base::Errorf("write %s: %s", path, std::strerror(e)));
  }
  if (_sopen_s(&fd, path.c_str(), _O_RDONLY | _O_BINARY, _SH_DENYWR, 0) != 0) {
    const int oe = errno;
    (void)_unlink(path.c_str());  // best effort, as above
    return base::Unexpected(base::Errorf("open %s: %s", path, std::strerror(oe)));
  }
  std::lock_guard l(g_mu);
  g_paths[fd] = path;
  return std::pair{fd, path};
}

void closeFontFile(int handle) {
  // The path leaves the map before the number is closed: once closed, the
  // number may be another file's, opened on another thread.
  std::string path;
  {
    std::lock_guard l(g_mu);
    auto it = g_paths.find(handle);
    if (it != g_paths.end()) {
      path = std::move(it->second);
      g_paths.erase(it);
    }
  }
  _close(handle);
  if (path.empty()) return;
  // A library that still maps the file keeps it; the next start removes it.
  (void)_unlink(path.c_str());
}

}  // namespace stavel::gui
