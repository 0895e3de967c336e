// The single-instance guard: a named pipe per Windows user. A later start
// connects to it, which is all the first instance needs to show its window.
#include <windows.h>
// after windows.h, whose types they use
#include <sddl.h>

#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/wide.h"
#include "internal/osutil/osutil.h"

namespace stavel::osutil {
namespace {

std::wstring userSid() {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::wstring out;
  if (size > 0) {
    auto buf = std::make_unique<BYTE[]>(size);
    if (GetTokenInformation(token, TokenUser, buf.get(), size, &size)) {
      wchar_t* text = nullptr;
      if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid, &text)) {
        out = text;
        LocalFree(text);
      }
    }
  }
  CloseHandle(token);
  return out;
}

// The accept task and the pipe it serves, ended by StopSingle (or a test):
// the stop event wakes the overlapped wait, the thread joins.
class Guard {
 public:
  Guard(HANDLE pipe, std::function<void()> activate)
      : pipe_(pipe), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    thread_ = std::jthread([this, activate = std::move(activate)] { run(activate); });
  }
  ~Guard() {
    SetEvent(stop_);
    thread_.join();
    CloseHandle(pipe_);
    CloseHandle(stop_);
  }

 private:
  // Each connection is closed at once without a byte read or written, then
  // reported; the one pipe instance is reused, so the name never lapses.
  void run(const std::function<void()>& activate) {
    HANDLE connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    while (true) {
      OVERLAPPED ov{};
      ov.hEvent = connected;
      ResetEvent(connected);
      bool ok = ConnectNamedPipe(pipe_, &ov) != 0;
      DWORD err = ok ? ERROR_PIPE_CONNECTED : GetLastError();
      if (err == ERROR_IO_PENDING) {
        HANDLE both[2] = {connected, stop_};
        DWORD w = WaitForMultipleObjects(2, both, FALSE, INFINITE);
        if (w != WAIT_OBJECT_0) {
          CancelIoEx(pipe_, &ov);
          DWORD n;
          GetOverlappedResult(pipe_, &ov, &n, TRUE);
          break;
        }
        DWORD n;
        err = GetOverlappedResult(pipe_, &ov, &n, FALSE) ? ERROR_PIPE_CONNECTED : GetLastError();
      }
      // ERROR_NO_DATA: the caller came and went before we looked, which is
      // still a later start asking for the window.
      if (err != ERROR_PIPE_CONNECTED && err != ERROR_NO_DATA) break;  // accepting failed
      DisconnectNamedPipe(pipe_);
      activate();
    }
    CloseHandle(connected);
  }

  HANDLE pipe_;
  HANDLE stop_;
  std::jthread thread_;
};

std::mutex guards_mu;
std::unique_ptr<Guard>& guard() {
  static std::unique_ptr<Guard> g;
  return g;
}

// True when an instance answers on name; a busy pipe (the first instance
// between two connections) is waited for briefly.
bool reach(const std::wstring& name) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return true;
    }
    if (GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeW(name.c_str(), 2000)) return false;
  }
  return false;
}

}  // namespace

namespace detail {

std::string singleName() {
  std::wstring sid = userSid();
  std::string name = "orvane-stavel-gui";
  if (!sid.empty()) name += "-" + base::Narrow(sid);
  return name;
}

bool single(const std::string& name, std::function<void()> activate) {
  std::wstring path = L"\\\\.\\pipe\\" + base::Widen(name);
  // Asking first keeps the answer right where FILE_FLAG_FIRST_PIPE_INSTANCE
  // is not enforced (Wine); the flag still settles two simultaneous starts.
  if (reach(path)) return false;
  HANDLE pipe = CreateNamedPipeW(
      path.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 0, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return !reach(path);
  std::lock_guard l(guards_mu);
  guard() = std::make_unique<Guard>(pipe, std::move(activate));
  return true;
}

void stopSingle() {
  std::lock_guard l(guards_mu);
  guard().reset();
}

}  // namespace detail

void StopSingle() { detail::stopSingle(); }

bool Single(std::function<void()> activate) {
  return detail::single(detail::singleName(), std::move(activate));
}

}  // namespace stavel::osutil
