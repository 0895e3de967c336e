// The service side of the local API: the listener on the pipe and a small
// HTTP/1.1 server. Every connection is served by its own task; a request's
// context ends when its client goes away.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/httptext.h"

namespace stavel::ipc {

// A listening pipe. Moving transfers it; the destructor closes it and, on
// Linux, removes the socket file it created.
class Listener {
 public:
  Listener() = default;
  Listener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  ~Listener();
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Creates the pipe named by PipeName as the first instance of its name; fails
// when another process already serves it. On Linux the socket's folder is
// made 0755 and the socket 0666; a stale socket file nobody answers on is
// replaced.
base::Result<Listener> Listen();
base::Result<Listener> ListenAt(const std::string& path);

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  base::http::Headers headers;
  std::string body;
  bool body_too_large = false;
  // Ends when the client goes away (or the server gives up at shut-down).
  base::Context ctx;
  // The first value of a query member, absent when the member is absent.
  std::optional<std::string> Query(std::string_view key) const;
  std::string Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type;  // no Content-Type header when empty
  std::string body;
};

using Handler = std::function<Response(Request&)>;

struct ServeOptions {
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds shutdown_grace{2000};
  size_t max_header_bytes = 1 << 20;
  // Bodies beyond this are not read; the request arrives with
  // body_too_large set and the connection closes after the answer.
  size_t max_body_bytes = size_t{32} << 20;
};

// Serves HTTP/1.1 on l until ctx ends, then stops accepting, closes idle
// connections and gives active requests shutdown_grace to finish. Returns
// nothing on an orderly stop. A handler that throws answers 500 with an
// empty body and the server goes on.
base::Error Serve(const base::Context& ctx, Listener& l, Handler h, ServeOptions o = {});

}  // namespace stavel::ipc
