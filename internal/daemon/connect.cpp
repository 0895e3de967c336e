// The connection road: from signed in to connected and back.
#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/daemon/daemon.h"
#include "internal/daemon/host.h"
#include "internal/routing/routing.h"

namespace stavel::daemon {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kCoreName = "core";
constexpr auto kAccountLimit = 40s;
constexpr auto kProbeLimit = 4s;
constexpr size_t kProbesAtOnce = 8;

}  // namespace

base::Error Daemon::Connect(const base::Context& ctx) {
  Scoped c = bound(ctx);
  return connect(c.ctx);
}

base::Error Daemon::connect(const base::Context& ctx, bool revive) {
  base::MutexLock opl(op);
  // A disconnect that ran meanwhile stopped the core on purpose.
  if (revive && State() != ConnState::Connected) return {};
  if (State() == ConnState::Disconnected) setState(ConnState::Connecting);
  if (auto e = prepare(ctx)) {
    if (State() == ConnState::Connecting) {
      // What a resumption kept from a service that died connected goes.
      o.Net->Down(tun);
      setState(ConnState::Disconnected);
    }
    if (!isOffline(e)) {
      // Signed out, no access and the like: trying again would not help.
      base::MutexLock l(mu);
      startFailed = false;
    }
    return fail(e);
  }
  if (auto e = apply(ctx)) {
    if (revive && !ctx.Err()) {
      // Still wanted: no core, the stand-ins refusing, "connected" as it was;
      // the next sample tries again.
      if (auto se = o.Core->Stop()) log->Warn("stop core", {{"err", se}});
      base::MutexLock l(mu);
      config.reset();
    } else {
      teardown();
      base::MutexLock l(mu);
      startFailed = base::As<netError>(e) != nullptr;
    }
    return fail(e);
  }
  clearError();
  {
    base::MutexLock l(mu);
    p.WasConnected = true;
    startFailed = false;
  }
  return persist();
}

std::string Daemon::fastestLocked() {
  const engine::Health* best = nullptr;
  for (const engine::Health& h : *health)
    if (h.Alive && (!best || h.Delay < best->Delay)) best = &h;
  return best ? best->Tag : std::string();
}

base::Error Daemon::prepare(const base::Context& ctx) {
  if (!signedIn()) return auth::ErrSignedOut;
  base::Error e = reload(ctx);
  size_t held;
  {
    base::MutexLock l(mu);
    held = servers->size();
  }
  if (e) {
    // A request cut short by the caller (the service stopping) is no reason
    // to connect with what was saved.
    if (!isOffline(e) || held == 0 || base::Is(e, base::ErrCanceled)) return e;
    log->Warn("stavel-api unreachable, using the saved servers", {{"err", e}});
  }
  base::MutexLock l(mu);
  return servers->empty() ? errNoServers : base::Error();
}

base::Error Daemon::reload(const base::Context& parent) {
  auto [limited, cancel] = base::WithTimeout(parent, kAccountLimit);
  Scoped guard{std::move(limited), std::move(cancel)};
  const base::Context& ctx = guard.ctx;

  auto m = call([&] { return backend.Me(ctx); });
  if (!m) return m.error();
  if (!m->Access.Active) {
    base::MutexLock l(mu);
    me = *m;
    bump();
    return newAccessError(m->Access.Reason);
  }
  auto dev = ensureDevice(ctx, *m);
  if (!dev) return dev.error();
  auto raw = call([&] { return backend.CoreConfigs(ctx, dev->ID); });
  if (!raw) return raw.error();
  auto list = corecfg::ParseServers(*raw);
  if (!list) return list.error();

  {
    base::MutexLock l(mu);
    me = std::move(*m);
    device = std::move(*dev);
    servers = std::make_shared<const std::vector<corecfg::Server>>(std::move(*list));
    p.Servers = std::move(*raw);
    refreshed = base::Time::Now();
  }
  base::Error e = persist();
  base::MutexLock l(mu);
  bump();
  return e;
}

