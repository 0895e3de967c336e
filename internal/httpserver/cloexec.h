// Sockets that no child process inherits: Asio opens and accepts without
// close-on-exec, so on Linux these make the descriptor with the flag set from
// the start (a child started between an accept and a later fcntl would hold
// a client's connection open for its whole life). Elsewhere they are Asio's
// own calls.
#pragma once

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <memory>
#include <utility>

#include "internal/httpserver/stream.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace stavel::httpserver {

// Opens s for protocol p, close-on-exec.
template <typename Socket, typename Protocol>
void OpenCloexec(Socket& s, const Protocol& p, ErrorCode& ec) {
#ifdef _WIN32
  s.open(p, ec);
#else
  int fd = ::socket(p.family(), p.type() | SOCK_CLOEXEC, p.protocol());
  if (fd < 0) {
    ec = ErrorCode(errno, asio::error::get_system_category());
    return;
  }
  s.assign(p, fd, ec);
  if (ec) ::close(fd);
#endif
}

// Accepts the next connection on acc as a socket on ex, close-on-exec, and
// hands it to done(error, socket).
template <typename Protocol, typename Executor, typename Done>
void AcceptCloexec(asio::basic_socket_acceptor<Protocol, Executor>& acc, asio::any_io_executor ex,
                   Done done) {
  using Socket = typename Protocol::socket;
#ifdef _WIN32
  acc.async_accept(ex, [done = std::move(done)](const ErrorCode& ec, Socket s) mutable {
    done(ec, std::move(s));
  });
#else
  ErrorCode ignored;
  acc.non_blocking(true, ignored);  // readiness may be taken by nobody else, but never block
  acc.async_wait(asio::socket_base::wait_read, [&acc, ex, done = std::move(done)](
                                                   const ErrorCode& ec) mutable {
    if (ec) return done(ec, Socket(ex));
    int fd = ::accept4(acc.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      // A connection that went away before we took it, or a spurious wake:
      // wait for the next.
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO)
        return AcceptCloexec(acc, ex, std::move(done));
      return done(ErrorCode(e, asio::error::get_system_category()), Socket(ex));
    }
    Socket s(ex);
    ErrorCode aec;
    s.assign(acc.local_endpoint(aec).protocol(), fd, aec);
    if (aec) ::close(fd);
    done(aec, std::move(s));
  });
#endif
}

}  // namespace stavel::httpserver
