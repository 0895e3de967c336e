// The service's loops and the settings change.
#include <algorithm>

#include "internal/daemon/daemon.h"
#include "internal/routing/routing.h"

namespace stavel::daemon {

using namespace std::chrono_literals;

namespace {

constexpr auto kGeositeLimit = 120s;

// A ticker in the manner of a channel of capacity one: ticks that fall due
// while the loop is busy collapse into one.
struct ticker {
  std::chrono::steady_clock::duration every;
  std::chrono::steady_clock::time_point next;
  bool on = true;

  void advance(std::chrono::steady_clock::time_point now) {
    next += every;
    if (next <= now) next += every * ((now - next) / every + 1);
  }
};

}  // namespace

void Daemon::Run(const base::Context& ctx) {
  bool resume;
  {
    base::MutexLock l(mu);
    resume = session && (p.AutoConnect || p.WasConnected);
  }
  // A service that died connected left the refusing stand-ins and the
  // system's resolver pointed at the adapter. When the connection resumes
  // they stay until it is up (or its connect fails), so that nothing goes
  // around the tunnel in between; otherwise they go now. Only the service
  // that holds the local API gets here, never a second one started beside it.
  if (!resume) o.Net->Down(tun);
  if (resume) {
    spawn([this, ctx] {
      if (ctx.Err()) return;
      if (auto e = Connect(ctx)) log->Warn("resume connection", {{"err", e}});
    });
  }

  auto now = std::chrono::steady_clock::now();
  ticker sampling{o.SampleEvery, now + o.SampleEvery};
  ticker refresh{o.RefreshEvery, now + o.RefreshEvery};
  ticker watch{o.WatchInterface, now + o.WatchInterface, o.WatchInterface > 0s};
  if (o.GeositeSource != "none") spawn([this, ctx] { geositeLoop(ctx); });
  if (upd) spawn([this, ctx] { upd->Loop(ctx); });

  while (!ctx.Err()) {
    ticker* due = &sampling;
    if (refresh.next < due->next) due = &refresh;
    if (watch.on && watch.next < due->next) due = &watch;
    now = std::chrono::steady_clock::now();
    if (due->next > now) {
      if (ctx.Sleep(due->next - now)) break;
      continue;
    }
    due->advance(now);
    if (due == &sampling) {
      // A write that failed (a full or read-only disk) is tried again until
      // the disk takes it.
      if (dirty.load()) (void)persist();  // logged when it fails first and when it works again
      sample(ctx);
    } else if (due == &refresh) {
      if (signedIn()) (void)Refresh(ctx);  // recorded: its problem shows in the status
    } else {
      watchInterface(ctx);
    }
  }

  // The stop: the operations under way end first (a connect waiting for the
  // backend or the comparison lets go of the operation lock at once), then
  // the tasks, then the connection.
  end();
  // A pending sign-in waits detached from ctx; end it so its task ends too.
  {
    base::MutexLock l(mu);
    if (login) login->Cancel();
  }
  tasks.Wait();
  shutdown();
  // Also when the resumption never ran: an orderly stop leaves nothing.
  o.Net->Down(tun);
}

void Daemon::respawn(const base::Context& ctx, bool revive) {
  if (reconnecting.exchange(true)) return;  // one is on its way
  spawn([this, ctx, revive] {
    if (!ctx.Err()) {
      Scoped c = bound(ctx);
      (void)connect(c.ctx, revive);  // recorded: its problem shows in the status
    }
    reconnecting = false;
  });
}

void Daemon::sample(const base::Context& ctx) {
  size_t n;
  bool retry = false;
  {
    base::MutexLock l(mu);
    // A connect that could not start the core is tried again while the
    // connection is wanted, so that it comes up once the cause is gone.
    retry = state == ConnState::Disconnected && startFailed && session &&
            (p.AutoConnect || p.WasConnected);
    n = servers->size();
    if (state != ConnState::Connected && !retry) return;
  }
  if (retry) return respawn(ctx, false);
  if (!o.Core->Alive()) {
    bool died;
    {
      base::MutexLock opl(op);
      // A disconnect or a restart on purpose ran meanwhile: nothing died.
      if (o.Core->Alive()) return;
      base::MutexLock l(mu);
      if (state != ConnState::Connected) return;
      // Without a configuration the core is down already (a reconnect that
      // failed): only tried again.
      died = config.has_value();
      config.reset();
    }
    if (died) log->Warn("the core exited, reconnecting");
    respawn(ctx, true);
    return;
  }
  corecfg::Counters names = corecfg::TrafficCounters(n);
  int64_t u = o.Core->Sum(names.Uplink);
  int64_t d = o.Core->Sum(names.Downlink);
  std::vector<engine::Health> obs = o.Core->Observation();

  base::MutexLock l(mu);
  // Until the observatory has a result for a server, the comparison's
  // measurement stands for it: the core starts its first round only now.
  std::erase_if(measured, [&](const engine::Health& m) {
    return std::any_of(obs.begin(), obs.end(),
                       [&](const engine::Health& h) { return h.Tag == m.Tag; });
  });
  obs.insert(obs.end(), measured.begin(), measured.end());
  if (u == up && d == down && obs == *health) return;
  up = u;
  down = d;
  health = std::make_shared<const std::vector<engine::Health>>(std::move(obs));
  bump();
}

void Daemon::watchInterface(const base::Context& ctx) {
  if (State() != ConnState::Connected) return;
  auto b = o.Net->Binding();
  bool moved;
  {
    base::MutexLock l(mu);
    moved = !b || b->Interface != iface;
  }
  if (!moved) return;
  log->Info("network changed, reconnecting", {{"interface", b ? b->Interface : std::string()}});
  (void)Connect(ctx);  // recorded: its problem shows in the status
}

void Daemon::geositeLoop(const base::Context& ctx) {
  for (;;) {
    if (geo->Due()) {
      auto [limited, cancel] = base::WithTimeout(ctx, kGeositeLimit);
      auto [updated, e] = geo->Update(limited);
      cancel();
      if (e) log->Warn("category list", {{"err", e}});
      if (updated) {
        auto info = geo->Info();
        log->Info("category list updated", {{"version", info ? info->Version : std::string()}});
        bool uses;
        {
          base::MutexLock l(mu);
          bump();
          uses = routing::Uses(p.Routing);
        }
        if (uses) reapply();
      }
    }
    if (ctx.Sleep(o.GeositeEvery)) return;
  }
}

base::Error Daemon::Update(std::optional<std::string> selected, std::optional<bool> autoConnect,
                           std::optional<routing::Routing> rt) {
  base::MutexLock opl(op);
  std::optional<routing::Routing> normal;
  if (rt) {
    auto r = routing::CheckAll(*rt);
    if (!r) return problems::invalidRule.with(r.error().Text());
    normal = std::move(*r);
  }
  // Saved before memory takes it: a change the disk cannot hold is refused
  // with the write's error, and the status goes on showing what the disk
  // holds.
  if (auto e = commit([&](persisted& r) {
        if (selected) r.Selected = *selected;
        if (autoConnect) r.AutoConnect = *autoConnect;
        if (normal) r.Routing = *normal;
      }))
    return e;
  if (State() == ConnState::Connected) {
    if (auto e = apply(life)) {
      teardown();
      return fail(e);
    }
  }
  return {};
}

}  // namespace stavel::daemon
