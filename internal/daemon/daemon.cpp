/*
 * Builds the service object, keeps its state record in memory and on disk, and turns that state
 * into the status that clients poll. New fills in the options, loads the record and wires the
 * updater, the token source and the backend client to the object. Later changes go through
 * persist, which saves what memory already holds, or commit, which writes first and changes memory
 * after. bump counts a change and wakes the clients held in Wait or on an event from Next. The
 * disk lock is taken before mu, and mu is free during a write, so a slow disk does not hold up
 * Status.
 */
#include "internal/daemon/daemon.h"

#include <algorithm>
#include <limits>
#include <map>

#include "core/core.h"
#include "internal/base/file.h"
#include "internal/daemon/host.h"
#include "internal/daemon/wire.h"
#include "internal/routing/routing.h"

namespace stavel::daemon {

static_assert(ipc::kCoreName == core::kName, "the clients show the core's name from the records");

using namespace std::chrono_literals;

namespace {

class sysNet : public Net {
 public:
  explicit sysNet(base::Logger& log) : log_(log) {}
  base::Result<netcfg::Bind> Binding() override { return netcfg::Binding(); }
  base::Error Guard(const netcfg::Config&) override { return netcfg::Guard(); }
  void Down(const netcfg::Config&) override {
    // Down returns nothing, so a failed undo can only be logged and the caller carries on.
    if (auto e = netcfg::Down()) log_.Warn("undo the network setup", {{"err", e}});
  }
  std::vector<std::string> SystemDNS() override { return netcfg::SystemDNS(); }
  base::Error Up(const base::Context& ctx, const netcfg::Config& cfg) override {
    return netcfg::Up(ctx, cfg, log_);
  }

