// The service core object: it owns all state of the connection service (the
// state file, the session, the account, the servers, the running proxy core,
// the connection state, the samples, the last problem and the change counter
// that clients long-poll on) and runs the connection road and the loops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/api/api.h"
#include "internal/auth/auth.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/event.h"
#include "internal/base/log.h"
#include "internal/base/tasks.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"
#include "internal/corecfg/corecfg.h"
#include "internal/daemon/errors.h"
#include "internal/daemon/store.h"
#include "internal/engine/engine.h"
#include "internal/ipc/ipc.h"
#include "internal/netcfg/netcfg.h"
#include "internal/routing/geosite.h"
#include "internal/update/update.h"

namespace stavel::daemon {

// The error of an operation's result, whatever its shape.
inline base::Error resultError(const base::Error& e) { return e; }
template <typename T>
base::Error resultError(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}
inline base::Error signedOut(const base::Error&) { return auth::ErrSignedOut; }
template <typename T>
std::unexpected<base::Error> signedOut(const base::Result<T>&) {
  return base::Unexpected(auth::ErrSignedOut);
}

// The connection state. Its text ("disconnected", "connecting",
// "connected") is written only into the status record.
enum class ConnState { Disconnected, Connecting, Connected };
std::string_view Text(ConnState s);

// The proxy-core host as the service uses it.
class Core {
 public:
  virtual ~Core() = default;
  // The observatory's results, one per outbound.
  virtual std::vector<engine::Health> Observation() = 0;
  // (Re)starts the proxy core with this configuration.
  virtual base::Error Start(std::string_view config) = 0;
  virtual base::Error Stop() = 0;
  // The sum of these traffic counters.
  virtual int64_t Sum(const std::vector<std::string>& names) = 0;
  // Whether the proxy core still runs. The child-process host can tell; a
  // host that cannot (the in-process one) says it does.
  virtual bool Alive() { return true; }
};

// The network side of the service.
class Net {
 public:
  virtual ~Net() = default;
  // Where the proxy core's own connections are bound.
  virtual base::Result<netcfg::Bind> Binding() = 0;
  // Sets the refusing stand-ins of the adapter's routes that keep traffic
  // from going around the tunnel while the core restarts or is dead; kept
  // until Down.
  virtual base::Error Guard(const netcfg::Config& cfg) = 0;
  // Undoes what Up and Guard set.
  virtual void Down(const netcfg::Config& cfg) = 0;
  // The DNS servers of the physical interface.
  virtual std::vector<std::string> SystemDNS() = 0;
  // Gives the adapter its addresses, routes, metric and DNS server; ctx cuts
  // the wait for the adapter short.
  virtual base::Error Up(const base::Context& ctx, const netcfg::Config& cfg) = 0;
};

// The service's own network side: the TUN setup of netcfg, which says what
// it has to say in log, where also goes what fails to be undone.
std::shared_ptr<Net> systemNet(base::Logger& log);

// The proxy-core hosts of the engine package behind the Core seam: the child
// process of the service's own executable, and the in-process host.
std::shared_ptr<Core> ChildCore(std::string exe);
std::shared_ptr<Core> InProcessCore();

// One delay probe: the time an HTTPS request through this configuration took.
using ProbeFunc = std::function<base::Result<std::chrono::nanoseconds>(const base::Context&,
                                                                       std::string_view config)>;

// The environment variables that replace the connectivity-check endpoint and
// the category list's source when they are set and not empty.
inline constexpr const char* kProbeURLEnv = "ORVANE_STAVEL_PROBE_URL";
inline constexpr const char* kGeositeEnv = "ORVANE_STAVEL_GEOSITE";
// The connectivity-check endpoint of the service's probes and of the core's
// observatory: ORVANE_STAVEL_PROBE_URL, else the built-in one.
std::string ProbeURL();

struct Options {
  // The service's version with its leading "v".
  std::string Version;
  // Empty: the state folder of the platform (ORVANE_STAVEL_STATE).
  std::string StateDir;
  // Empty: the identity client with the built-in issuer.
  std::shared_ptr<auth::Client> Auth;
  // Empty: the backend client's own default address.
  std::string APIBase;
  // Empty: the in-process proxy-core host.
  std::shared_ptr<daemon::Core> Core;
  // Empty: systemNet.
  std::shared_ptr<daemon::Net> Net;
  // Null: the process's logger.
  base::Logger* Log = nullptr;
  // Zero: 3 hours; must be positive.
  std::chrono::steady_clock::duration RefreshEvery{0};
  // Zero: 5 seconds; negative switches the interface watch off.
  std::chrono::steady_clock::duration WatchInterface{0};
  // Empty: the proxy core's delay measurement against ProbeURL, 3 s each.
  ProbeFunc Probe;
  // Empty: ORVANE_STAVEL_GEOSITE, else the category list's own source;
  // "none" switches the category-list task off.
  std::string GeositeSource;

