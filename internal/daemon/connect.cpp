// The connection road: from signed in to connected and back.
#include <algorithm>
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

}  // namespace

base::Error Daemon::Connect(const base::Context& ctx) {
  scoped c = bound(ctx);
  return connect(c.ctx);
}

base::Error Daemon::connect(const base::Context& ctx) {
  std::lock_guard opl(op);
  if (State() == "disconnected") setState("connecting");
  if (auto e = prepare(ctx)) {
    if (State() == "connecting") setState("disconnected");
    return fail(e);
  }
  if (auto e = apply(ctx)) {
    teardown();
    return fail(e);
  }
  clearError();
  std::lock_guard l(mu);
  p.WasConnected = true;
  return persistLocked();
}

base::Error Daemon::prepare(const base::Context& ctx) {
  if (!signedIn()) return auth::ErrSignedOut;
  base::Error e = reload(ctx);
  size_t held;
  {
    std::lock_guard l(mu);
    held = servers->size();
  }
  if (e) {
    // A request cut short by the caller (the service stopping) is no reason
    // to connect with what was saved.
    if (!isOffline(e) || held == 0 || base::Is(e, base::ErrCanceled)) return e;
    log->Warn("stavel-api unreachable, using the saved servers", {{"err", e}});
  }
  std::lock_guard l(mu);
  return servers->empty() ? errNoServers : base::Error();
}

base::Error Daemon::reload(const base::Context& parent) {
  auto [limited, cancel] = base::WithTimeout(parent, kAccountLimit);
  scoped guard{std::move(limited), std::move(cancel)};
  const base::Context& ctx = guard.ctx;

  auto m = call([&] { return backend.Me(ctx); });
  if (!m) return m.error();
  if (!m->Access.Active) {
    std::lock_guard l(mu);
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

  std::lock_guard l(mu);
  me = std::move(*m);
  device = std::move(*dev);
  servers = std::make_shared<const std::vector<corecfg::Server>>(std::move(*list));
  p.Servers = std::move(*raw);
  refreshed = base::Time::Now();
  bump();
  return persistLocked();
}

base::Result<api::Device> Daemon::ensureDevice(const base::Context& ctx, const api::Me& answer) {
  std::string stored, install;
  {
    std::lock_guard l(mu);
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
    std::lock_guard l(mu);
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
    std::lock_guard l(mu);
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
    std::lock_guard l(mu);
    listed = !p.Selected.empty() &&
             std::any_of(servers->begin(), servers->end(),
                         [&](const corecfg::Server& s) { return s.Name == p.Selected; });
    running = state == "connected" && config.has_value();
  }
  const bool compare = !listed && !running;
  if (compare) {
    std::string fastest = probeAll(ctx, b->Mark, b->Interface);
    // A comparison cut short by the stop chose nothing.
    if (ctx.Err()) return ctx.Err();
    std::lock_guard l(mu);
    fallback = std::move(fastest);
  }

  base::Result<std::string> cfg;
  bool same;
  size_t count;
  {
    std::lock_guard l(mu);
    // Without a new comparison the last one's choice stands, so that a
    // re-apply with unchanged settings builds the same configuration.
    opts.Fallback = fallback;
    cfg = corecfg::Build(*servers, opts);
    same = cfg && state == "connected" && config && *config == *cfg;
    count = servers->size();
  }
  if (!cfg) return cfg.error();
  if (same) return {};

  if (auto e = engine::Check(*cfg)) return base::Errorf("config: %w", e);
  if (ctx.Err()) return ctx.Err();
  o.Net->Down(tun);
  if (auto e = o.Core->Start(*cfg)) return newNetError(base::Errorf("%s: %w", kCoreName, e));
  if (auto e = o.Net->Up(ctx, tun)) {
    if (ctx.Err()) return ctx.Err();
    return newNetError(e);
  }
  {
    std::lock_guard l(mu);
    config = std::move(*cfg);
    iface = b->Interface;
    // A core started without a comparison has only its observatory to go by.
    if (!compare) measured.clear();
  }
  setState("connected");
  log->Info("connected",
            {{"servers", count}, {"selected", opts.Selected}, {"interface", b->Interface}});
  return {};
}

std::string Daemon::probeAll(const base::Context& parent, int mark, const std::string& ifname) {
  std::shared_ptr<const std::vector<corecfg::Server>> list;
  {
    std::lock_guard l(mu);
    list = servers;
  }
  // The comparison has its own limit; the service's stop cuts it shorter.
  auto [ctx, cancel] = base::WithTimeout(parent, kProbeLimit);
  std::vector<engine::Health> res(list->size());
  {
    std::vector<std::jthread> probes;
    probes.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
      probes.emplace_back([&, i, ctx = ctx] {
        engine::Health& h = res[i];
        h.Tag = corecfg::Tag(i);
        corecfg::Options po;
        po.Mark = mark;
        po.Interface = ifname;
        auto pc = corecfg::Probe((*list)[i], po);
        if (!pc) {
          h.Error = pc.error().text();
          return;
        }
        auto d = o.Probe(ctx, *pc);
        if (!d) {
          h.Error = d.error() ? d.error().text() : std::string("probe failed");
          return;
        }
        h.Alive = true;
        h.Delay = std::chrono::duration_cast<std::chrono::milliseconds>(*d).count();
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
    std::lock_guard l(mu);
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
    std::lock_guard l(mu);
    config.reset();
  }
  setState("disconnected");
}

base::Error Daemon::Disconnect() {
  std::lock_guard opl(op);
  teardown();
  clearError();
  std::lock_guard l(mu);
  p.WasConnected = false;
  return persistLocked();
}

base::Error Daemon::Refresh(const base::Context& ctx) {
  scoped c = bound(ctx);
  return refresh(c.ctx);
}

base::Error Daemon::refresh(const base::Context& ctx) {
  std::lock_guard opl(op);
  if (!signedIn()) return fail(auth::ErrSignedOut);
  if (auto e = reload(ctx)) {
    if (base::As<accessError>(e) && State() == "connected") teardown();
    return fail(e);
  }
  if (State() == "connected") {
    if (auto e = apply(ctx)) {
      teardown();
      return fail(e);
    }
  }
  clearError();
  return {};
}

void Daemon::reapply() {
  std::lock_guard opl(op);
  if (State() != "connected") return;
  if (auto e = apply(life)) {
    teardown();
    fail(e);
  }
}

void Daemon::shutdown() {
  std::lock_guard opl(op);
  if (State() == "disconnected") return;
  teardown();
  log->Info("stopped; the connection resumes on next start");
}

void Daemon::setState(const std::string& s) {
  std::lock_guard l(mu);
  state = s;
  if (s == "connected") since = base::Time::Now();
  if (s == "disconnected") {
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
    std::lock_guard l(mu);
    err = message;
    errCode = code;
    bump();
  }
  log->Warn("problem", {{"code", code}, {"err", e}});
  return ipc::ProblemError(code, message);
}

void Daemon::clearError() {
  std::lock_guard l(mu);
  if (err.empty() && errCode.empty()) return;
  err.clear();
  errCode.clear();
  bump();
}

}  // namespace stavel::daemon
