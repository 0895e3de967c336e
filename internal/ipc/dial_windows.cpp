// The client's side of the named pipe. Every instance of the pipe may be
// taken for a moment (the service makes the next one only after a client
// took the last), so a busy pipe is waited for in short steps until the
// context ends; a missing pipe fails at once.
#include <windows.h>
// After windows.h, whose types they use:
#include <aclapi.h>
#include <sddl.h>

#include <boost/asio/windows/stream_handle.hpp>
#include <chrono>
#include <memory>

#include "internal/base/file.h"
#include "internal/base/wide.h"
#include "internal/ipc/client.h"
#include "internal/ipc/pipe_windows.h"

namespace stavel::ipc {

using pipe = asio::windows::stream_handle;

namespace {

constexpr const char* kServicePipe = "\\\\.\\pipe\\orvane-stavel";
constexpr const wchar_t* kLocalSystem = L"S-1-5-18";
constexpr const wchar_t* kAdministrators = L"S-1-5-32-544";

struct closer {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using handle = std::unique_ptr<void, closer>;

std::string sidText(PSID sid) {
  wchar_t* s = nullptr;
  if (!ConvertSidToStringSidW(sid, &s)) return "?";
  std::string out = base::Narrow(s);
  LocalFree(s);
  return out;
}

bool sameSid(PSID sid, std::wstring_view want) {
  PSID w = nullptr;
  if (!ConvertStringSidToSidW(std::wstring(want).c_str(), &w)) return false;
  const bool same = EqualSid(sid, w);
  LocalFree(w);
  return same;
}

// The account of the process serving the other end; empty when its token
// cannot be read (a standard user may not query a system process's token).
std::string serverAccount(DWORD pid, bool& same, std::wstring_view want) {
  same = false;
  handle p(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!p) return {};
  HANDLE raw = nullptr;
  if (!OpenProcessToken(p.get(), TOKEN_QUERY, &raw)) return {};
  handle tok(raw);
  DWORD need = 0;
  GetTokenInformation(tok.get(), TokenUser, nullptr, 0, &need);
  std::unique_ptr<char[]> buf(new char[need ? need : 1]);
  if (!GetTokenInformation(tok.get(), TokenUser, buf.get(), need, &need)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid;
  same = sameSid(sid, want);
  return sidText(sid);
}

}  // namespace

std::wstring PipeServerAccount() {
  // A pipe of the tests' own may name the account its server runs as (under
  // Wine the service runs as the user); the service's own pipe is always
  // LocalSystem's, whatever the environment says.
  const std::string name = PipeName();
  if (_stricmp(name.c_str(), kServicePipe) != 0) {
    std::string v = base::Getenv("ORVANE_STAVEL_PIPE_OWNER");
    if (!v.empty()) return base::Widen(v);
  }
  return kLocalSystem;
}

// Any logged-on user may make an instance of the pipe's name (the access
// list lets interactive users write, which includes that), so a program of
// theirs could serve it beside the service or while it restarts and read
// every request, the sign-in among them. The server must run as the
// service's account. Where a standard user may not read that process's
// token, the pipe object's owner stands in: only the system and
// administrators can create an object owned by the system or by
// administrators.
base::Error CheckPipeServer(HANDLE h, unsigned long pid, std::wstring_view want,
                            const std::string& name) {
  bool same = false;
  std::string account = serverAccount(pid, same, want);
  if (same) return {};
  if (account.empty()) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &sd) == ERROR_SUCCESS &&
        owner) {
      const bool ok =
          sameSid(owner, want) || (want == kLocalSystem && sameSid(owner, kAdministrators));
      account = "owner " + sidText(owner);
      LocalFree(sd);
      if (ok) return {};
    }
  }
  return base::Errorf(
      "pipe %s is served by another program (process %d, account %s), not by the Orvane Stavel "
      "service: refused",
      name, static_cast<uint64_t>(pid), account.empty() ? std::string("unknown") : account);
}

base::Result<std::unique_ptr<Stream>> dial(const base::Context& ctx, asio::any_io_executor ex) {
  std::string name = PipeName();
  std::wstring wname = base::Widen(name);
  for (;;) {
    if (auto e = ctx.Err()) return base::Unexpected(e);
    // The server may identify us but never act as us.
    HANDLE h = CreateFileW(wname.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      // Before a byte is sent.
      ULONG pid = 0;
      if (!GetNamedPipeServerProcessId(h, &pid)) {
        DWORD err = GetLastError();
        CloseHandle(h);
        return base::Unexpected(base::Errorf("dial pipe %s: its server is unknown: %s", name,
                                             base::SystemMessage(err)));
      }
      if (base::Error e = CheckPipeServer(h, pid, PipeServerAccount(), name)) {
        CloseHandle(h);
        return base::Unexpected(e);
      }
      pipe p(ex);
      ErrorCode ec;
      p.assign(h, ec);
      if (ec) {
        CloseHandle(h);
        return base::Unexpected(base::Errorf("dial pipe %s: %s", name, ec.message()));
      }
      return std::unique_ptr<Stream>(std::make_unique<PipeStream>(std::move(p), Peer{}));
    }
    DWORD err = GetLastError();
    if (err != ERROR_PIPE_BUSY) {
      std::string what = err == ERROR_FILE_NOT_FOUND   ? "нет канала службы"
                         : err == ERROR_ACCESS_DENIED ? "нет доступа к каналу службы"
                                                      : "канал службы не открылся";
      return base::Unexpected(FaultError(
          base::Sprintf("dial pipe %s: %s", name, base::SystemMessage(err)), std::move(what)));
    }
    // WaitNamedPipe cannot be cancelled: wait in slices and look at ctx.
    if (!WaitNamedPipeW(wname.c_str(), 100)) {
      DWORD w = GetLastError();
      if (w != ERROR_SEM_TIMEOUT && w != ERROR_PIPE_BUSY && w != ERROR_TIMEOUT) {
        return base::Unexpected(base::Errorf("dial pipe %s: %s", name, base::SystemMessage(w)));
      }
    }
  }
}

}  // namespace stavel::ipc