  // Test seams; zero values mean the service's own.
  // The backend client's HTTP exchange.
  api::HTTPFunc BackendHTTP;
  // The category list's HTTP exchange.
  std::function<base::Result<base::http::Response>(const base::Context&,
                                                   const base::http::Request&)>
      GeositeHTTP;
  // Zero: 1 second between samples.
  std::chrono::steady_clock::duration SampleEvery{0};
  // Zero: 1 hour between category-list checks.
  std::chrono::steady_clock::duration GeositeEvery{0};
  // Zero: 15 minutes for a browser sign-in.
  std::chrono::steady_clock::duration LoginLimit{0};
  // Empty: the state file's own write (store::save).
  std::function<base::Error(const persisted&)> SaveState;
};

class Daemon {
 public:
  // Makes the service's one core object: loads the state file, opens the
  // category list, makes the updater, the token source and the backend
  // client, and writes the state file back (a first start stores the new
  // install id). Fails with "state: ..." when the state file is unusable.
  static base::Result<std::unique_ptr<Daemon>> New(Options o);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // ---- status -------------------------------------------------------------
  // The whole state, built from memory.
  ipc::Status Status();
  // The status once the counter has moved past after: at once when after is
  // below the counter, else at the next change, after longest, or when ctx
  // ends, whichever comes first.
  ipc::Status Wait(const base::Context& ctx, uint64_t after,
                   std::chrono::steady_clock::duration longest);
  // The event the next change fires while the counter is not past after;
  // nothing once it is. What a long poll waits on without a thread.
  std::optional<base::Event> Next(uint64_t after) EXCLUDES(mu);
  ConnState State() EXCLUDES(mu);

  // ---- the connection road ------------------------------------------------
  // Errors of a recorded failure are ipc::Problem values; a failed state file
  // write is returned as it is. These and the account operations end when
  // ctx does or when the service stops (the end of Run, or the object's
  // destruction), whichever comes first.
  base::Error Connect(const base::Context& ctx);
  base::Error Disconnect();
  base::Error Refresh(const base::Context& ctx);

  // ---- account and updates ------------------------------------------------
  // Starts a browser sign-in (replacing a pending one) and returns its address.
  base::Result<std::string> BeginLogin(const base::Context& ctx);
  // Completes the pending sign-in from the address the browser ended on.
  base::Error PasteLogin(const base::Context& ctx, std::string_view address);
  void CancelLogin();
  // Disconnects and signs out; forget also removes this device at the backend.
  base::Error Logout(const base::Context& ctx, bool forget);
  base::Error CheckUpdate(const base::Context& ctx);
  base::Error InstallUpdate();

  // ---- loops and settings -------------------------------------------------
  // Undoes what a service that died connected left changed (Net's Down),
  // runs until ctx ends, then stops the service: ends every operation under
  // way and shuts the connection down (the state file keeps recording that
  // it was up).
  void Run(const base::Context& ctx);
  // The settings change; routing is validated before anything changes.
  base::Error Update(std::optional<std::string> selected, std::optional<bool> autoConnect,
                     std::optional<routing::Routing> routing);

 private:
  friend struct TestPeer;
  Daemon();

  // Object and status.
  void bump() REQUIRES(mu);
  // Writes the record as it stands. The change it holds is already in
  // memory: when the write fails, the Run loop writes again every sample
  // until one succeeds (a full or read-only disk), and the service goes on
  // from memory meanwhile.
  base::Error persist() EXCLUDES(mu, disk);
  // A change the user asked for: the record with edit applied is written
  // first, and only once the disk holds it does memory take the change (and
  // bump). A failed write changes nothing and is returned: nothing claims a
  // state the disk does not hold.
  base::Error commit(const std::function<void(persisted&)>& edit) EXCLUDES(mu, disk);
  // One write of rec; moves an unusable file out of the way first.
  base::Error writeLocked(const persisted& rec) REQUIRES(disk);
  // Brings in the record the store holds, or a fresh one in place of an
  // unusable file (moved aside and logged).
  base::Result<persisted> loadOrReplace();
  void saveSession(const std::optional<auth::Tokens>& t) EXCLUDES(mu);

  // A context that ends with the scope it is held in.
  struct Scoped {
    base::Context ctx;
    base::CancelFunc cancel;
    Scoped(base::Context c, base::CancelFunc f) : ctx(std::move(c)), cancel(std::move(f)) {}
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;
    ~Scoped() { cancel(); }
  };
  // ctx, ended by the service's stop as well.
  Scoped bound(const base::Context& ctx) {
    auto [c, cancel] = base::Merge(ctx, life);
    return Scoped{std::move(c), std::move(cancel)};
  }
  // revive: the reconnect after the core died, for a connection that stays
  // wanted: it does nothing once a disconnect came first, and a failure
  // keeps the state "connected" (with the core stopped and the stand-ins in
  // place) for the next sample to try again.
  base::Error connect(const base::Context& ctx, bool revive = false);
  base::Error refresh(const base::Context& ctx);
  // Starts a reconnect task unless one is on its way already.
  void respawn(const base::Context& ctx, bool revive);
  // The tag of the fastest live server of the last results, empty when none.
  std::string fastestLocked() REQUIRES(mu);

