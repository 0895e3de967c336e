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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "internal/base/file.h"
#include "internal/base/wide.h"
#include "platform/gui/fontfile.h"

namespace stavel::gui {
namespace {

constexpr std::string_view kPrefix = "orvane-font-";

std::mutex g_mu;
std::map<int, std::wstring> g_paths;  // handle -> file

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
void removeStale(const std::wstring& dir) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(std::filesystem::path(dir), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = base::PathText(it->path().filename());
    if (!name.starts_with(kPrefix)) continue;
    char* end = nullptr;
    const unsigned long pid = std::strtoul(name.c_str() + kPrefix.size(), &end, 10);
    if (!end || *end != '-' || pid == 0) continue;
    if (pid != ::GetCurrentProcessId() && running(pid)) continue;
    std::error_code rm;
    std::filesystem::remove(it->path(), rm);
  }
}

bool ascii(std::wstring_view s) {
  return std::all_of(s.begin(), s.end(), [](wchar_t c) { return c > 0 && c < 0x80; });
}

}  // namespace

// The libraries under the text open a font by a narrow name: fontconfig and
// FreeType through the C runtime, in the ANSI code page; HarfBuzz, which
// reads the file again for shaping, through mbstowcs in the C locale. Plain
// ASCII is the only name all three read alike, so a temporary folder whose
// name is not (the profile of a user with a Cyrillic name) is used by its
// short 8.3 form, which the file system gives in ASCII.
base::Result<std::wstring> fontFolder(std::wstring dir) {
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  if (ascii(dir)) return dir;
  DWORD n = ::GetShortPathNameW(dir.c_str(), nullptr, 0);
  std::wstring shortDir(n, L'\0');
  if (n) n = ::GetShortPathNameW(dir.c_str(), shortDir.data(), n);
  shortDir.resize(n);
  if (n && ascii(shortDir)) return shortDir;
  return base::Unexpected(base::Errorf(
      "the temporary folder %s has no name the font libraries can open: its name is not in "
      "ASCII and the disk keeps no short (8.3) names; set TMP to a folder with a Latin name",
      base::Narrow(dir)));
}

base::Result<std::pair<int, std::string>> fontFile(const FontFace& f) {
  static std::atomic<int> seq{0};
  static std::once_flag swept;
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD tn = ::GetTempPathW(static_cast<DWORD>(std::size(temp)), temp);
  auto dir = fontFolder(tn && tn <= MAX_PATH ? std::wstring(temp, tn) : std::wstring(L"."));
  if (!dir) return base::Unexpected(dir.error());
  std::call_once(swept, [&] { removeStale(*dir); });
  const std::wstring path = *dir + L"\\" + base::Widen(kPrefix) +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(seq++) + L"-" + base::Widen(f.Name);
  // An ASCII folder and our own ASCII file name: the narrow name is the same text.
  const std::string name = base::Narrow(path);
  if (!ascii(path)) return base::Unexpected(base::Errorf("font file name %s is not ASCII", name));
  int fd = -1;
  if (_wsopen_s(&fd, path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _SH_DENYRW,
                _S_IREAD | _S_IWRITE) != 0) {
    return base::Unexpected(base::Errorf("open %s: %s", name, std::strerror(errno)));
  }
  const bool written = _write(fd, f.Data.data(), static_cast<unsigned>(f.Data.size())) ==
                       static_cast<int>(f.Data.size());
  const int e = errno;
  _close(fd);
  if (!written) {
    (void)_wunlink(path.c_str());  // best effort; the next start sweeps it
    return base::Unexpected(base::Errorf("write %s: %s", name, std::strerror(e)));
  }
  if (_wsopen_s(&fd, path.c_str(), _O_RDONLY | _O_BINARY, _SH_DENYWR, 0) != 0) {
    const int oe = errno;
    (void)_wunlink(path.c_str());  // best effort, as above
    return base::Unexpected(base::Errorf("open %s: %s", name, std::strerror(oe)));
  }
  std::lock_guard l(g_mu);
  g_paths[fd] = path;
  return std::pair{fd, name};
}

void closeFontFile(int handle) {
  // The path leaves the map before the number is closed: once closed, the
  // number may be another file's, opened on another thread.
  std::wstring path;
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
  (void)_wunlink(path.c_str());
}

}  // namespace stavel::gui
