// One GET of a probe's URL on the loop: the status code of its answer, the
// body unread. The stream is dialled by the caller (through the outbound, so
// that its bytes count there); https runs TLS over it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/loop/stream.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace stavel::core {

struct HttpUrl {
  bool tls = false;
  std::string host;  // without brackets
  int port = 0;
  std::string target;  // path and query
  std::string host_header;
  // "host:port", with brackets around an IPv6 host.
  std::string Address() const;
};

// An http:// or https:// URL.
base::Result<HttpUrl> ParseHttpUrl(std::string_view url);

// The GET over c, a connection to u's address; a context that ends closes it.
Task<base::Result<int>> HttpGetOver(base::Context ctx, std::unique_ptr<Stream> c, HttpUrl u);

}  // namespace stavel::core
