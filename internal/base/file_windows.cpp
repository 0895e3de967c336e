// Folders and files through the wide Windows calls, so that paths outside the
// ANSI code page (a Cyrillic user name in the profile path) work.
#include <windows.h>

#include <cerrno>

#include "internal/base/bytes.h"
#include "internal/base/file.h"
#include "internal/base/wide.h"

namespace stavel::base {

namespace {

Error WinPathError(std::string_view op, std::string_view path, DWORD code) {
  std::string text = Sprintf("%s %s: %s", op, path, SystemMessage(code));
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return MakeError(std::move(text), {ErrNotExist});
  }
  return Error::New(std::move(text));
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A handle closed on every path out.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

std::string Getenv(const char* name) {
  std::wstring wname = Widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return Narrow(value);
}

void Setenv(const char* name, const std::string& value) {
  SetEnvironmentVariableW(Widen(name).c_str(), Widen(value).c_str());
}

Error MkdirAll(const std::string& path, mode_t) {
  if (path.empty()) return Error::New("mkdir: empty path");
  std::wstring wpath = Widen(path);
  DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  size_t sep = path.size();
  while (sep > 0 && !IsSeparator(path[sep - 1])) --sep;
  // Stop at a drive ("C:\") or the root: those exist or cannot be made.
  if (sep > 1 && !(sep == 3 && path[1] == ':')) {
    if (Error e = MkdirAll(path.substr(0, sep - 1), 0)) return e;
  }
  if (!CreateDirectoryW(wpath.c_str(), nullptr)) {
    DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return WinPathError("mkdir", path, code);
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  Handle f;
  f.h = CreateFileW(Widen(path).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return Unexpected(WinPathError("open", path, GetLastError()));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.h, buf, sizeof buf, &n, nullptr)) {
      return Unexpected(WinPathError("read", path, GetLastError()));
    }
    if (n == 0) break;
    out.append(buf, n);
    if (max_bytes && out.size() > max_bytes) {
      return Unexpected(Error::New(Sprintf("read %s: file too large", path)));
    }
  }
  return out;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t,
                      std::string_view tmp_prefix) {
  size_t sep = path.size();
  while (sep > 0 && !IsSeparator(path[sep - 1])) --sep;
  std::string dir = sep == 0 ? "." : path.substr(0, sep - 1);
  if (sep == 1 || (sep == 3 && path[1] == ':')) dir = path.substr(0, sep);
  auto rnd = RandomBytes(6);
  if (!rnd) return rnd.error();
  std::string tmp = dir;
  if (!IsSeparator(tmp.back())) tmp += '\\';
  tmp += std::string(tmp_prefix) + HexEncode(*rnd);
  std::wstring wtmp = Widen(tmp);
  Handle f;
  f.h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                    nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return WinPathError("open", tmp, GetLastError());
  auto fail = [&](std::string_view op, std::string_view which, DWORD code) {
    CloseHandle(f.h);
    f.h = INVALID_HANDLE_VALUE;
    DeleteFileW(wtmp.c_str());
    return WinPathError(op, which, code);
  };
  size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(f.h, data.data() + off, chunk, &n, nullptr)) {
      return fail("write", tmp, GetLastError());
    }
    off += n;
  }
  if (!FlushFileBuffers(f.h)) return fail("sync", tmp, GetLastError());
  CloseHandle(f.h);
  f.h = INVALID_HANDLE_VALUE;
  // rename() never replaces an existing file on Windows; this does, in one
  // step, and does not return before the new name is on the disk.
  if (!MoveFileExW(wtmp.c_str(), Widen(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD code = GetLastError();
    DeleteFileW(wtmp.c_str());
    return WinPathError("rename", path, code);
  }
  return {};
}

}  // namespace stavel::base