  // The road; all of these expect op held.
  base::Error prepare(const base::Context& ctx);
  base::Error reload(const base::Context& ctx);
  base::Result<api::Device> ensureDevice(const base::Context& ctx, const api::Me& me);
  template <typename F>
  auto call(F&& f) -> decltype(f());
  base::Error apply(const base::Context& ctx);
  std::string probeAll(const base::Context& ctx, int mark, const std::string& iface);
  void teardown();
  void reapply();
  void shutdown();
  void setState(ConnState s);
  base::Error fail(const base::Error& e);
  void clearError();
  bool signedIn();
  // The selected server is one of the servers.
  bool selectedListed() REQUIRES(mu);

  // Account.
  void awaitLogin(const base::Context& ctx, std::shared_ptr<auth::Login> l);

  // Loops.
  void sample(const base::Context& ctx);
  void watchInterface(const base::Context& ctx);
  void geositeLoop(const base::Context& ctx);

  // Runs fn as a task that ends before the object does; one that cannot be
  // started is logged.
  void spawn(std::function<void()> fn);

  Options o;
  // The service's tasks; its context is the service's lifetime, ended by
  // the end of Run and by the destructor.
  base::TaskGroup tasks;
  const base::Context& life = tasks.ctx();
  void end() { tasks.Cancel(); }
  daemon::store store;
  std::function<base::Error(const persisted&)> save;
  std::unique_ptr<routing::Geosite> geo;
  std::unique_ptr<update::Updater> upd;
  base::Logger* log = nullptr;
  std::shared_ptr<auth::Source> src;
  std::shared_ptr<auth::Client> idc;  // the identity client: sign-in and revocation
  api::Client backend;
  netcfg::Config tun{"Orvane Stavel", "172.19.0.2"};

  // The operation lock: connect, disconnect, refresh, settings, ...
  base::Mutex op ACQUIRED_BEFORE(disk, mu);
  // The disk lock: one write of the state file at a time, from the copy of
  // the record to the end of the write, so that writes land in the order
  // the copies were taken. Never held by the status.
  base::Mutex disk ACQUIRED_BEFORE(mu);
  // An unusable state file that could not be moved aside yet; the next
  // write tries again before it replaces the file.
  bool aside GUARDED_BY(disk) = false;
  // The last write failed: memory holds what the disk does not.
  std::atomic<bool> dirty{false};
  // The state lock: every field below.
  base::Mutex mu;

  persisted p GUARDED_BY(mu);
  std::shared_ptr<auth::Login> login GUARDED_BY(mu);
  // What the status shows of the session, kept by saveSession: the token
  // source holds its own lock across a token refresh, which the status must
  // never wait for.
  bool session GUARDED_BY(mu) = false;
  std::string email GUARDED_BY(mu);
  std::optional<api::Me> me GUARDED_BY(mu);
  std::optional<api::Device> device GUARDED_BY(mu);
  // Replaced whole, never changed in place.
  std::shared_ptr<const std::vector<corecfg::Server>> servers GUARDED_BY(mu);
  std::optional<std::string> config GUARDED_BY(mu);
  std::string iface GUARDED_BY(mu);
  // The fastest server of the last comparison, the balancer's fallback for
  // as long as no new comparison runs.
  std::string fallback GUARDED_BY(mu);
  ConnState state GUARDED_BY(mu) = ConnState::Disconnected;
  base::Time since GUARDED_BY(mu);
  std::string err GUARDED_BY(mu);
  std::string errCode GUARDED_BY(mu);
  base::Time refreshed GUARDED_BY(mu);
  std::shared_ptr<const std::vector<engine::Health>> health GUARDED_BY(mu) =
      std::make_shared<const std::vector<engine::Health>>();
  // What the last comparison measured of the servers the core's observatory
  // has no result for yet; shown in their place until it has one.
  std::vector<engine::Health> measured GUARDED_BY(mu);
  // The last connect failed to start the core or to set up the network:
  // while auto-connect is set (or the connection was up), the sampler tries
  // again once a second, as for a core that died.
  bool startFailed GUARDED_BY(mu) = false;
  int64_t up GUARDED_BY(mu) = 0;
  int64_t down GUARDED_BY(mu) = 0;
  uint64_t version GUARDED_BY(mu) = 0;
  base::Event changed GUARDED_BY(mu);
  // A reconnect task of respawn is waiting or running.
  std::atomic<bool> reconnecting{false};
};

// Runs a backend operation; on a refused token, renews it once and tries
// again; a second refusal means the session no longer works.
template <typename F>
auto Daemon::call(F&& f) -> decltype(f()) {
  auto r = f();
  if (!base::Is(resultError(r), api::ErrUnauthorized)) return r;
  src->Invalidate();
  r = f();
  if (base::Is(resultError(r), api::ErrUnauthorized)) return decltype(f())(signedOut(r));
  return r;
}

}  // namespace stavel::daemon
