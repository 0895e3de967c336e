// The one HTTP/1.1 server: the local API's on the service's pipe, the
// sign-in's loopback listener and the tests' servers. A small fixed pool of io threads (an
// io_context each) serves every connection; handlers that block run on a bounded worker pool, and a
// long poll waits without holding a thread. A request's context ends when its client goes away.
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/event.h"
#include "internal/base/httptext.h"
#include "internal/base/log.h"
#include "internal/httpserver/stream.h"

namespace stavel::httpserver {

// A listening pipe (or loopback TCP port). Moving transfers it; the
// destructor closes it and, on Linux, removes the socket file it created.
class Listener {
 public:
  Listener();
  explicit Listener(std::unique_ptr<Endpoint> e);
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  ~Listener();
  std::string path() const { return e_ ? e_->Path() : std::string(); }
  int port() const { return e_ ? e_->Port() : 0; }
  bool open() const { return e_ != nullptr; }
  void Close();
  Endpoint* endpoint() const { return e_.get(); }

 private:
  std::unique_ptr<Endpoint> e_;
};

// A TCP listener on 127.0.0.1 with a port the system picks; everyone that
// reaches it is let in.
base::Result<Listener> ListenLoopback();

// The key under which every request's context holds the connection's Peer.
inline constexpr const char* connKey = "ipc.conn";

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  base::http::Headers headers;
  std::string body;
  bool bodyTooLarge = false;
  // Ends when the client goes away (or the server gives up at shut-down).
  // Holds the connection's Peer under connKey.
  base::Context ctx;
  Peer peer;
  // The first value of a query member, absent when the member is absent.
  std::optional<std::string> Query(std::string_view key) const;
  std::string Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string contentType;  // no Content-Type header when empty
  std::string body;
  // Further header fields.
  base::http::Headers headers;
  // Close the connection after this answer.
  bool close = false;
  // When set, written instead of the answer, as it is, and the connection
  // closes (empty: closes without an answer). For test servers that play
  // a broken peer.
  std::optional<std::string> raw;
};

// How one request is answered: exactly once, from any task. Copies share
// the one answer; every call after the first is ignored. The Request given
// to the handler stays valid until it is answered.
class Answer {
 public:
  // Where the answer goes: the server, or Call below.
  struct Sink {
    virtual ~Sink() = default;
    virtual void Reply(Response r) = 0;
    virtual void Work(std::function<void()> fn) = 0;
    virtual void WaitFor(const base::Event& ev, std::chrono::steady_clock::duration longest,
                         std::function<void()> then) = 0;
  };
  explicit Answer(std::shared_ptr<Sink> s) : s_(std::move(s)) {}

  void operator()(Response r) const { s_->Reply(std::move(r)); }
  // Runs fn on the server's worker pool and answers with its result; a
  // throw answers 500 with an empty body.
  void Work(std::function<Response()> fn) const;
  // Waits, holding no thread, until ev fires, the request's context ends or
  // longest has passed, then calls then (on the server's io pool).
  void WaitFor(const base::Event& ev, std::chrono::steady_clock::duration longest,
               std::function<void()> then) const {
    s_->WaitFor(ev, longest, std::move(then));
  }

 private:
  std::shared_ptr<Sink> s_;
};

// A request handler. Made from a function that answers at once and may
// block, it runs on the worker pool; made from one that takes an Answer, it
// runs on the io pool and must not block (it hands slow work to
// Answer::Work).
class Handler {
 public:
  Handler() = default;
  template <typename F>
  requires(!std::same_as<std::remove_cvref_t<F>, Handler> &&
           std::is_invocable_r_v<Response, F&, Request&>)
      Handler(F f)  // NOLINT: a plain function is a handler
      : fn_([f = std::move(f)](Request& r, Answer a) mutable {
          a.Work([f, &r]() mutable { return f(r); });
        }) {}
  template <typename F>
  requires(!std::same_as<std::remove_cvref_t<F>, Handler> &&
           std::is_invocable_v<F&, Request&, Answer> &&
           !std::is_invocable_r_v<Response, F&, Request&>) Handler(F f)  // NOLINT
      : fn_(std::move(f)) {}
  void operator()(Request& r, Answer a) const { fn_(r, std::move(a)); }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  std::function<void(Request&, Answer)> fn_;
};

// Runs h for r outside any server, on the calling thread (work and waits
// included), and gives its answer. For tests of handlers.
Response Call(const Handler& h, Request& r);

struct ServeOptions {
  std::chrono::milliseconds headerTimeout{10000};
  // The whole body, once the header is in.
  std::chrono::milliseconds bodyTimeout{10000};
  // A kept-alive connection between two requests, and an answer that its
  // client does not take.
  std::chrono::milliseconds idleTimeout{60000};
  std::chrono::milliseconds shutdownGrace{2000};
  size_t maxHeaderBytes = 1 << 20;
  // Bodies beyond this are not read; the request arrives with
  // bodyTooLarge set and the connection closes after the answer.
  size_t maxBodyBytes = size_t{32} << 20;
  // Bodies held at once by all connections; a body that does not fit
  // answers 503.
  size_t maxBodiesBytes = size_t{64} << 20;
  // Open connections. At the limit a new connection takes the place of the
  // connection that has waited longest for its client (idle between
  // requests or stalled in one); when every one is busy it is closed at
  // once. Never more than the descriptor limit leaves after fdReserve.
  size_t maxConns = 512;
  size_t fdReserve = 128;
  // io threads, each with its io_context; connections are dealt out in turn.
  int ioThreads = 2;
  int workers = 8;
  // Who may connect; the listener's own rule when empty.
  std::function<bool(const Peer&)> admit;
  // Where the server's warnings go; base::Log() when null.
  base::Logger* log = nullptr;
  // Prefix of the server's log lines.
  std::string name = "local API";
};

// Serves HTTP/1.1 on l until ctx ends, then stops accepting, closes idle
// connections and gives active requests shutdownGrace to finish; after that
// their contexts end and their connections close. Returns once every
// connection has ended and every handler has returned: nothing on an
// orderly stop, else the server's error. A handler that throws answers 500
// with an empty body and the server goes on.
base::Error Serve(const base::Context& ctx, Listener& l, Handler h, ServeOptions o = {});

// The soft limit of open descriptors after raising it to the hard limit
// (or as it is where that fails); 0 where the system has no such limit.
size_t RaiseDescriptorLimit();
// The soft limit of open descriptors as it stands; 0 where there is none.
size_t DescriptorLimit();

}  // namespace stavel::httpserver
