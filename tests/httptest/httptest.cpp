/*
 * Runs a real HTTP server on a loopback port inside the test process. The constructor opens the
 * listener and starts a thread that serves until the destructor cancels its context and joins it.
 * Each request is copied into a log and then answered by the current handler, whose Reply is
 * turned into the server's response. The handler and the log are shared between the serving side
 * and the test, and one mutex guards both.
 */
#include "tests/httptest/httptest.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/base/context.h"
#include "internal/httpserver/server.h"

namespace stavel::httptest {

namespace {

// Folds ASCII letters only, 'A' (65) to 'a' (97); other bytes must match exactly. The length test
// comes first and keeps b[i] in range.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Returns the first match in the order received. An absent header and an empty one look alike
// here; HasHeader tells them apart.
std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return true;
  return false;
}

// Without a '?' find gives npos, and substr then returns the whole target.
std::string Request::Path() const { return target.substr(0, target.find('?')); }

// Splits at the first '?' only and decodes nothing: "/a?b=1?c" gives "b=1?c".
std::string Request::Query() const {
  size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

Reply JSON(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

struct Server::Impl {
  httpserver::Listener listener;
  int port = 0;
  base::CancelFunc stop;
  std::jthread thread;
  mutable std::mutex mu;
  Handler handler;
  std::vector<Request> requests;

  httpserver::Response serve(httpserver::Request& r) {
    Request req;
    req.method = r.method;
    req.target = r.target;
    req.headers = r.headers;
    req.body = r.body;
    Handler h;
    {
      std::lock_guard l(mu);
      // Logged before the handler runs, so Count includes requests still being answered.
      requests.push_back(req);
      // The handler is copied under the lock and called outside it. A slow one does not hold up
      // other requests, and one that calls Requests or Handle does not deadlock.
      h = handler;
    }
    Reply rep = h ? h(req) : Reply{.status = 404};
    if (rep.delay.count() > 0) (void)r.ctx.Sleep(rep.delay);  // expected: the client may leave
    httpserver::Response out;
    // The order decides when a reply sets several of these: hangup wins over raw, and raw over
    // status, headers and body.
    if (rep.hangup) {
      out.raw = "";
      return out;
    }
    if (rep.raw) {
      out.raw = std::move(rep.raw);
      return out;
    }
    out.status = rep.status;
    out.headers = std::move(rep.headers);
    out.body = std::move(rep.body);
    return out;
  }
};

Server::Server(Handler h) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(h);
  auto l = httpserver::ListenLoopback();
  if (!l) {
    std::fprintf(stderr, "httptest: %s\n", l.error().Text().c_str());
    std::abort();
  }
  // The port is read before the listener is moved out of l.
  impl_->port = l->port();
  impl_->listener = std::move(*l);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  impl_->stop = cancel;
  httpserver::ServeOptions o;
  o.maxBodyBytes = size_t{64} << 20;
  o.maxBodiesBytes = size_t{256} << 20;
  o.workers = 32;
  o.shutdownGrace = std::chrono::milliseconds(0);
  o.name = "test server";
  // The thread holds the address of Impl, which stays valid until the destructor has joined it.
  Impl* impl = impl_.get();
  impl_->thread = std::jthread([impl, ctx = ctx, o] {
    (void)httpserver::Serve(
        ctx, impl->listener, [impl](httpserver::Request& r) { return impl->serve(r); }, o);
  });
}

Server::~Server() {
  // Cancelling has to come first, as the join waits for Serve to return. Only then may Impl be
  // freed.
  impl_->stop();
  impl_->thread.join();
}

std::string Server::URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }

int Server::Port() const { return impl_->port; }

// Requests that have already copied the old handler still finish with it.
void Server::Handle(Handler h) {
  std::lock_guard l(impl_->mu);
  impl_->handler = std::move(h);
}

// Returns a copy, so later requests do not change what the caller holds.
std::vector<Request> Server::Requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests;
}

size_t Server::Count() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests.size();
}

void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  // _putenv_s changes the system's copy too; an empty value removes it.
  _putenv_s(name, value ? value : "");
#else
  // Here an empty value stays set as empty, and only null removes the variable.
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
#endif
}

}  // namespace stavel::httptest
