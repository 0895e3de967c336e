// Outside HTTP(S) through libcurl. One call is one request; the context
// cancels it at once, the request's own time-out bounds it as a whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/httptext.h"

namespace stavel::base::http {

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Whole-request limit (connect, send, answer); zero means none.
  std::chrono::milliseconds timeout{0};
  // Bodies longer than this are cut to it without error (truncated is set);
  // zero means no limit.
  size_t maxBody = 0;
  bool followRedirects = false;
  // When set, connect to this Unix socket instead of the URL's host.
  std::string unixSocket;
  // When set, use this proxy ("socks5h://127.0.0.1:1080", "http://...").
  std::string proxy;
};

struct Response {
  long status = 0;
  Headers headers;  // in arrival order, names as sent
  std::string body;
  bool truncated = false;
  // The first header of that name (any case), empty when none.
  std::string Header(std::string_view name) const;
};

// The record inside every failed request's error, like Go's url.Error: the
// error text is `Get "https://host/path": cause`. Its presence marks a
// transport failure (no answer arrived), including time-outs and
// cancellation (then the chain also holds the context's error).
struct RequestError {
  std::string method;  // as Go names it: "Get", "Post", "Head", ...
  std::string url;
  std::string cause;
  bool timeout = false;
};

Result<Response> Do(const Context& ctx, const Request& req);

}  // namespace stavel::base::http
