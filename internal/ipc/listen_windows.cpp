// The local API's named pipe on Windows. Its security descriptor is the
// access list (system, administrators, interactively logged-on users), so
// every client that opens it is let in. Each accepted client is one pipe
// instance as an Asio stream handle; a new instance is made for the next.
#include <windows.h>
// after windows.h, whose types it uses
#include <sddl.h>

#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/stream_handle.hpp>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/ipc/ipc.h"
#include "internal/ipc/pipe_windows.h"
#include "internal/ipc/listen.h"

namespace stavel::ipc {

using httpserver::Accepted;
using httpserver::Endpoint;
using httpserver::ErrorCode;
namespace asio = httpserver::asio;

using pipe = asio::windows::stream_handle;

std::string PipeName() {
  std::string v = base::Getenv("ORVANE_STAVEL_PIPE");
  return v.empty() ? "\\\\.\\pipe\\orvane-stavel" : v;
}

namespace {

constexpr const wchar_t* kSDDL = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)";

std::wstring wide(const std::string& s) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// One instance of the pipe, byte mode, overlapped; the first one fails when
// another process already serves the name.
HANDLE makeInstance(const std::wstring& name, bool first) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kSDDL, SDDL_REVISION_1, &sd, nullptr))
    return INVALID_HANDLE_VALUE;
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  DWORD mode =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  HANDLE h = ::CreateNamedPipeW(
      name.c_str(), mode,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, 0, 0, 0, &sa);
  ::LocalFree(sd);
  return h;
}

class PipeEndpoint final : public Endpoint {
 public:
  PipeEndpoint(std::string name, HANDLE first) : name_(std::move(name)), next_(first) {}
  ~PipeEndpoint() override { Close(); }

  base::Error Attach(asio::any_io_executor ex) override {
    ex_ = ex;
    return {};
  }
  // Waits (overlapped) for a client on the waiting instance, hands it over
  // as a stream and makes the next instance.
  void Accept(asio::any_io_executor ex, Accepted done) override {
    if (closed_) return done(asio::error::bad_descriptor, nullptr);
    if (next_ == INVALID_HANDLE_VALUE) next_ = makeInstance(wide(name_), false);
    if (next_ == INVALID_HANDLE_VALUE)
      return done(ErrorCode(static_cast<int>(::GetLastError()), asio::error::get_system_category()),
                  nullptr);
    auto p = std::make_shared<pipe>(ex, next_);
    next_ = INVALID_HANDLE_VALUE;
    waiting_ = p;
    asio::windows::overlapped_ptr ov(ex, [p, done](const ErrorCode& ec, size_t) {
      if (ec && ec.value() != ERROR_PIPE_CONNECTED) return done(ec, nullptr);
      done({}, std::make_unique<PipeStream>(std::move(*p), Peer{}));
    });
    BOOL ok = ::ConnectNamedPipe(p->native_handle(), ov.get());
    DWORD err = ::GetLastError();
    if (!ok && err != ERROR_IO_PENDING) {
      ov.complete(ErrorCode(static_cast<int>(err), asio::error::get_system_category()), 0);
      return;
    }
    ov.release();
  }
  void Close() override {
    closed_ = true;
    if (auto p = waiting_.lock()) {
      ErrorCode ec;
      p->close(ec);
    }
    if (next_ != INVALID_HANDLE_VALUE) ::CloseHandle(next_);
    next_ = INVALID_HANDLE_VALUE;
  }
  std::string Path() const override { return name_; }

 private:
  std::string name_;
  HANDLE next_;
  asio::any_io_executor ex_;
  std::weak_ptr<pipe> waiting_;
  bool closed_ = false;
};

}  // namespace

bool AccessRule::operator()(const Peer&) const { return true; }


base::Result<Listener> Listen() { return ListenAt(PipeName()); }

base::Result<Listener> ListenAt(const std::string& name) {
  // Another process serving the name has an instance waiting or busy: only
  // a name nobody serves answers "not found". Asked before the first
  // instance is made, because FILE_FLAG_FIRST_PIPE_INSTANCE is not enforced
  // everywhere (Wine ignores it); the flag still settles a simultaneous start.
  if (::WaitNamedPipeW(wide(name).c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return base::Unexpected(
        base::Errorf("listen pipe %s: %s", name, std::system_category().message(ERROR_PIPE_BUSY)));
  }
  HANDLE first = makeInstance(wide(name), true);
  if (first == INVALID_HANDLE_VALUE)
    return base::Unexpected(
        base::Errorf("listen pipe %s: %s", name,
                     std::system_category().message(static_cast<int>(::GetLastError()))));
  return Listener(std::make_unique<PipeEndpoint>(name, first));
}

}  // namespace stavel::ipc
