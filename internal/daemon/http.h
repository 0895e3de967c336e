// The local API's router: the route table under "/v1", the middleware every
// request passes, and the two answer routines. Every route calls one
// operation of the service's core object and answers with its result.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/event.h"
#include "internal/base/log.h"
#include "internal/ipc/ipc.h"
#include "internal/routing/routing.h"
#include "internal/httpserver/server.h"

namespace stavel::daemon {

// What the routes call: the core object's operations with the core object's
// signatures. ServiceOf adapts a Daemon; tests give fakes.
class Service {
 public:
  virtual ~Service() = default;
  virtual ipc::Status Status() = 0;
  // The event of the next change while the change counter is not past
  // after; nothing once it is (the status then answers at once).
  virtual std::optional<base::Event> Next(uint64_t after) = 0;
  virtual base::Result<std::string> BeginLogin(const base::Context& ctx) = 0;
  virtual base::Error PasteLogin(const base::Context& ctx, std::string_view address) = 0;
  virtual void CancelLogin() = 0;
  virtual base::Error Logout(const base::Context& ctx, bool forget) = 0;
  virtual base::Error Connect(const base::Context& ctx) = 0;
  virtual base::Error Disconnect() = 0;
  virtual base::Error Refresh(const base::Context& ctx) = 0;
  virtual base::Error CheckUpdate(const base::Context& ctx) = 0;
  virtual base::Error InstallUpdate() = 0;
  virtual base::Error Update(std::optional<std::string> selected, std::optional<bool> autoConnect,
                             std::optional<routing::Routing> routing) = 0;
};

// The Service of any object with the core object's operations (a Daemon).
// It keeps a reference: d must outlive it.
template <typename D>
class ServiceOf final : public Service {
 public:
  explicit ServiceOf(D& d) : d_(d) {}
  ipc::Status Status() override { return d_.Status(); }
  std::optional<base::Event> Next(uint64_t after) override { return d_.Next(after); }
  base::Result<std::string> BeginLogin(const base::Context& ctx) override {
    return d_.BeginLogin(ctx);
  }
  base::Error PasteLogin(const base::Context& ctx, std::string_view address) override {
    return d_.PasteLogin(ctx, address);
  }
  void CancelLogin() override { d_.CancelLogin(); }
  base::Error Logout(const base::Context& ctx, bool forget) override {
    return d_.Logout(ctx, forget);
  }
  base::Error Connect(const base::Context& ctx) override { return d_.Connect(ctx); }
  base::Error Disconnect() override { return d_.Disconnect(); }
  base::Error Refresh(const base::Context& ctx) override { return d_.Refresh(ctx); }
  base::Error CheckUpdate(const base::Context& ctx) override { return d_.CheckUpdate(ctx); }
  base::Error InstallUpdate() override { return d_.InstallUpdate(); }
  base::Error Update(std::optional<std::string> selected, std::optional<bool> autoConnect,
                     std::optional<routing::Routing> routing) override {
    return d_.Update(std::move(selected), std::move(autoConnect), std::move(routing));
  }

 private:
  D& d_;
};

struct HandlerOptions {
  // The longest a status request with a current "after" is held.
  std::chrono::steady_clock::duration longest = std::chrono::seconds(25);
  // Where the sign-in, sign-out and settings requests are noted with the
  // requesting account; base::Log() when null.
  base::Logger* log = nullptr;
};

// The HTTP handler: recovery, then allowed, then the routes. The status
// route answers from memory on the server's io pool and waits for a change
// without a thread; every other route runs on the server's worker pool. It
// keeps a reference to s, which must outlive every request.
httpserver::Handler Handler(Service& s, HandlerOptions o = {});

// The access step. It reads the connection stored under httpserver::connKey; the
// pipe's access list (on Linux the server's check of each peer at accept)
// is the access control, so every request passes (nullopt); an answer here
// would end the request.
std::optional<httpserver::Response> allowed(const httpserver::Request& r);

// 204 without a body when err is empty, else problem(err).
httpserver::Response reply(const base::Error& err);
// The error as a Problem record: the one in its chain, else its
// classification; the HTTP status follows the code.
httpserver::Response problem(const base::Error& err);

// The HTTP status of a problem code.
int problemStatus(std::string_view code);

}  // namespace stavel::daemon
