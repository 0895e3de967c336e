// The one stream interface the HTTP server and the client speak through:
// the service's socket (and on Windows its named pipe) and the loopback TCP
// listener of the sign-in all look the same to them. The per-OS files make
// the socket or the pipe; this header stays free of any OS call.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"

namespace stavel::httpserver {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

// Who is on the other end of a connection, as the OS tells it.
struct Peer {
  // The connecting account; absent on transports that do not tell (TCP).
  std::optional<uint32_t> uid;
  std::optional<int32_t> pid;
};

using IoDone = std::function<void(const ErrorCode&, size_t)>;

// One connection. Its operations run on the executor it was made on; the
// completion of each comes there too.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual void ReadSome(asio::mutable_buffer b, IoDone done) = 0;
  // Waits until there is something to read (or the stream has ended),
  // holding no buffer meanwhile, so that an idle connection costs little.
  virtual void WaitReadable(std::function<void(const ErrorCode&)> done) = 0;
  // Reads what has arrived without waiting; would_block when nothing has.
  virtual size_t ReadAvailable(asio::mutable_buffer b, ErrorCode& ec) = 0;
  // Writes all of b (or fails).
  virtual void Write(asio::const_buffer b, IoDone done) = 0;
  // Ends pending operations (they complete with an error) and closes.
  virtual void Close() = 0;
  const Peer& peer() const { return peer_; }

 protected:
  Peer peer_;
};

// A Stream over any Asio stream: a socket of any protocol, or a Windows
// stream handle.
template <typename S>
class StreamOf final : public Stream {
 public:
  StreamOf(S s, Peer p) : s_(std::move(s)) {
    peer_ = std::move(p);
    if constexpr (kReadiness) {
      ErrorCode ec;
      s_.non_blocking(true, ec);
    }
  }
  void ReadSome(asio::mutable_buffer b, IoDone done) override {
    s_.async_read_some(b, std::move(done));
  }
  void WaitReadable(std::function<void(const ErrorCode&)> done) override {
    if constexpr (kReadiness) {
      s_.async_wait(S::wait_read, std::move(done));
    } else {
      // A handle without readiness (a Windows pipe): there a read of no
      // bytes waits until some have arrived.
      s_.async_read_some(asio::mutable_buffer(),
                         [done = std::move(done)](const ErrorCode& ec, size_t) { done(ec); });
    }
  }
  size_t ReadAvailable(asio::mutable_buffer b, ErrorCode& ec) override {
    return s_.read_some(b, ec);
  }
  void Write(asio::const_buffer b, IoDone done) override {
    asio::async_write(s_, b, std::move(done));
  }
  // A socket is shut down both ways before it closes: a copy of its
  // descriptor held elsewhere (by a child that inherited it) must not keep
  // the connection open for the client.
  void Close() override {
    ErrorCode ec;
    if constexpr (requires { s_.shutdown(S::shutdown_both, ec); })
      s_.shutdown(S::shutdown_both, ec);
    s_.close(ec);
  }
  S& get() { return s_; }

 private:
  static constexpr bool kReadiness = requires(S & s, ErrorCode& ec) {
    s.non_blocking(true, ec);
    s.async_wait(S::wait_read, [](const ErrorCode&) {});
  };
  S s_;
};

using Accepted = std::function<void(const ErrorCode&, std::unique_ptr<Stream>)>;

// A listening endpoint. It is made before any server runs and joins the
// server's io_context when the server starts.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Moves the endpoint onto the server's executor ex (one thread, on which
  // every later call comes); called once, before the first Accept.
  virtual base::Error Attach(asio::any_io_executor ex) = 0;
  // Takes the next connection; its stream works on ex.
  virtual void Accept(asio::any_io_executor ex, Accepted done) = 0;
  // Stops listening; pending accepts complete with an error. Idempotent.
  virtual void Close() = 0;
  // The access rule of this transport, used when the server is given none.
  virtual bool Admit(const Peer&) const { return true; }
  // The socket file or pipe name; empty for TCP.
  virtual std::string Path() const { return {}; }
  // The TCP port; 0 for the socket and the pipe.
  virtual int Port() const { return 0; }
};

}  // namespace stavel::httpserver
