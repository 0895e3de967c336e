// A scripted stand-in for the local API, shared by the package's tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/ui/state.h"

namespace stavel::ui {

// Fills in only the version fields, the sign-in flag and the state; the rest of ipc::Status stays
// at its defaults, so a test adds just the fields it checks.
inline ipc::Status signedIn(std::string state, uint64_t version) {
  ipc::Status s;
  s.Version = version;
  s.DaemonVersion = "v0.4.3";
  s.SignedIn = true;
  s.State = std::move(state);
  return s;
}

// Records every call; Status answers from statuses (then statusErr), Wait
// fails with waitErr or blocks until its context ends; with hold set, the
// other calls block until release.
class FakeBackend : public Backend {
 public:
  std::deque<ipc::Status> statuses;
  base::Error statusErr = base::Error::New("no more statuses");
  base::Error waitErr;
  base::Error connectErr, updateErr;
  std::string loginURL = "https://id.orvane.example/oauth2/auth?x";
  bool hold = false;
  std::vector<ipc::Settings> settings;

  std::vector<std::string> log() {
    std::lock_guard l(mu);
    return calls;
  }
  // n counts calls of every kind since the fake was made, status and wait entries included.
  bool waitCalls(size_t n) {
    return eventually([&] { return log().size() >= n; });
  }
  // Polls every 5 ms for up to 5 s with mu not held, so pred may call log(); the last check after
  // the deadline catches a change made during the final sleep.
  bool eventually(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }
  void addStatus(ipc::Status s) {
    std::lock_guard l(mu);
    statuses.push_back(std::move(s));
  }
  void release() {
    std::lock_guard l(mu);
    hold = false;
    cv.notify_all();
  }

  base::Error CancelLogin(const base::Context& ctx) override { return call(ctx, "cancel"); }
  base::Error CheckUpdate(const base::Context& ctx) override { return call(ctx, "check"); }
  base::Error Connect(const base::Context& ctx) override {
    if (auto e = call(ctx, "connect")) return e;
    return connectErr;
  }
  base::Error Disconnect(const base::Context& ctx) override { return call(ctx, "disconnect"); }
  base::Error InstallUpdate(const base::Context& ctx) override { return call(ctx, "install"); }
  base::Result<std::string> Login(const base::Context& ctx) override {
    if (auto e = call(ctx, "login")) return base::Unexpected(e);
    return loginURL;
  }
  base::Error Logout(const base::Context& ctx, bool forget) override {
    return call(ctx, forget ? "logout forget" : "logout");
  }
  base::Error Refresh(const base::Context& ctx) override { return call(ctx, "refresh"); }
  base::Error Status(const base::Context&, ipc::Status* out) override {
    std::lock_guard l(mu);
    calls.push_back("status");
    if (statuses.empty()) return statusErr;
    *out = statuses.front();
    statuses.pop_front();
    return {};
  }
  // The settings are kept before the call can block or fail, so a held or rejected update still
  // shows in them. The inner block ends first because call locks mu again and std::mutex is not
  // recursive.
  base::Error Update(const base::Context& ctx, const ipc::Settings& s) override {
    {
      std::lock_guard l(mu);
      settings.push_back(s);
    }
    if (auto e = call(ctx, "update")) return e;
    return updateErr;
  }
  // Gives up mu before blocking, otherwise a pending Wait would stop every other backend call and
  // log(). The status argument is never filled in.
  base::Error Wait(const base::Context& ctx, uint64_t after, ipc::Status*) override {
    {
      std::lock_guard l(mu);
      calls.push_back("wait " + std::to_string(after));
      if (waitErr) return waitErr;
    }
    ctx.Done().Wait();
    return ctx.Err();
  }

 private:
  // Notes the name before it blocks, so a test can see through waitCalls that a held call has
  // begun. Waiting on cv lets go of mu, which keeps log() and release() usable meanwhile.
  base::Error call(const base::Context& ctx, std::string name) {
    std::unique_lock l(mu);
    calls.push_back(std::move(name));
    cv.wait(l, [&] { return !hold || ctx.Err(); });
    return ctx.Err();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
};

}  // namespace stavel::ui
