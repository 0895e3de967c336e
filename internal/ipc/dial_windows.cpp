// The client's side of the named pipe. Every instance of the pipe may be
// taken for a moment (the service makes the next one only after a client
// took the last), so a busy pipe is waited for in short steps until the
// context ends; a missing pipe fails at once.
#include <windows.h>

#include <boost/asio/windows/stream_handle.hpp>
#include <chrono>

#include "internal/base/wide.h"
#include "internal/ipc/client.h"
#include "internal/ipc/pipe_windows.h"

namespace stavel::ipc {

using pipe = asio::windows::stream_handle;

base::Result<std::unique_ptr<Stream>> dial(const base::Context& ctx, asio::any_io_executor ex) {
  std::string name = PipeName();
  std::wstring wname = base::Widen(name);
  for (;;) {
    if (auto e = ctx.Err()) return base::Unexpected(e);
    HANDLE h = CreateFileW(wname.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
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
