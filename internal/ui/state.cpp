/*
 * Connects the window to the service through two flows that meet in the fields guarded by mu.
 * Watch loops on its caller's thread, stores each answer as status or offline and then asks for a
 * frame. Toggle and Select go through act, which runs one operation at a time on its own thread
 * and queues a failure in pending. Readers get copies through status_, offline_ and busy_, and
 * empty the queue with takePending. End Watch before destroying the UI, because the destructor
 * joins only the action's thread.
 */
#include "internal/ui/state.h"

#include <chrono>

#include "design/theme/theme.h"
#include "internal/osutil/osutil.h"

namespace stavel::ui {

using namespace std::chrono_literals;

const base::Error ErrUnsupported = base::Error::Sentinel("unsupported operation");

namespace {

// Forwards each call unchanged; shared ownership keeps the client alive as long as this backend.
class clientBackend : public Backend {
 public:
  explicit clientBackend(std::shared_ptr<ipc::Client> c) : c_(std::move(c)) {}
  base::Error CancelLogin(const base::Context& ctx) override { return c_->CancelLogin(ctx); }
  base::Error CheckUpdate(const base::Context& ctx) override { return c_->CheckUpdate(ctx); }
  base::Error Connect(const base::Context& ctx) override { return c_->Connect(ctx); }
  base::Error Disconnect(const base::Context& ctx) override { return c_->Disconnect(ctx); }
  base::Error InstallUpdate(const base::Context& ctx) override { return c_->InstallUpdate(ctx); }
  base::Result<std::string> Login(const base::Context& ctx) override { return c_->Login(ctx); }
  base::Error Logout(const base::Context& ctx, bool forget) override {
    return c_->Logout(ctx, forget);
  }
  base::Error Refresh(const base::Context& ctx) override { return c_->Refresh(ctx); }
  base::Error Status(const base::Context& ctx, ipc::Status* out) override {
    return c_->Status(ctx, out);
  }
  base::Error Update(const base::Context& ctx, const ipc::Settings& s) override {
    return c_->Update(ctx, s);
  }
  base::Error Wait(const base::Context& ctx, uint64_t after, ipc::Status* out) override {
    return c_->Wait(ctx, after, out);
  }

