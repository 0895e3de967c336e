// The client side of the local API, shared by the window program and the
// terminal client. One Client per program run, used by all its tasks; its
// connections live on one io task of its own, and a caller waits for its
// exchange there, cut short when its context ends.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ipc/ipc.h"
#include "internal/httpserver/stream.h"

namespace stavel::ipc {

using httpserver::ErrorCode;
using httpserver::IoDone;
using httpserver::Peer;
using httpserver::Stream;
namespace asio = httpserver::asio;

// "the service is not running"; tested by identity through wrapping.
extern const base::Error ErrNotRunning;

// What went wrong with the pipe, in the clients' Russian words ("соединение
// отклонено"), carried beside the transport's own technical text.
struct Fault {
  std::string what;
};
// A transport error: the technical text with its Russian words.
base::Error FaultError(std::string text, std::string what);

// An error as the clients show it to a person: the Russian words for
// time-outs, cancellation, the pipe, system calls and the service's answers,
// with the technical detail after them in parentheses where it helps. No
// library's English sentence stands alone.
std::string UserText(const base::Error& err);

// Opens the pipe PipeName names, bounded by ctx; the stream works on ex.
base::Result<std::unique_ptr<Stream>> dial(const base::Context& ctx, asio::any_io_executor ex);

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Error CancelLogin(const base::Context& ctx);
  base::Error CheckUpdate(const base::Context& ctx);
  base::Error Connect(const base::Context& ctx);
  base::Error Disconnect(const base::Context& ctx);
  base::Error InstallUpdate(const base::Context& ctx);
  base::Result<std::string> Login(const base::Context& ctx);
  base::Error Logout(const base::Context& ctx, bool forget);
  base::Error Refresh(const base::Context& ctx);
  // Status and Wait fill *out even when they fail; look at the error first.
  base::Error Status(const base::Context& ctx, ipc::Status* out);
  base::Error Update(const base::Context& ctx, const Settings& s);
  base::Error Wait(const base::Context& ctx, uint64_t after, ipc::Status* out);
  base::Error PasteLogin(const base::Context& ctx, const std::string& address);

  // The one request routine: body is sent as JSON when given; decode fills
  // the result from a successful answer when given.
  base::Error do_(const base::Context& ctx, const std::string& method, const std::string& path,
                  const std::optional<base::OrderedJson>& body,
                  const std::function<base::Error(std::string_view)>& decode);

 private:
  struct Pool;
  std::unique_ptr<Pool> hc_;
};

std::shared_ptr<Client> NewClient();

// A server name as the window shows it: leading flags, pictographs, U+FE0F
// and blanks skipped, then outer white space removed.
std::string Display(std::string_view name);
// The two capital letters of a leading flag, or "".
std::string Country(std::string_view name);
// Russian labels of a rule's kind and action; other texts unchanged.
std::string KindLabel(std::string_view kind);
std::string ActionLabel(std::string_view action);

}  // namespace stavel::ipc
