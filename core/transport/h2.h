// The HTTP/2 client under the "grpc" and "http" transports: one request
// whose bodies, the request's and the response's, are a stream's two
// directions, over a connection of its own.
//
// H2Request is the protocol alone (nghttp2 underneath, bytes in and bytes
// out, no sockets and no threads), so that tests and fuzz targets can drive
// it; ClientH2 runs one over a connected stream on the loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/core.h"
#include "core/loop/stream.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace stavel::core {

struct H2Target {
  std::string method = "POST";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
};

// The most of the response body held before the server must wait for us to
// read: the stream's and the connection's receive window.
inline constexpr int32_t kH2Window = 1 << 20;

class H2Request {
 public:
  // The connection preface, our settings and the request's headers wait in
  // Output() at once; the body follows as Send gives it.
  static base::Result<std::unique_ptr<H2Request>> New(const H2Target& t);
  ~H2Request();
  H2Request(const H2Request&) = delete;
  H2Request& operator=(const H2Request&) = delete;

  // Bytes from the server. An error fails the connection for good.
  base::Error Feed(std::string_view in);
  // The server's end of the connection: a response not yet ended fails.
  void ConnectionEnded();
  // What is to be sent to the server now; empty when nothing is.
  base::Result<std::string> Output();

  // Queues body bytes; they go out as the server's window allows.
  void Send(std::string_view data);
  // Ends the request body after what is queued.
  void End();
  // Body bytes queued and not yet framed.
  size_t Queued() const { return out_.size() - out_at_; }

  // Takes the response body received so far; taking it opens the window
  // for as much again.
  std::string TakeBody();
  bool HasBody() const { return !body_.empty(); }
  // The request is over: the stream closed (both ends, or a reset) or the
  // connection failed.
  bool Ended() const { return ended_; }
  // The server's last frame of the response (END_STREAM) has come: its body
  // is whole, while our request may go on.
  bool ResponseDone() const { return remote_end_; }
  // Why the response ended other than cleanly, or why the connection failed.
  const base::Error& Failure() const { return failed_; }
  // The response's :status; 0 before its headers.
  int Status() const { return status_; }
  // A header of the response or its trailers; empty when absent.
  std::string Header(std::string_view name) const;

  struct Callbacks;  // nghttp2's, in h2.cpp

 private:
  H2Request() = default;
  void Fail(base::Error e);

  struct Session;
  std::unique_ptr<Session> s_;
  int32_t stream_ = -1;
  std::string out_;
  size_t out_at_ = 0;
  bool end_ = false;
  std::string body_;
  bool ended_ = false;
  bool remote_end_ = false;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  base::Error failed_;
};

// A stream over one HTTP/2 request on c, whose preface and headers have been
// sent: Write sends request body, CloseWrite ends it (END_STREAM), Read
// returns response body, 0 at the response's END_STREAM, and fails when the
// response ends other than cleanly or with a status other than 200. A
// coroutine of the connection reads the server's frames on the stream's
// executor, so that window updates, settings and pings are answered even
// while nobody reads the body.
class H2Stream : public Stream {
 public:
  // The response's header or trailer as received so far; empty when absent.
  virtual std::string Header(std::string_view name) const = 0;
};

// Runs on the calling coroutine's executor, which the stream then belongs to.
Task<base::Result<std::unique_ptr<H2Stream>>> ClientH2(base::Context ctx, std::unique_ptr<Stream> c,
                                                       H2Target t);

}  // namespace stavel::core
