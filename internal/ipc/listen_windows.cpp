// The local API's named pipe on Windows. The pipe's security descriptor is
// its access list, so every connection that opens it is let in. Each
// instance is a stream handle for Asio; a new instance waits for the next
// client while the last one is served.
#include <windows.h>

#include <boost/asio/windows/stream_handle.hpp>

#include "internal/base/file.h"
#include "internal/ipc/ipc.h"
#include "internal/ipc/server.h"

namespace stavel::ipc {

std::string PipeName() {
  std::string v = base::Getenv("ORVANE_STAVEL_PIPE");
  return v.empty() ? "\\\\.\\pipe\\orvane-stavel" : v;
}

namespace {

constexpr const wchar_t* kSDDL = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)";

class PipeEndpoint final : public Endpoint {
 public:
  explicit PipeEndpoint(std::wstring name) : name_(std::move(name)) {}
  ~PipeEndpoint() override { Close(); }

  base::Error Attach(asio::any_io_executor ex) override {
    ex_ = ex;
    return {};
  }
  // Creates the next instance and waits (overlapped) for a client on it.
  void Accept(asio::any_io_executor ex, Accepted done) override;
  void Close() override;
  std::string Path() const override;

 private:
  std::wstring name_;
  asio::any_io_executor ex_;
  bool first_ = true;
};

}  // namespace

bool AccessRule::operator()(const Peer&) const { return true; }

size_t DescriptorLimit() { return 0; }
size_t RaiseDescriptorLimit() { return 0; }

base::Result<Listener> Listen() { return ListenAt(PipeName()); }

}  // namespace stavel::ipc