base::Result<api::Device> Daemon::ensureDevice(const base::Context& ctx, const api::Me& answer) {
  std::string stored, install;
  {
    base::MutexLock l(mu);
    stored = p.DeviceID;
    install = p.InstallID;
  }
  if (!stored.empty()) {
    for (const api::Device& d : answer.Devices) {
      if (d.ID != stored) continue;
      if (!d.WithinLimit) return base::Unexpected(errDeviceOverLimit);
      return d;
    }
  }
  std::string name = hostName();
  if (name.empty()) name = "windows";
  auto made = call([&] { return backend.CreateDevice(ctx, name, "windows", install); });
  if (!made) return made;
  {
    base::MutexLock l(mu);
    p.DeviceID = made->ID;
  }
  log->Info("device", {{"id", made->ID}, {"name", made->Name}});
  return made;
}

base::Error Daemon::apply(const base::Context& ctx) {
  auto b = o.Net->Binding();
  if (!b) return newNetError(b.error());

  corecfg::Options opts;
  {
    base::MutexLock l(mu);
    opts.Selected = p.Selected;
    opts.TUN = tun.Name;
    opts.Mark = b->Mark;
    opts.Interface = b->Interface;
    opts.Routes = routing::Resolve(p.Routing, geo->Categories());
    opts.Default = routing::Default(p.Routing);
  }
  bool wantDNS = opts.Default == corecfg::Action::Direct ||
                 std::any_of(opts.Routes.begin(), opts.Routes.end(), [](const corecfg::Route& r) {
                   return r.action == corecfg::Action::Direct && !r.Domains.empty();
                 });
  if (wantDNS) opts.DNS = o.Net->SystemDNS();

  bool listed, running;
  {
    base::MutexLock l(mu);
    listed = selectedListed();
    // A connection whose core died or restarts has the observatory's last
    // results to go by; only a connection from nothing compares.
    running = state == ConnState::Connected && (config.has_value() || !health->empty());
  }
  const bool compare = !listed && !running;
  if (compare) {
    std::string fastest = probeAll(ctx, b->Mark, b->Interface);
    // A comparison cut short by the stop chose nothing.
    if (ctx.Err()) return ctx.Err();
    base::MutexLock l(mu);
    fallback = std::move(fastest);
  }

  base::Result<std::string> cfg;
  bool same;
  size_t count;
  {
    base::MutexLock l(mu);
    // Without a new comparison the last one's choice stands, so that a
    // re-apply with unchanged settings builds the same configuration.
    opts.Fallback = fallback;
    cfg = corecfg::Build(*servers, opts);
    same = cfg && state == ConnState::Connected && config && *config == *cfg;
    if (cfg && !same && !compare) {
      // A new core's balancer knows nothing until its observatory's first
      // round and sends everything to its fallback meanwhile: that is the
      // fastest live server of the last results, so that traffic works at
      // once (going back to automatic from a dead server, say).
      std::string tag = fastestLocked();
      for (size_t i = 0; i < servers->size(); ++i) {
        if (corecfg::Tag(i) != tag || (*servers)[i].Name == fallback) continue;
        fallback = (*servers)[i].Name;
        opts.Fallback = fallback;
        cfg = corecfg::Build(*servers, opts);
      }
    }
    count = servers->size();
  }
  if (!cfg) return cfg.error();
  if (same) return {};

  if (auto e = engine::Check(*cfg)) return base::Errorf("config: %w", e);
  if (ctx.Err()) return ctx.Err();
  // Fail closed: from here to the teardown, what the adapter would carry is
  // refused while it is missing, also across this restart of the core. The
  // system's resolver stays pointed at the adapter for the same reason.
  if (auto e = o.Net->Guard(tun)) return newNetError(e);
  if (auto e = o.Core->Start(*cfg)) return newNetError(base::Errorf("%s: %w", kCoreName, e));
  if (auto e = o.Net->Up(ctx, tun)) {
    if (ctx.Err()) return ctx.Err();
    return newNetError(e);
  }
  {
    base::MutexLock l(mu);
    config = std::move(*cfg);
    iface = b->Interface;
    // The last results stand for the servers until the new core's
    // observatory has its own: the status keeps every server's health.
    if (!compare) measured = *health;
  }
  setState(ConnState::Connected);
  log->Info("connected",
            {{"servers", count}, {"selected", opts.Selected}, {"interface", b->Interface}});
  return {};
}