 private:
  std::shared_ptr<ipc::Client> c_;
};

// The pause after a failed status request.
constexpr auto retryPause = 2s;
// The bound of one user action.
constexpr auto actionLimit = 120s;

}  // namespace

std::shared_ptr<Backend> FromClient(std::shared_ptr<ipc::Client> c) {
  return std::make_shared<clientBackend>(std::move(c));
}

void Signal::Send() {
  std::lock_guard l(mu_);
  // The flag outlasts the notification, so a Send with nobody waiting makes the next Wait return
  // at once. Several sends before that count as one.
  set_ = true;
  cv_.notify_all();
}

bool Signal::Wait(const base::Context& ctx, std::chrono::steady_clock::duration d) {
  // The context's end arrives as a callback on the cancelling thread; it
  // only needs to wake this waiter, which then sees ctx.Err().
  const base::Event done = ctx.Done();
  const uint64_t sub = done.Subscribe([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  bool got;
  {
    std::unique_lock l(mu_);
    cv_.wait_for(l, d, [&] { return set_ || done.Fired(); });
    got = set_;
    set_ = false;
  }
  done.Unsubscribe(sub);
  return got;
}

UI::UI(std::shared_ptr<Backend> b_, Invalidator* w_, std::string version_)
    : b(std::move(b_)), version(std::move(version_)), w(w_) {
  th = design::NewTheme(theme::Load());
  th->Lang = "ru";
  OpenURL = [](const std::string&) { return ErrUnsupported; };
  nav.Value = "home";
  login.Value = osutil::Autostart();
}

UI::~UI() {
  std::lock_guard l(taskMu);
  if (task.joinable()) task.join();
}

std::unique_ptr<UI> New(std::shared_ptr<Backend> b, Invalidator* w, std::string version) {
  return std::make_unique<UI>(std::move(b), w, std::move(version));
}

// Must not be called from inside Invalidate: that call is itself counted in calling, so the wait
// would never end.
void UI::SetWindow(Invalidator* w_) {
  std::unique_lock l(mu);
  w = w_;
  // The old window may go away once this returns: wait out the calls that
  // took it before the change.
  idle.wait(l, [&] { return calling == 0; });
}

void UI::invalidate() {
  Invalidator* target;
  {
    std::lock_guard l(mu);
    target = w;
    if (!target) return;
    // Counted under the same lock that read w, so SetWindow either sees this call or has already
    // replaced the pointer. The call itself runs unlocked, so Invalidate may use methods that take
    // mu, such as status_.
    ++calling;
  }
  target->Invalidate();
  std::lock_guard l(mu);
  if (--calling == 0) idle.notify_all();
}

void UI::SetStatus(StatusPtr s, base::Error err) {
  std::lock_guard l(mu);
  status = std::move(s);
  offline = std::move(err);
}

void UI::ShowPage(const std::string& page) { nav.Value = page; }

StatusPtr UI::status_() const {
  std::lock_guard l(mu);
  return status;
}

base::Error UI::offline_() const {
  std::lock_guard l(mu);
  return offline;
}

std::string UI::busy_() const {
  std::lock_guard l(mu);
  return busy;
}

std::vector<design::SnackbarMessage> UI::takePending() {
  std::lock_guard l(mu);
  std::vector<design::SnackbarMessage> out;
  out.swap(pending);
  return out;
}

void UI::Toggle() {
  StatusPtr s = status_();
  if (!s || !s->SignedIn) return;
  // Every state but "disconnected" leads to Disconnect, so a click during "connecting" asks to
  // disconnect.
  if (s->State == "disconnected") {
    act("connect", [this](const base::Context& ctx) { return b->Connect(ctx); });
  } else {
    act("disconnect", [this](const base::Context& ctx) { return b->Disconnect(ctx); });
  }
}

void UI::Select(const std::string& name) {
  act("select", [this, name](const base::Context& ctx) {
    ipc::Settings s;
    s.Selected = name;
    return b->Update(ctx, s);
  });
}

void UI::act(const std::string& name, Op op) {
  // Held until the new thread is stored, so two callers cannot join or replace task at once. The
  // task's own closing steps take only mu, so the join below does not wait on a lock held here.
  std::lock_guard tl(taskMu);
  {
    std::lock_guard l(mu);
    if (!busy.empty()) return;
    busy = name;
  }
  invalidate();
  // The previous action has cleared busy, so its task is at most finishing.
  if (task.joinable()) task.join();
  task = std::thread([this, op = std::move(op)] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), actionLimit);
    base::Error err = op(ctx);
    {
      std::lock_guard l(mu);
      // Clearing busy and queueing the message share one lock, so whoever sees busy empty also
      // finds the message.
      busy.clear();
      if (err) {
        // The screens already show the problem the service recorded.
        const ipc::Problem* p = base::As<ipc::Problem>(err);
        const bool shown = p && status && !status->Error.empty() && p->Message == status->Error;
        if (!shown) {
          design::SnackbarMessage m;
          m.Text = ipc::UserText(err);
          m.Tone = design::SnackbarError;
          pending.push_back(std::move(m));
        }
      }
    }
    invalidate();
    cancel();
  });
}

void UI::Watch(const base::Context& ctx) {
  uint64_t after = 0;
  bool poll = false;
  while (!ctx.Err()) {
    // A new object each round: earlier ones may still be held by readers or by OnStatus and must
    // not change.
    auto next = std::make_shared<ipc::Status>();
    base::Error err = poll ? b->Wait(ctx, after, next.get()) : b->Status(ctx, next.get());
    if (ctx.Err()) return;
    StatusPtr s;
    base::Error off;
    {
      std::lock_guard l(mu);
      if (err) {
        offline = err;
        // The last good status stays, and the next round asks with Status, whose success sets
        // after anew. The choice needs its own flag because a status may carry version 0.
        poll = false;
      } else {
        status = next;
        offline = {};
        after = next->Version;
        poll = true;
      }
      s = status;
      off = offline;
    }
    invalidate();
    // Called without mu held, so the callback may read the state through status_ and the like.
    if (OnStatus) OnStatus(s, off);
    if (err) wake.Wait(ctx, retryPause);
  }
}

}  // namespace stavel::ui
