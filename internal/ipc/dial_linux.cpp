/*
 * Connects a client to the service's unix socket: the path from PipeName is checked first, then
 * the context, and only then is a socket opened, connected and handed back as a Stream.
 */
#include <sys/un.h>

#include <boost/asio/local/stream_protocol.hpp>

#include "internal/ipc/client.h"
#include "internal/httpserver/cloexec.h"

namespace stavel::ipc {

using httpserver::OpenCloexec;
using httpserver::StreamOf;

using local = asio::local::stream_protocol;

base::Result<std::unique_ptr<Stream>> dial(const base::Context& ctx, asio::any_io_executor ex) {
  std::string path = PipeName();
  // On Linux sun_path holds 108 bytes, one of them kept for the terminating zero, so a path of 107
  // bytes passes and one of 108 is refused here.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return base::Unexpected(base::Errorf("dial unix %s: path too long", path));
  }
  if (auto e = ctx.Err()) return base::Unexpected(e);
  // A local socket connects or fails at once; the context is checked before.
  local::socket s(ex);
  ErrorCode ec;
  OpenCloexec(s, local(), ec);
  // Skipped after a failed open, so that ec still holds the open's own error.
  if (!ec) s.connect(local::endpoint(path), ec);
  if (ec) {
    std::string what = ec == asio::error::connection_refused ? "соединение отклонено"
                       : ec == asio::error::access_denied ? "нет доступа к сокету службы"
                       : ec == asio::error::no_permission ? "нет доступа к сокету службы"
                       : ec.value() == ENOENT             ? "нет сокета службы"
                                              : "сокет службы не открылся";
    return base::Unexpected(FaultError(
        base::Sprintf("dial unix %s: connect: %s", path, ec.message()), std::move(what)));
  }
  return std::unique_ptr<Stream>(std::make_unique<StreamOf<local::socket>>(std::move(s), Peer{}));
}

}  // namespace stavel::ipc