std::string Daemon::probeAll(const base::Context& parent, int mark, const std::string& ifname) {
  std::shared_ptr<const std::vector<corecfg::Server>> list;
  {
    base::MutexLock l(mu);
    list = servers;
  }
  // The comparison has its own limit; the service's stop cuts it shorter.
  auto [limited, cancel] = base::WithTimeout(parent, kProbeLimit);
  const base::Context& ctx = limited;
  std::vector<engine::Health> res(list->size());
  auto probe = [&](size_t i) {
    engine::Health& h = res[i];
    h.Tag = corecfg::Tag(i);
    corecfg::Options po;
    po.Mark = mark;
    po.Interface = ifname;
    auto pc = corecfg::Probe((*list)[i], po);
    if (!pc) {
      h.Error = pc.error().Text();
      return;
    }
    auto d = o.Probe(ctx, *pc);
    if (!d) {
      h.Error = d.error() ? d.error().Text() : std::string("probe failed");
      return;
    }
    h.Alive = true;
    h.Delay = std::chrono::duration_cast<std::chrono::milliseconds>(*d).count();
  };
  {
    // A few probes at once, each worker taking the next server: a long list
    // costs no thread (and no proxy-core instance) per server.
    std::atomic<size_t> next{0};
    std::vector<std::jthread> workers;
    const size_t n = std::min(list->size(), kProbesAtOnce);
    workers.reserve(n);
    for (size_t w = 0; w < n; ++w) {
      workers.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < res.size();) probe(i);
      });
    }
  }
  cancel();

  int best = -1;
  for (size_t i = 0; i < res.size(); ++i)
    if (res[i].Alive && (best < 0 || res[i].Delay < res[best].Delay)) best = static_cast<int>(i);
  std::string name = best >= 0 ? (*list)[best].Name : std::string();
  int64_t delay = best >= 0 ? res[best].Delay : -1;
  {
    base::MutexLock l(mu);
    measured = res;
    health = std::make_shared<const std::vector<engine::Health>>(std::move(res));
    bump();
  }
  log->Info("probed servers", {{"fastest", name}, {"delay_ms", delay}});
  return name;
}

void Daemon::teardown() {
  o.Net->Down(tun);
  if (auto e = o.Core->Stop()) log->Warn("stop core", {{"err", e}});
  {
    base::MutexLock l(mu);
    config.reset();
  }
  setState(ConnState::Disconnected);
}

base::Error Daemon::Disconnect() {
  base::MutexLock opl(op);
  teardown();
  clearError();
  {
    base::MutexLock l(mu);
    p.WasConnected = false;
    startFailed = false;
  }
  return persist();
}

base::Error Daemon::Refresh(const base::Context& ctx) {
  Scoped c = bound(ctx);
  return refresh(c.ctx);
}

base::Error Daemon::refresh(const base::Context& ctx) {
  base::MutexLock opl(op);
  if (!signedIn()) return fail(auth::ErrSignedOut);
  if (auto e = reload(ctx)) {
    if (base::As<accessError>(e) && State() == ConnState::Connected) teardown();
    return fail(e);
  }
  if (State() == ConnState::Connected) {
    if (auto e = apply(ctx)) {
      teardown();
      return fail(e);
    }
  }
  clearError();
  return {};
}

void Daemon::reapply() {
  base::MutexLock opl(op);
  if (State() != ConnState::Connected) return;
  if (auto e = apply(life)) {
    (void)teardown();  // reported: the re-apply's own failure is the one the user sees
    (void)fail(e);     // recorded: it shows in the status
  }
}

void Daemon::shutdown() {
  base::MutexLock opl(op);
  if (State() == ConnState::Disconnected) return;
  teardown();
  log->Info("stopped; the connection resumes on next start");
}

void Daemon::setState(ConnState s) {
  base::MutexLock l(mu);
  state = s;
  if (s == ConnState::Connected) since = base::Time::Now();
  if (s == ConnState::Disconnected) {
    health = std::make_shared<const std::vector<engine::Health>>();
    measured.clear();
    up = 0;
    down = 0;
  }
  bump();
}

base::Error Daemon::fail(const base::Error& e) {
  auto [code, message] = describe(e);
  {
    base::MutexLock l(mu);
    err = message;
    errCode = code;
    bump();
  }
  log->Warn("problem", {{"code", code}, {"err", e}});
  return ipc::ProblemError(code, message);
}

void Daemon::clearError() {
  base::MutexLock l(mu);
  if (err.empty() && errCode.empty()) return;
  err.clear();
  errCode.clear();
  bump();
}

}  // namespace stavel::daemon