 private:
  // Held by reference: the logger must outlive this object.
  base::Logger& log_;
};

// Sums of the backend's numbers stop at the ends of the range: an account
// answer is outside input and may hold any 64-bit values.
int64_t addSat(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // A sum overflows only when both numbers have the same sign, so the sign of b tells which end
  // was passed: max + 1 gives max, min + -1 gives min.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// The core's errors name servers by their outbound tags: "p<i>" as the
// configuration builder tags them, and "proxy" in the comparison's own
// probe of one server. The status names each by the name the user knows.
std::string nameServers(const std::string& text, const std::vector<corecfg::Server>& servers,
                        size_t self) {
  static constexpr std::string_view kLevel = "outbound \"";
  std::string out;
  size_t at = 0;
  for (size_t p; (p = text.find(kLevel, at)) != std::string::npos;) {
    size_t open = p + kLevel.size();
    size_t close = text.find('"', open);
    // A tag without its closing quote ends the search; the append after the loop then copies the
    // rest unchanged.
    if (close == std::string::npos) break;
    std::string_view tag(text.data() + open, close - open);
    const corecfg::Server* sv = nullptr;
    if (tag == "proxy") {
      sv = self < servers.size() ? &servers[self] : nullptr;
    } else if (tag.size() > 1 && tag.size() < 8 && tag[0] == 'p') {
      // At most six digits follow the "p" here, so i cannot overflow. A character that is no digit
      // spoils i, but digits is then false and i goes unused.
      size_t i = 0;
      bool digits = true;
      for (char c : tag.substr(1)) {
        digits = digits && c >= '0' && c <= '9';
        i = i * 10 + static_cast<size_t>(c - '0');
      }
      // Building the tag again refuses other spellings of a number: "p01" gives i = 1, whose tag
      // is "p1". With servers A and B, outbound "p0" becomes server "A", while outbound "p7" stays
      // as it is.
      if (digits && i < servers.size() && corecfg::Tag(i) == tag) sv = &servers[i];
    }
    out.append(text, at, p - at);
    if (sv)
      out += "server " + base::Quote(sv->Name);
    else
      out.append(text, p, close + 1 - p);
    at = close + 1;
  }
  out.append(text, at);
  return out;
}

}  // namespace

std::shared_ptr<Net> systemNet(base::Logger& log) { return std::make_shared<sysNet>(log); }

std::string ProbeURL() {
  std::string v = base::Getenv(kProbeURLEnv);
  return v.empty() ? std::string(corecfg::kDefaultProbeURL) : v;
}

// An empty list, not a null pointer, so that Status can read it before any servers are known.
Daemon::Daemon() : servers(std::make_shared<const std::vector<corecfg::Server>>()) {}

Daemon::~Daemon() {
  end();
  {
    base::MutexLock l(mu);
    if (login) login->Cancel();
  }
  // Waits with mu released, because a task may need mu to finish. The members must outlive the
  // tasks that use them, so this comes before any of them is destroyed.
  tasks.Wait();
}

// ---- construction ---------------------------------------------------------

base::Result<std::unique_ptr<Daemon>> Daemon::New(Options o) {
  if (o.StateDir.empty()) o.StateDir = StateDir();
  if (!o.Auth) o.Auth = std::make_shared<auth::Client>(auth::Client::Default());
  if (!o.Core) o.Core = InProcessCore();
  if (!o.Log) o.Log = &base::Log();
  if (!o.Net) o.Net = systemNet(*o.Log);
  if (o.RefreshEvery <= std::chrono::steady_clock::duration::zero()) o.RefreshEvery = 3h;
  // Compared with == and not <= as its neighbours are, because a negative value has a meaning here
  // and must survive.
  if (o.WatchInterface == std::chrono::steady_clock::duration::zero()) o.WatchInterface = 5s;
  if (o.SampleEvery <= std::chrono::steady_clock::duration::zero()) o.SampleEvery = 1s;
  if (o.GeositeEvery <= std::chrono::steady_clock::duration::zero()) o.GeositeEvery = 1h;
  if (o.LoginLimit <= std::chrono::steady_clock::duration::zero()) o.LoginLimit = 15min;
  if (o.GeositeSource.empty()) o.GeositeSource = base::Getenv(kGeositeEnv);
  // The observatory and the service's own probes use one endpoint.
  corecfg::SetProbeURL(base::Getenv(kProbeURLEnv));
  if (!o.Probe) {
    o.Probe = [](const base::Context& ctx, std::string_view cfg) {
      return engine::Delay(ctx, cfg, ProbeURL(), 3s);
    };
  }

  std::unique_ptr<Daemon> d(new Daemon());
  // The parameter o is moved from here on; the rest reads the options through opt.
  d->o = std::move(o);
  Options& opt = d->o;
  d->log = opt.Log;

  // The core reads the category file named by the routing rules from here.
  std::string geoDir = base::JoinPath(opt.StateDir, "geo");
  setEnv(core::kAssetEnv, geoDir);
  d->geo = routing::OpenGeosite(geoDir);
  if (!opt.GeositeSource.empty() && opt.GeositeSource != "none") d->geo->Source = opt.GeositeSource;
  if (opt.GeositeHTTP) d->geo->Client = opt.GeositeHTTP;

  d->store = storeIn(opt.StateDir);
  d->save = opt.SaveState;
  // Captures its own copy of the store, so it does not depend on the daemon's address.
  if (!d->save) d->save = [st = d->store](const persisted& p) { return st.save(p); };
  if (int n = d->store.removeTemporaries())
    d->log->Info("removed unfinished state files", {{"count", n}});
  auto loaded = d->loadOrReplace();
  if (!loaded) return base::Unexpected(base::Errorf("state: %w", loaded.error()));

  // The callbacks below keep this raw pointer. It stays valid when the unique_ptr is moved, since
  // the object itself stays where it is.
  Daemon* self = d.get();
  d->upd = update::New(opt.Version, base::JoinPath(opt.StateDir, "updates"), opt.Log, [self] {
    base::MutexLock l(self->mu);
    self->bump();
  });
  if (d->upd) d->upd->Clean();

  std::optional<auth::Tokens> tokens;
  {
    // Nothing else runs yet; the lock is taken for the rule's sake.
    base::MutexLock l(d->mu);
    d->p = std::move(*loaded);
    if (!d->p.Servers.empty()) {
      // A saved list that does not parse is no failure: the empty list from the constructor stays
      // until servers are loaded again.
      if (auto list = corecfg::ParseServers(d->p.Servers))
        d->servers = std::make_shared<const std::vector<corecfg::Server>>(std::move(*list));
    }
    tokens = d->p.session();
    // Set directly and not through saveSession, so nothing is written or bumped and the counter
    // still stands at 0.
    d->session = tokens.has_value();
    d->email = tokens ? tokens->Email : std::string();
  }

  d->idc = opt.Auth;
  // The callback ends in saveSession, which takes disk and mu, so a call that may change the
  // session must be made with neither held.
  d->src = auth::NewSource(
      *opt.Auth, [self](const std::optional<auth::Tokens>& t) { self->saveSession(t); },
      std::move(tokens));

  d->backend.Base = opt.APIBase;
  d->backend.Token = [src = d->src](const base::Context& ctx) { return src->Token(ctx); };
  d->backend.HTTP = opt.BackendHTTP;
  d->backend.UserAgent = base::Sprintf("OrvaneStavel/%s (%s)", opt.Version, "windows");

  // A disk that takes nothing now (full, read-only) does not stop the
  // service: it runs from memory and the Run loop saves once it can.
  if (auto e = d->persist())
    d->log->Error("state file not saved, running from memory", {{"err", e}});
  return d;
}

base::Result<persisted> Daemon::loadOrReplace() {
  auto loaded = store.load();
  // Only ErrBadState leads to a replacement; any other load error goes back to New, which fails
  // with it.
  if (loaded || !base::Is(loaded.error(), ErrBadState)) return loaded;
  // An unreadable file must not keep the service down (under a service
  // manager it would restart for ever): it is kept aside for a person to
  // look at, and the service starts signed out.
  auto moved = store.moveAside();
  if (moved) {
    log->Error("state file unusable, moved aside; starting signed out",
               {{"err", loaded.error()}, {"moved", *moved}});
  } else {
    log->Error("state file unusable, starting signed out",
               {{"err", loaded.error()}, {"aside", moved.error()}});
    base::MutexLock l(disk);
    // The bad file still has its name, so the next write must move it away first or it would
    // overwrite it.
    aside = true;
  }
  return store.fresh();
}

// ---- change counter, state file, session ------------------------------------

void Daemon::bump() {
  ++version;
  changed.Fire();
  // Waiters hold copies of the event just fired. Without a new one, later waits would get a fired
  // event and return at once.
  changed = base::Event();
}

base::Error Daemon::writeLocked(const persisted& rec) {
  if (aside) {
    auto moved = store.moveAside();
    // Gives up before saving, so the old file is not overwritten while it cannot be moved.
    if (!moved) return moved.error();
    log->Info("state file moved aside", {{"moved", *moved}});
    aside = false;
  }
  return save(rec);
}

base::Error Daemon::persist() {
  base::MutexLock dl(disk);
  persisted rec;
  {
    base::MutexLock l(mu);
    rec = p;
  }
  base::Error e = writeLocked(rec);
  if (e) {
    // exchange returns the earlier value, so a run of failures warns once: three failed writes and
    // then a good one log one warning and one "saved".
    if (!dirty.exchange(true)) log->Warn("state file not saved, trying again", {{"err", e}});
  } else if (dirty.exchange(false)) {
    log->Info("state file saved");
  }
  return e;
}

// edit runs twice, on the copy and then on p, so it must give the same result each time and must
// not take mu. Applying it to p again, and not assigning rec, keeps changes that others made to p
// during the write.
base::Error Daemon::commit(const std::function<void(persisted&)>& edit) {
  base::MutexLock dl(disk);
  persisted rec;
  {
    base::MutexLock l(mu);
    rec = p;
  }
  edit(rec);
  if (base::Error e = writeLocked(rec)) return e;
  // The disk now holds all of memory as well.
  if (dirty.exchange(false)) log->Info("state file saved");
  base::MutexLock l(mu);
  edit(p);
  bump();
  return {};
}

void Daemon::saveSession(const std::optional<auth::Tokens>& t) {
  {
    base::MutexLock l(mu);
    session = t.has_value();
    email = t ? t->Email : std::string();
    if (auto e = p.setSession(t)) {
      log->Error("seal session", {{"err", e}});
      return;
    }
  }
  // The new session is already in memory, so a failed write is only logged; persist has set dirty
  // for a later try.
  if (auto e = persist()) log->Error("save state", {{"err", e}});
  // A client woken by the change finds it in the file as well.
  base::MutexLock l(mu);
  bump();
}

std::string_view Text(ConnState s) {
  switch (s) {
    case ConnState::Connecting:
      return "connecting";
    case ConnState::Connected:
      return "connected";
    case ConnState::Disconnected:
      break;
  }
  return "disconnected";
}

ConnState Daemon::State() {
  base::MutexLock l(mu);
  return state;
}

bool Daemon::selectedListed() {
  const std::string& selected = p.Selected;
  // An empty selection means automatic choice; a name that the list no longer holds is treated the
  // same way.
  return !selected.empty() &&
         std::any_of(servers->begin(), servers->end(),
                     [&selected](const corecfg::Server& s) { return s.Name == selected; });
}

// Asks the token source, which may be busy renewing a token, so do not call this with mu held;
// Status reads the session field instead.
bool Daemon::signedIn() { return src->Session().has_value(); }

// ---- status ---------------------------------------------------------------

ipc::Status Daemon::Status() {
  base::MutexLock l(mu);
  ipc::Status s;
  s.Version = version;
  s.DaemonVersion = o.Version;
  s.CoreVersion = engine::Version();
  s.Selected = p.Selected;
  s.AutoConnect = p.AutoConnect;
  s.State = std::string(Text(state));
  s.Error = err;
  s.ErrorCode = errCode;
  s.Refreshed = refreshed;
  s.Routing = toWire(p.Routing);
  s.Routing.Default = s.Routing.Otherwise();
  if (auto info = geo->Info()) s.Geosite = toWire(*info);
  if (upd) s.Update = upd->Status();

  s.SignedIn = session;
  s.Email = email;
  if (login) s.Login = login->URL;

  if (me) {
    const api::Access& a = me->Access;
    ipc::Access acc;
    acc.Active = a.Active;
    acc.Reason = a.Reason;
    acc.ExpiresAt = a.ExpiresAt;
    acc.TrafficUsed = addSat(a.Traffic.Up, a.Traffic.Down);
    acc.TrafficLimit = a.Traffic.Limit.value_or(0);
    acc.DeviceLimit = a.DeviceLimit.value_or(0);
    acc.ResetsAt = a.Traffic.ResetsAt;
    acc.Devices = static_cast<int64_t>(me->Devices.size());
    // The last live grant with a name wins: live "A", live "B" and ended "C" show "B".
    for (const api::Grant& g : me->Grants)
      if (g.Live && !g.TierName.empty()) acc.Plan = g.TierName;
    s.Access = acc;
  }
  if (device) s.Device = ipc::Device{device->ID, device->Name, device->WithinLimit};

  std::map<std::string, const engine::Health*> byTag;
  // The pointers lead into *health and are good only while mu is held. For a repeated tag the
  // first result stays.
  for (const engine::Health& h : *health) byTag.emplace(h.Tag, &h);
  const bool connected = state == ConnState::Connected;
  const corecfg::Server* fastest = nullptr;
  int64_t best = 0;
  s.Servers.reserve(servers->size());
  for (size_t i = 0; i < servers->size(); ++i) {
    ipc::Server e;
    e.Name = (*servers)[i].Name;
    // Results are matched by position in the list, not by name, so health must belong to the same
    // order of servers.
    if (auto it = byTag.find(corecfg::Tag(i)); it != byTag.end()) {
      e.Alive = it->second->Alive;
      e.Delay = it->second->Delay;
      e.Error = nameServers(it->second->Error, *servers, i);
      // The strict < lets the earlier server win a tie: delays 50, 20 and 20 pick the second.
      if (connected && it->second->Alive && (!fastest || it->second->Delay < best)) {
        fastest = &(*servers)[i];
        best = it->second->Delay;
      }
    }
    s.Servers.push_back(std::move(e));
  }
  if (connected) {
    s.ConnectedAt = since;
    s.Up = up;
    s.Down = down;
    // A listed selection is shown even when its last probe failed. Otherwise the fastest live
    // server counts, and with none alive the first of the list.
    if (selectedListed())
      s.Active = p.Selected;
    else if (fastest)
      s.Active = fastest->Name;
    else if (!servers->empty())
      s.Active = servers->front().Name;
  }
  return s;
}

ipc::Status Daemon::Wait(const base::Context& ctx, uint64_t after,
                         std::chrono::steady_clock::duration longest) {
  uint64_t v;
  base::Event ev;
  {
    base::MutexLock l(mu);
    // The counter and the event are copied under one lock, so a change right after it fires this
    // very event and no wake-up is lost.
    v = version;
    ev = changed;
  }
  // With the counter at 5, after = 4 answers at once, while 5 or 105 waits.
  if (after >= v) (void)ctx.WaitEvent(ev, longest);  // expected: a time-out answers as it stands
  return Status();
}

std::optional<base::Event> Daemon::Next(uint64_t after) {
  base::MutexLock l(mu);
  if (after < version) return std::nullopt;
  return changed;
}

// ---- tasks ----------------------------------------------------------------

void Daemon::spawn(std::function<void()> fn) {
  // When the task cannot be started, fn never runs and the caller is not told.
  if (auto e = tasks.Go(std::move(fn))) log->Error("task", {{"err", e}});
}

}  // namespace stavel::daemon
