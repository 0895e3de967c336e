#include "internal/daemon/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/file.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/daemon/host.h"
#ifdef _WIN32
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include "internal/base/wide.h"
#endif
#include "tests/httptest/httptest.h"
#ifndef _WIN32
// The sandbox runner starts python3 through POSIX calls: Linux only.
#include "tests/httptest/sandbox.h"
#endif

namespace stavel::daemon {

// Reaches the object's inner steps and fields for the tests.
struct TestPeer {
  static uint64_t version(Daemon& d) {
    std::lock_guard l(d.mu);
    return d.version;
  }
  static std::string probeAll(Daemon& d, int mark, const std::string& iface) {
    return d.probeAll(base::Context(), mark, iface);
  }
  static std::optional<std::string> config(Daemon& d) {
    std::lock_guard l(d.mu);
    return d.config;
  }
  static persisted record(Daemon& d) {
    std::lock_guard l(d.mu);
    return d.p;
  }
  static base::Error persist(Daemon& d) { return d.persist(); }
  // Waits for the operation that holds the operation lock.
  static void idle(Daemon& d) { std::lock_guard l(d.op); }
  static void sample(Daemon& d) { d.sample(base::Context()); }
  static void reapply(Daemon& d) { d.reapply(); }
};

namespace {

using namespace std::chrono_literals;
using base::Context;
using testing::HasSubstr;
using testing::StartsWith;

// ---- fakes of the seams -----------------------------------------------------

class fakeCore : public Core {
 public:
  std::vector<engine::Health> Observation() override {
    std::lock_guard l(mu);
    return obs;
  }
  base::Error Start(std::string_view config) override {
    std::function<void()> hook;
    {
      std::lock_guard l(mu);
      starts.emplace_back(config);
      hook = onStart;
    }
    if (hook) hook();
    std::lock_guard l(mu);
    if (startErr) return startErr;
    alive = true;
    return {};
  }
  base::Error Stop() override {
    std::function<void()> hook;
    {
      std::lock_guard l(mu);
      ++stops;
      alive = false;
      hook = onStop;
    }
    if (hook) hook();  // after the core is down, as a real stop is
    return {};
  }
  int64_t Sum(const std::vector<std::string>& names) override {
    std::lock_guard l(mu);
    if (names.empty()) return 0;
    return names[0].find("uplink") != std::string::npos ? upSum : downSum;
  }
  bool Alive() override {
    std::lock_guard l(mu);
    return alive;
  }

  size_t startCount() {
    std::lock_guard l(mu);
    return starts.size();
  }
  std::string lastConfig() {
    std::lock_guard l(mu);
    return starts.empty() ? std::string() : starts.back();
  }
  int stopCount() {
    std::lock_guard l(mu);
    return stops;
  }
  void die() {
    std::lock_guard l(mu);
    alive = false;
  }

  std::mutex mu;
  std::vector<std::string> starts;
  int stops = 0;
  bool alive = false;
  base::Error startErr;
  int64_t upSum = 0, downSum = 0;
  std::vector<engine::Health> obs;
  // Run in Start before its outcome, and in Stop once the core is down,
  // without the fake's lock.
  std::function<void()> onStart, onStop;
};

class fakeNet : public Net {
 public:
  base::Result<netcfg::Bind> Binding() override {
    std::lock_guard l(mu);
    if (bindErr) return base::Unexpected(bindErr);
    return netcfg::Bind{0, ifname};
  }
  base::Error Guard(const netcfg::Config&) override {
    std::lock_guard l(mu);
    ++guards;
    if (!guardErr) guarded = true;
    return guardErr;
  }
  void Down(const netcfg::Config&) override {
    std::lock_guard l(mu);
    ++downs;
    guarded = false;
  }
  std::vector<std::string> SystemDNS() override { return {"192.0.2.53"}; }
  base::Error Up(const base::Context&, const netcfg::Config& cfg) override {
    std::lock_guard l(mu);
    ++ups;
    upName = cfg.Name;
    return upErr;
  }
  void setInterface(std::string n) {
    std::lock_guard l(mu);
    ifname = std::move(n);
  }

  std::mutex mu;
  std::string ifname = "eth0";
  base::Error bindErr, upErr, guardErr;
  int ups = 0, downs = 0, guards = 0;
  bool guarded = false;  // between a successful Guard and the next Down
  std::string upName;
};

// Polls f until it holds or the limit passes.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// ---- in-process stand-ins of the backend and the identity server -----------

base::http::Response reply(long status, std::string body) {
  base::http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

base::Error transportError(const base::http::Request& req) {
  base::http::RequestError re{"Get", req.url, "connection refused", false};
  return base::Error::WithPayload("Get \"" + req.url + "\": connection refused", re);
}

std::string serverList(const std::vector<std::string>& names) {
  base::Json list = base::Json::array();
  for (size_t i = 0; i < names.size(); ++i) {
    base::Json ob = {
        {"tag", "proxy"},
        {"protocol", "socks"},
        {"settings",
         {{"servers", base::Json::array(
                          {{{"address", "192.0.2." + std::to_string(i + 1)}, {"port", 1080}}})}}}};
    list.push_back({{"remarks", names[i]}, {"outbounds", base::Json::array({ob})}});
  }
  return list.dump();
}

// The backend and the identity server behind the HTTP seams, with knobs.
struct cloud {
  std::mutex mu;
  bool offline = false;
  bool active = true;
  std::string reason;
  std::vector<std::string> devices{"dev-1"};  // within the limit
  bool overLimit = false;
  std::string newDeviceID = "dev-new";
  std::string createCode;  // error code answered to a device registration
  int unauthorized = 0;    // how many 401 answers come first
  std::string configs = serverList({"A", "B"});
  std::string meBody;      // replaces the whole account answer when set
  std::string deleteCode;  // error code answered to a device deletion
  std::vector<std::string> calls;
  int tokenGrants = 0;
  std::vector<std::string> revoked;  // the bodies of the revocation requests
  // When set, token requests wait for it to fire.
  std::optional<base::Event> holdTokens;
  // When set, backend requests wait for it or for the end of their context.
  std::optional<base::Event> holdBackend;

  base::Result<base::http::Response> backend(const Context& ctx, const base::http::Request& req) {
    std::unique_lock l(mu);
    std::string path = req.url.substr(req.url.find("/api") + 4);
    calls.push_back(req.method + " " + path);
    if (holdBackend) {
      base::Event hold = *holdBackend;
      l.unlock();
      if (auto e = ctx.WaitEvent(hold)) return base::Unexpected(e);
      l.lock();
    }
    if (offline) return base::Unexpected(transportError(req));
    if (unauthorized > 0) {
      --unauthorized;
      return reply(401, "");
    }
    if (req.method == "GET" && path == "/v1/me") {
      if (!meBody.empty()) return reply(200, meBody);
      base::Json devs = base::Json::array();
      for (const std::string& id : devices)
        devs.push_back({{"id", id}, {"name", "pc-" + id}, {"within_limit", !overLimit}});
      base::Json me = {{"account_id", "acc"},
                       {"access",
                        {{"active", active},
                         {"reason", reason},
                         {"traffic", {{"up", 10}, {"down", 32}, {"limit", 1000}}},
                         {"device_limit", 3}}},
                       {"devices", devs},
                       {"grants", base::Json::array({{{"tier_name", "Старт"}, {"live", true}},
                                                     {{"tier_name", "Про"}, {"live", true}},
                                                     {{"tier_name", "Старое"}, {"live", false}}})}};
      return reply(200, me.dump());
    }
    if (req.method == "POST" && path == "/v1/me/devices") {
      if (!createCode.empty())
        return reply(409, base::Json({{"code", createCode}, {"message", "limit"}}).dump());
      devices.push_back(newDeviceID);
      return reply(201, base::Json({{"id", newDeviceID}, {"name", "this-pc"}}).dump());
    }
    if (req.method == "GET" && path.find("/config?") != std::string::npos)
      return reply(200, configs);
    if (req.method == "DELETE") {
      if (!deleteCode.empty())
        return reply(404, base::Json({{"code", deleteCode}, {"message", "gone"}}).dump());
      return reply(204, "");
    }
    return reply(404, "");
  }

  base::Result<base::http::Response> identity(const Context&, const base::http::Request& req) {
    std::optional<base::Event> hold;
    {
      std::lock_guard l(mu);
      calls.push_back("identity " + req.url.substr(req.url.find("/oauth2")));
      hold = holdTokens;
    }
    if (hold && req.url.ends_with("/oauth2/token")) hold->Wait();
    std::lock_guard l(mu);
    if (offline) return base::Unexpected(transportError(req));
    if (req.url.ends_with("/oauth2/revoke")) revoked.push_back(req.body);
    if (req.url.ends_with("/oauth2/token")) {
      ++tokenGrants;
      return reply(200, R"({"access_token":"fresh","refresh_token":"r2","expires_in":3600})");
    }
    return reply(200, "");
  }

  std::vector<std::string> callsCopy() {
    std::lock_guard l(mu);
    return calls;
  }
  // Calls that hold what; "GET /v1/me" counts only the account itself.
  size_t count(std::string_view what) {
    std::lock_guard l(mu);
    size_t n = 0;
    for (const std::string& c : calls)
      if (what == "GET /v1/me" ? c == what : c.find(what) != std::string::npos) ++n;
    return n;
  }
  template <typename F>
  void set(F f) {
    std::lock_guard l(mu);
    f(*this);
  }
};

// Runs the loop on its own task until the test ends.
struct runner {
  Daemon& d;
  std::pair<Context, base::CancelFunc> c = base::WithCancel(Context());
  std::jthread t{[this] { d.Run(c.first); }};
  ~runner() {
    c.second();
    t.join();
  }
};

// Log lines, for the tests that look for a warning.
struct logSink {
  std::mutex mu;
  std::vector<std::string> lines;
  base::Logger logger;
  logSink() {
    logger.SetWriter([this](std::string_view s) {
      std::lock_guard l(mu);
      lines.emplace_back(s);
    });
  }
  bool has(std::string_view s) {
    std::lock_guard l(mu);
    for (const std::string& line : lines)
      if (line.find(s) != std::string::npos) return true;
    return false;
  }
};

// Every outside address points at loopback: nothing here may reach the
// internet even when a fake is bypassed.
void pointOutsideAtLoopback() {
  httptest::SetEnv("ORVANE_STAVEL_ISSUER", "http://127.0.0.1:9");
  httptest::SetEnv("ORVANE_STAVEL_API", "http://127.0.0.1:9/api");
  httptest::SetEnv("ORVANE_STAVEL_CATALOG", "http://127.0.0.1:9/api");
  httptest::SetEnv("ORVANE_STAVEL_GEOSITE", "none");
  httptest::SetEnv("ORVANE_STAVEL_PROBE_URL", "http://127.0.0.1:9/generate_204");
  httptest::SetEnv("ORVANE_STAVEL_DOWNLOAD_PAGE", "http://127.0.0.1:9/download");
}

class DaemonTest : public testing::Test {
 protected:
  void SetUp() override {
    pointOutsideAtLoopback();
    // A folder of this test's own: the process's id and a count, in a name
    // outside the ANSI code page, as under a Cyrillic user's profile.
    static std::atomic<int> seq{0};
    std::filesystem::path d =
        std::filesystem::temp_directory_path() /
        base::PathOf(
            base::Sprintf("состояние-%d-%d", static_cast<int>(::getpid()), seq.fetch_add(1)));
    std::filesystem::remove_all(d);
    ASSERT_TRUE(std::filesystem::create_directories(d));
    dir = base::PathText(d);
    core = std::make_shared<fakeCore>();
    net = std::make_shared<fakeNet>();
    idc = std::make_shared<auth::Client>();
    idc->Issuer = "http://127.0.0.1:9";
    idc->ClientID = "orvane-desktop";
    idc->HTTP = [this](const Context& c, const base::http::Request& r) {
      return cl.identity(c, r);
    };
  }
  void TearDown() override {
    d.reset();
    std::filesystem::remove_all(base::PathOf(dir));
  }

  Options options() {
    Options o;
    o.Version = version;
    o.StateDir = dir;
    o.Auth = idc;
    o.APIBase = "http://127.0.0.1:9/api";
    o.Core = core;
    o.Net = net;
    o.Log = &logs.logger;
    o.GeositeSource = "none";
    o.BackendHTTP = [this](const Context& c, const base::http::Request& r) {
      return cl.backend(c, r);
    };
    o.Probe = [this](const Context&,
                     std::string_view cfg) -> base::Result<std::chrono::nanoseconds> {
      for (auto& [addr, ms] : delays)
        if (cfg.find("\"" + addr + "\"") != std::string_view::npos) {
          if (ms < 0) return base::Unexpected(base::Error::New("timeout"));
          return std::chrono::nanoseconds(std::chrono::milliseconds(ms)) + 400us;
        }
      return base::Unexpected(base::Error::New("no route"));
    };
    return o;
  }

  // A state file that holds a session (and whatever else is given).
  void seedState(std::function<void(persisted&)> edit = nullptr, bool session = true) {
    persisted p;
    p.sealDir = dir;
    auto id = newInstallID();
    ASSERT_TRUE(id);
    p.InstallID = *id;
    p.DeviceID = "dev-1";
    if (session) {
      auth::Tokens t;
      t.AccessToken = "access";
      t.RefreshToken = "refresh";
      t.Expiry = base::Time::Now().Add(2h);
      t.Email = "user@example.org";
      ASSERT_FALSE(p.setSession(t));
    }
    if (edit) edit(p);
    ASSERT_FALSE(storeIn(dir).save(p));
  }

  void start(Options o) {
    auto r = Daemon::New(std::move(o));
    ASSERT_TRUE(r) << r.error().Text();
    d = std::move(*r);
  }
  void start() { start(options()); }

  std::string dir;
  std::string version = "dev";  // no updater unless a test wants one
  cloud cl;
  logSink logs;
  std::shared_ptr<fakeCore> core;
  std::shared_ptr<fakeNet> net;
  std::shared_ptr<auth::Client> idc;
  std::map<std::string, int> delays{{"192.0.2.1", 80}, {"192.0.2.2", 30}};
  std::unique_ptr<Daemon> d;
};

const ipc::Problem* problemOf(const base::Error& e) { return base::As<ipc::Problem>(e); }

// ---- object and status ------------------------------------------------------

TEST_F(DaemonTest, FreshServiceStatus) {
  start();
  ipc::Status s = d->Status();
  EXPECT_EQ(s.Version, 0u);
  EXPECT_EQ(s.DaemonVersion, "dev");
  EXPECT_EQ(s.CoreVersion, engine::Version());
  EXPECT_EQ(s.State, "disconnected");
  EXPECT_FALSE(s.SignedIn);
  EXPECT_TRUE(s.Servers.empty());
  EXPECT_TRUE(s.Routing.Rules.empty());
  EXPECT_EQ(s.Routing.Default, "proxy");
  EXPECT_FALSE(s.Access);
  EXPECT_FALSE(s.Device);
  EXPECT_FALSE(s.Update);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.ErrorCode, "");
  EXPECT_TRUE(s.Refreshed.IsZero());
  // The record's JSON form carries an empty list, never null.
  EXPECT_THAT(ipc::Encode(s), HasSubstr("\"servers\":[]"));

  // The first start stored a new install id.
  auto rec = storeIn(dir).load();
  ASSERT_TRUE(rec);
  EXPECT_THAT(rec->InstallID, StartsWith("desk-"));
}

TEST_F(DaemonTest, AStalledStateWriteHoldsNoStatus) {
  // The state file's write stalls, as on a slow disk, until the test lets
  // it go on.
  std::mutex m;
  std::condition_variable cv;
  bool stall = false, writing = false, release = false;
  Options o = options();
  o.SaveState = [&, st = storeIn(dir)](const persisted& p) {
    std::unique_lock l(m);
    if (stall) {
      writing = true;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    }
    return st.save(p);
  };
  start(std::move(o));
  {
    std::lock_guard l(m);
    stall = true;
  }
  std::thread settings([&] { EXPECT_FALSE(d->Update(std::string("B"), true, std::nullopt)); });
  {
    std::unique_lock l(m);
    cv.wait(l, [&] { return writing; });
  }
  // Asked from a thread of its own, so that a status that waits for the
  // write fails the test instead of hanging it.
  auto status = std::async(std::launch::async, [&] { return d->Status(); });
  const bool answered = status.wait_for(30s) == std::future_status::ready;
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  settings.join();
  ASSERT_TRUE(answered) << "the status waited for the state file";
  // Asked while the change was not on the disk yet, the status showed the
  // settings the disk held; once written, the change shows.
  ipc::Status s = status.get();
  EXPECT_EQ(s.Selected, "");
  EXPECT_FALSE(s.AutoConnect);
  s = d->Status();
  EXPECT_EQ(s.Selected, "B");
  EXPECT_TRUE(s.AutoConnect);
  auto rec = storeIn(dir).load();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Selected, "B");
  EXPECT_TRUE(rec->AutoConnect);
}

TEST_F(DaemonTest, SavedServersAreListedBeforeAnyBackendCall) {
  seedState([](persisted& p) { p.Servers = serverList({"Сервер А", "B"}); });
  start();
  ipc::Status s = d->Status();
  ASSERT_EQ(s.Servers.size(), 2u);
  EXPECT_EQ(s.Servers[0].Name, "Сервер А");
  EXPECT_FALSE(s.Servers[0].Alive);
  EXPECT_EQ(s.Servers[0].Delay, 0);
  EXPECT_TRUE(s.Refreshed.IsZero());
  EXPECT_TRUE(s.SignedIn);
  EXPECT_EQ(s.Email, "user@example.org");
  EXPECT_TRUE(cl.callsCopy().empty());
}

TEST_F(DaemonTest, SavedServersThatDoNotParseAndSessionsThatDoNotUnseal) {
  // Saved servers that do not parse, and a session that does not unseal,
  // leave an empty list and no session.
  ASSERT_FALSE(base::WriteFileAtomic(
      base::JoinPath(dir, "state.json"),
      R"({"install_id":"desk-x","session":"dpapi:bm9wZQ==","servers":{"remarks":1}})"));
  start();
  ipc::Status s = d->Status();
  EXPECT_TRUE(s.Servers.empty());
  EXPECT_FALSE(s.SignedIn);
}

// The files in the state folder whose names start with prefix.
std::vector<std::string> filesStarting(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(base::PathOf(dir)))
    if (base::PathText(e.path().filename()).starts_with(prefix))
      out.push_back(base::PathText(e.path()));
  return out;
}

// A state file that cannot be used never keeps the service down: it is kept
// aside, the reason is logged, and the service starts signed out with a
// fresh record that the next start finds.
TEST_F(DaemonTest, AnUnusableStateFileIsMovedAsideAndTheServiceStartsSignedOut) {
  const std::string path = base::JoinPath(dir, "state.json");
  const std::string deep = std::string(100000, '{') + std::string(100000, '}');
  struct fault {
    const char* what;
    std::function<void()> make;
    const char* reason;
  };
  auto file = [&](std::string text) {
    return [&, text] {
      std::ofstream(base::PathOf(path), std::ios::trunc | std::ios::binary) << text;
    };
  };
  std::string good;
  seedState([](persisted& p) { p.Selected = "B"; });
  good = base::ReadFile(path).value();
  const std::vector<fault> faults = {
      {"truncated", file(good.substr(0, good.size() / 2)), "syntax error"},
      {"empty", file(""), "EOF"},
      {"garbage", file("\x89PNG\r\n\x1a\n\xff\xfe"), "parse error"},
      {"wrong type", file("[\"install_id\"]"), "daemon.persisted"},
      {"deep nesting", file(deep), "exceeded max depth"},
      {"over the limit", file(good + std::string(kStateLimit, ' ')), "file too large"},
      {"a folder in its place",
       [&] { std::filesystem::create_directories(base::PathOf(path + "/inside")); },
#ifdef _WIN32
       // Windows refuses to open a folder as a file in words of its own.
       ""},
#else
       "Is a directory"},
#endif
  };
  for (const fault& f : faults) {
    SCOPED_TRACE(f.what);
    std::filesystem::remove_all(base::PathOf(path));
    for (const std::string& old : filesStarting(dir, "state.json.bad-"))
      std::filesystem::remove_all(base::PathOf(old));
    f.make();
    const bool folder = std::filesystem::is_directory(base::PathOf(path));
    std::string before = folder ? std::string() : base::ReadFile(path, 2 * kStateLimit).value();
    logSink log;
    Options o = options();
    o.Log = &log.logger;
    auto r = Daemon::New(o);
    ASSERT_TRUE(r) << r.error().Text();
    ipc::Status s = (*r)->Status();
    EXPECT_FALSE(s.SignedIn);
    EXPECT_EQ(s.Selected, "");
    EXPECT_TRUE(log.has("state file unusable, moved aside")) << f.reason;
    if (*f.reason) {
      EXPECT_TRUE(log.has(f.reason)) << f.reason;
    }
    r->reset();
    // Kept as it was under its new name.
    auto aside = filesStarting(dir, "state.json.bad-");
    ASSERT_EQ(aside.size(), 1u);
    if (folder) {
      EXPECT_TRUE(std::filesystem::is_directory(base::PathOf(aside[0] + "/inside")));
    } else {
      EXPECT_EQ(base::ReadFile(aside[0], 2 * kStateLimit).value(), before);
    }
    // The new file is a record the next start loads.
    auto rec = storeIn(dir).load();
    ASSERT_TRUE(rec) << rec.error().Text();
    EXPECT_THAT(rec->InstallID, StartsWith("desk-"));
    EXPECT_EQ(rec->Session, "");
    start();
    EXPECT_FALSE(d->Status().SignedIn);
    d.reset();
  }
}

// A disk that takes no write (full, read-only), as an injected file layer.
struct faultyDisk {
  std::atomic<bool> full{false};
  std::atomic<int> writes{0};
  std::function<base::Error(const persisted&)> func(const std::string& dir) {
    return [this, st = storeIn(dir)](const persisted& p) -> base::Error {
      ++writes;
      if (full) return base::PathError("write", st.path, ENOSPC);
      return st.save(p);
    };
  }
};

// What the user did is either on the disk or refused: a sign-out or a
// settings change that cannot be saved answers the error and changes
// nothing, so the next start holds exactly what the status showed.
TEST_F(DaemonTest, AFullDiskRefusesSettingsAndSignOutAndTheNextStartAgrees) {
  seedState([](persisted& p) { p.Selected = "A"; });
  faultyDisk disk;
  Options o = options();
  o.SaveState = disk.func(dir);
  start(o);
  ASSERT_FALSE(d->Connect(Context()));
  const size_t starts = core->startCount();
  disk.full = true;
  const uint64_t v = TestPeer::version(*d);

  base::Error e = d->Update(std::string("B"), true, std::nullopt);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Text(), HasSubstr("No space left on device"));
  // Answered as the local API answers any unclassified failure.
  EXPECT_FALSE(problemOf(e));
  EXPECT_EQ(describe(e).first, "error");
  EXPECT_EQ(problemStatusOf("error"), 500);
  ipc::Status s = d->Status();
  EXPECT_EQ(s.Selected, "A");
  EXPECT_FALSE(s.AutoConnect);
  EXPECT_EQ(s.State, "connected");
  EXPECT_EQ(TestPeer::version(*d), v);
  EXPECT_EQ(core->startCount(), starts) << "nothing was re-applied";

  e = d->Logout(Context(), true);
  ASSERT_TRUE(e);
  s = d->Status();
  EXPECT_TRUE(s.SignedIn);
  EXPECT_EQ(s.Email, "user@example.org");
  EXPECT_FALSE(s.Servers.empty());
  // Nothing was revoked: the session the disk still holds keeps working.
  EXPECT_EQ(cl.count("identity /oauth2/revoke"), 0u);
  // Memory keeps the device id as the disk does; the next connect finds
  // the device gone at the backend and registers a new one.
  EXPECT_EQ(TestPeer::record(*d).DeviceID, "dev-1");
  d.reset();

  // The next start, with the disk as the faults left it.
  disk.full = false;
  start(o);
  s = d->Status();
  EXPECT_TRUE(s.SignedIn);
  EXPECT_EQ(s.Selected, "A");
  // With room again both go through, and the start after agrees.
  ASSERT_FALSE(d->Update(std::string("B"), std::nullopt, std::nullopt));
  ASSERT_FALSE(d->Logout(Context(), false));
  EXPECT_FALSE(d->Status().SignedIn);
  d.reset();
  start(o);
  s = d->Status();
  EXPECT_FALSE(s.SignedIn);
  EXPECT_EQ(s.Selected, "B");
}

// Writes that follow from what the service did by itself (the first start's
// record, a connection's record, a renewed session) stay in memory while the
// disk takes nothing, and reach it once it does.
TEST_F(DaemonTest, AFullDiskAtStartRunsFromMemoryAndSavesOnceItCan) {
  seedState();
  std::filesystem::remove(base::PathOf(base::JoinPath(dir, "state.json")));
  faultyDisk disk;
  disk.full = true;
  Options o = options();
  o.SaveState = disk.func(dir);
  o.SampleEvery = 20ms;
  start(o);
  EXPECT_TRUE(logs.has("state file not saved, running from memory"));
  const std::string id = TestPeer::record(*d).InstallID;
  EXPECT_THAT(id, StartsWith("desk-"));
  {
    runner r{*d};
    ASSERT_TRUE(eventually([&] { return disk.writes >= 3; })) << "tried again";
    EXPECT_FALSE(std::filesystem::exists(base::PathOf(base::JoinPath(dir, "state.json"))));
    disk.full = false;
    ASSERT_TRUE(eventually([&] { return logs.has("state file saved"); }));
    auto rec = storeIn(dir).load();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->InstallID, id);
    // Once saved, nothing is written again until something changes.
    const int n = disk.writes;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(disk.writes, n);
  }
  d.reset();
  start(o);
  EXPECT_EQ(TestPeer::record(*d).InstallID, id);
}

#ifdef __linux__
// The same faults on a real file system: a full tmpfs and a read-only mount
// as the state folder, in a mount namespace of the test's own.
TEST_F(DaemonTest, AFullTmpfsAndAReadOnlyStateFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=512k,mode=0700"), 0)
      << std::strerror(errno);
  struct unmount {
    std::string dir;
    ~unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } um{dir};

  seedState([](persisted& p) { p.Selected = "A"; });
  start();
  const std::string filler = base::JoinPath(dir, "filler");
  {
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    static char block[4096];
    while (::write(fd, block, sizeof block) > 0) {
    }
    ::close(fd);
  }
  base::Error e = d->Update(std::string("B"), std::nullopt, std::nullopt);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Text(), HasSubstr("No space left on device"));
  EXPECT_EQ(d->Status().Selected, "A");
  ASSERT_TRUE(d->Logout(Context(), false));
  EXPECT_TRUE(d->Status().SignedIn);
  EXPECT_TRUE(filesStarting(dir, ".state-").empty());
  d.reset();
  start();
  EXPECT_TRUE(d->Status().SignedIn);
  EXPECT_EQ(d->Status().Selected, "A");
  std::filesystem::remove(filler);
  ASSERT_FALSE(d->Update(std::string("B"), std::nullopt, std::nullopt));
  d.reset();

  // Read-only: the start cannot save, runs from memory, refuses changes,
  // and saves once the folder takes writes again.
  ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  Options o = options();
  o.SampleEvery = 20ms;
  start(o);
  EXPECT_TRUE(logs.has("state file not saved, running from memory"));
  EXPECT_TRUE(d->Status().SignedIn);
  EXPECT_EQ(d->Status().Selected, "B");
  e = d->Update(std::string("C"), std::nullopt, std::nullopt);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Text(), HasSubstr("Read-only file system"));
  ASSERT_TRUE(d->Logout(Context(), false));
  EXPECT_TRUE(d->Status().SignedIn);
  {
    runner r{*d};
    ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT, nullptr), 0)
        << std::strerror(errno);
    ASSERT_TRUE(eventually([&] { return logs.has("state file saved"); }));
    ASSERT_FALSE(d->Update(std::string("C"), std::nullopt, std::nullopt));
  }
  d.reset();
  start();
  EXPECT_EQ(d->Status().Selected, "C");
  EXPECT_TRUE(d->Status().SignedIn);
  d.reset();
}
#endif

TEST_F(DaemonTest, StartRemovesUnfinishedStateFiles) {
  seedState();
  for (const char* name : {".state-0a1b2c3d4e5f", ".state-", ".statex", "state.json.bak"})
    ASSERT_FALSE(base::WriteFileAtomic(base::JoinPath(dir, name), "sealed", 0600));
  std::filesystem::create_directory(base::PathOf(base::JoinPath(dir, ".state-folder")));
  start();
  EXPECT_FALSE(std::filesystem::exists(base::PathOf(base::JoinPath(dir, ".state-0a1b2c3d4e5f"))));
  EXPECT_FALSE(std::filesystem::exists(base::PathOf(base::JoinPath(dir, ".state-"))));
  // Only the save's own temporaries go.
  EXPECT_TRUE(std::filesystem::exists(base::PathOf(base::JoinPath(dir, ".statex"))));
  EXPECT_TRUE(std::filesystem::exists(base::PathOf(base::JoinPath(dir, "state.json.bak"))));
  EXPECT_TRUE(std::filesystem::exists(base::PathOf(base::JoinPath(dir, ".state-folder"))));
  EXPECT_TRUE(d->Status().SignedIn);
  EXPECT_TRUE(logs.has("removed unfinished state files"));
}

TEST_F(DaemonTest, WaitHonoursTheCounter) {
  start();
  d->CancelLogin();  // changes nothing
  ASSERT_EQ(d->Status().Version, 0u);
  ASSERT_FALSE(d->Disconnect());  // one state change
  const uint64_t v = d->Status().Version;
  ASSERT_EQ(v, 1u);

  // Below the counter: at once.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(d->Wait(Context(), v - 1, 10s).Version, v);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // Equal to it, and above it (left from an earlier run): the longest wait.
  for (uint64_t after : {v, v + 100}) {
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(d->Wait(Context(), after, 200ms).Version, v);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  }

  // Equal: the next change answers, and every waiter wakes.
  std::vector<std::jthread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (d->Wait(Context(), v, 30s).Version == v + 1) ++woke;
    });
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(d->Disconnect());
  waiters.clear();
  EXPECT_EQ(woke.load(), 3);

  // A client that goes away ends the wait at once.
  auto [ctx, cancel] = base::WithCancel(Context());
  std::jthread goer([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  t0 = std::chrono::steady_clock::now();
  d->Wait(ctx, v + 1, 30s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST_F(DaemonTest, PersistNeverBumps) {
  start();
  ASSERT_FALSE(TestPeer::persist(*d));
  EXPECT_EQ(TestPeer::version(*d), 0u);
}

// ---- classification -----------------------------------------------------------

TEST(DaemonDescribe, TableInOrder) {
  api::Error dl{409, "device_limit", "limit"};
  struct Case {
    base::Error err;
    std::string code, message;
  } cases[] = {
      {base::Errorf("x: %w", ipc::ProblemError("bad_redirect", "нет")), "bad_redirect", "нет"},
      {base::MakeError("both", {ipc::ProblemError("p", "первый"), auth::ErrSignedOut}), "p",
       "первый"},
      {base::Errorf("api: %w", auth::ErrSignedOut), "signed_out", "Войдите в аккаунт Orvane"},
      {newAccessError("blocked"), "blocked", "Доступ к Stavel заблокирован. Напишите в поддержку"},
      {newAccessError("traffic_limit"), "traffic_limit", "Трафик за месяц закончился"},
      {newAccessError(""), "no_access", "Нет подписки на Stavel. Оформите её в личном кабинете"},
      {newAccessError("expired"), "no_access",
       "Нет подписки на Stavel. Оформите её в личном кабинете"},
      {base::Error::WithPayload("limit", dl), "device_limit",
       "Достигнут лимит устройств тарифа. Удалите лишнее устройство в личном кабинете"},
      {errDeviceOverLimit, "device_limit",
       "Достигнут лимит устройств тарифа. Удалите лишнее устройство в личном кабинете"},
      {errNoServers, "no_servers", "Для этого устройства пока нет серверов. Попробуйте позже"},
      {base::Errorf("reload: %w", base::Error::WithPayload("core configs: 50000 servers",
                                                           corecfg::TooManyServers{50000})),
       "too_many_servers",
       "Сервис прислал слишком длинный список серверов (50000, можно не больше 1000). Напишите "
       "в поддержку"},
      {newNetError(base::Error::New("tun ov1: no such device")), "network",
       "Не удалось настроить сеть: tun ov1: no such device"},
      {base::Error::WithPayload("Get \"u\": refused", base::http::RequestError{"Get", "u", "r"}),
       "offline", "Нет связи с Orvane. Проверьте интернет"},
      {base::Errorf("reload: %w", base::ErrDeadlineExceeded), "offline",
       "Нет связи с Orvane. Проверьте интернет"},
      {base::Error::New("stavel-api /v1/me: EOF"), "error", "stavel-api /v1/me: EOF"},
  };
  for (const Case& c : cases) {
    auto [code, message] = describe(c.err);
    EXPECT_EQ(code, c.code) << c.err.Text();
    EXPECT_EQ(message, c.message) << c.err.Text();
  }
  // The network error keeps its cause in the chain.
  base::Error cause = base::Error::Sentinel("cause");
  EXPECT_TRUE(base::Is(newNetError(cause), cause));
  EXPECT_EQ(newNetError(cause).Text(), "cause");
}

// ---- the connection road -----------------------------------------------------

TEST_F(DaemonTest, ConnectAndReconnectWithSameSettings) {
  seedState();
  start();
  ASSERT_FALSE(d->Connect(Context()));
  ipc::Status s = d->Status();
  EXPECT_EQ(s.State, "connected");
  EXPECT_EQ(core->startCount(), 1u);
  EXPECT_EQ(net->ups, 1);
  EXPECT_EQ(net->upName, "Orvane Stavel");
  ASSERT_EQ(s.Servers.size(), 2u);
  EXPECT_FALSE(s.ConnectedAt.IsZero());
  EXPECT_FALSE(s.Refreshed.IsZero());
  // Automatic: both were probed; B answered faster and is the fallback and
  // the server in use.
  EXPECT_EQ(s.Servers[1].Alive, true);
  EXPECT_EQ(s.Servers[1].Delay, 30);
  EXPECT_EQ(s.Active, "B");
  EXPECT_THAT(core->lastConfig(), HasSubstr("\"fallbackTag\": \"p1\""));
  EXPECT_THAT(core->lastConfig(), HasSubstr("\"interface\": \"eth0\""));
  ASSERT_TRUE(s.Access);
  EXPECT_TRUE(s.Access->Active);
  EXPECT_EQ(s.Access->TrafficUsed, 42);
  EXPECT_EQ(s.Access->TrafficLimit, 1000);
  EXPECT_EQ(s.Access->DeviceLimit, 3);
  EXPECT_EQ(s.Access->Devices, 1);
  EXPECT_EQ(s.Access->Plan, "Про");
  ASSERT_TRUE(s.Device);
  EXPECT_EQ(s.Device->ID, "dev-1");
  EXPECT_TRUE(TestPeer::record(*d).WasConnected);
  EXPECT_FALSE(TestPeer::record(*d).Servers.empty());

  // Again with nothing changed: the account is reloaded, nothing restarts,
  // and no probe runs while a configuration runs.
  const size_t meCalls = cl.count("GET /v1/me");
  const auto since = s.ConnectedAt;
  ASSERT_FALSE(d->Connect(Context()));
  EXPECT_EQ(cl.count("GET /v1/me"), meCalls + 1);
  EXPECT_EQ(core->startCount(), 1u);
  EXPECT_TRUE(d->Status().ConnectedAt.Equal(since));
  // A re-apply that builds the same configuration changes nothing at all.
  const uint64_t v = TestPeer::version(*d);
  TestPeer::reapply(*d);
  EXPECT_EQ(TestPeer::version(*d), v);
  EXPECT_EQ(core->startCount(), 1u);

  // Disconnect, and again while disconnected: the core is stopped each time.
  ASSERT_FALSE(d->Disconnect());
  ASSERT_FALSE(d->Disconnect());
  s = d->Status();
  EXPECT_EQ(s.State, "disconnected");
  EXPECT_EQ(core->stopCount(), 2);
  EXPECT_EQ(s.Up, 0);
  EXPECT_EQ(s.Active, "");
  EXPECT_TRUE(s.ConnectedAt.IsZero());
  EXPECT_FALSE(s.Servers[1].Alive);  // health goes with the connection
  EXPECT_FALSE(TestPeer::record(*d).WasConnected);
}

TEST_F(DaemonTest, ConnectWithoutSession) {
  start();
  base::Error e = d->Connect(Context());
  ASSERT_TRUE(problemOf(e));
  EXPECT_EQ(problemOf(e)->Code, "signed_out");
  ipc::Status s = d->Status();
  EXPECT_EQ(s.State, "disconnected");
  EXPECT_EQ(s.ErrorCode, "signed_out");
  EXPECT_EQ(s.Error, "Войдите в аккаунт Orvane");
  EXPECT_TRUE(logs.has("problem"));
  EXPECT_TRUE(cl.callsCopy().empty());
}

TEST_F(DaemonTest, OfflineConnectUsesSavedServersOrFails) {
  // With saved servers: connects with them and says so in the log.
  seedState([](persisted& p) { p.Servers = serverList({"Saved"}); });
  cl.offline = true;
  start();
  ASSERT_FALSE(d->Connect(Context()));
  EXPECT_EQ(d->Status().State, "connected");
  EXPECT_EQ(d->Status().Active, "Saved");
  EXPECT_TRUE(logs.has("stavel-api unreachable, using the saved servers"));
  EXPECT_TRUE(d->Status().Refreshed.IsZero());

  // A refresh has no such fallback: the problem is recorded, the connection
  // stays.
  base::Error e = d->Refresh(Context());
  ASSERT_TRUE(problemOf(e));
  EXPECT_EQ(problemOf(e)->Code, "offline");
  EXPECT_EQ(d->Status().State, "connected");
  EXPECT_EQ(d->Status().ErrorCode, "offline");
}

TEST_F(DaemonTest, OfflineConnectWithoutServersGoesBackToDisconnected) {
  seedState();
  // The real transport, a little late: a loopback port that nobody listens on.
  Options o = options();
  o.BackendHTTP = [](const Context& c, const base::http::Request& r) {
    std::this_thread::sleep_for(300ms);
    return base::http::Do(c, r);
  };
  start(o);
  std::vector<std::string> states;
  std::jthread watcher([&] { states.push_back(d->Wait(Context(), 0, 10s).State); });
  std::this_thread::sleep_for(100ms);
  base::Error e = d->Connect(Context());
  watcher.join();
  ASSERT_TRUE(problemOf(e));
  EXPECT_EQ(problemOf(e)->Code, "offline");
  EXPECT_EQ(d->Status().State, "disconnected");
  EXPECT_EQ(states.front(), "connecting");
  EXPECT_EQ(core->startCount(), 0u);
}

TEST_F(DaemonTest, AccessWithoutActiveIsShownAndRefused) {
  seedState();
  start();
  for (auto [reason, code] :
       {std::pair{"blocked", "blocked"}, {"traffic_limit", "traffic_limit"}, {"", "no_access"}}) {
    cl.set([&](cloud& c) {
      c.active = false;
      c.reason = reason;
    });
    base::Error e = d->Connect(Context());
    ASSERT_TRUE(problemOf(e));
    EXPECT_EQ(problemOf(e)->Code, code);
    ipc::Status s = d->Status();
    ASSERT_TRUE(s.Access);
    EXPECT_FALSE(s.Access->Active);
    EXPECT_EQ(s.Access->Reason, reason);
    EXPECT_EQ(s.State, "disconnected");
    EXPECT_FALSE(s.Device);  // no complete reload yet
  }

  // Connected, then the access ends: a refresh tears the connection down.
  cl.set([](cloud& c) { c.active = true; });
  ASSERT_FALSE(d->Connect(Context()));
  EXPECT_EQ(d->Status().ErrorCode, "");
  cl.set([](cloud& c) {
    c.active = false;
    c.reason = "blocked";
  });
  ASSERT_TRUE(d->Refresh(Context()));
  EXPECT_EQ(d->Status().State, "disconnected");
  EXPECT_EQ(d->Status().ErrorCode, "blocked");
}

TEST_F(DaemonTest, StaleDeviceIsReplacedAndLimitsAreReported) {
  seedState([](persisted& p) { p.DeviceID = "gone"; });
  start();
  ASSERT_FALSE(d->Connect(Context()));
  EXPECT_EQ(cl.count("POST /v1/me/devices"), 1u);
  EXPECT_EQ(TestPeer::record(*d).DeviceID, "dev-new");
  auto saved = storeIn(dir).load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->DeviceID, "dev-new");
  EXPECT_EQ(d->Status().Device->ID, "dev-new");
  EXPECT_TRUE(logs.has("msg=device"));
  ASSERT_FALSE(d->Disconnect());

  // The stored device is over the plan's limit.
  cl.set([](cloud& c) { c.overLimit = true; });
  base::Error e = d->Connect(Context());
  ASSERT_TRUE(problemOf(e));
  EXPECT_EQ(problemOf(e)->Code, "device_limit");

  // The backend refuses a new device with its own code.
  cl.set([](cloud& c) {
    c.overLimit = false;
    c.devices.clear();
    c.createCode = "device_limit";
  });
  e = d->Connect(Context());
  ASSERT_TRUE(problemOf(e));
  EXPECT_EQ(problemOf(e)->Code, "device_limit");
}

TEST_F(DaemonTest, UnauthorizedOnceRenewsTheTokenTwiceSignsOut) {
  seedState();
  start();
  cl.set([](cloud& c) { c.unauthorized = 1; });
  ASSERT_FALSE(d->Connect(Context()));
  EXPECT_EQ(cl.count("identity /oauth2/token"), 1u);
  ASSERT_FALSE(d->Disconnect());

  cl.set([](cloud& c) { c.unauthorized = 2; });
  base::Error e = d->Connect(Context());
  ASSERT_TRUE(problemOf(e));
  EXPECT_EQ(problemOf(e)->Code, "signed_out");
  ipc::Status s = d->Status();
  EXPECT_TRUE(s.SignedIn);  // the session itself stays
  EXPECT_EQ(s.State, "disconnected");
}

TEST_F(DaemonTest, StatusNeverWaitsForATokenRefresh) {
  seedState();
  start();
  base::Event release;
  cl.set([&](cloud& c) {
    c.unauthorized = 1;
    c.holdTokens = release;
  });
  std::jthread connect([&] { (void)d->Connect(Context()); });
  ASSERT_TRUE(eventually([&] { return cl.count("identity /oauth2/token") == 1; }));
  // The token source holds its lock across the refresh request now.
  auto status = std::async(std::launch::async, [&] { return d->Status(); });
  bool answered = status.wait_for(10s) == std::future_status::ready;
  release.Fire();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(status.get().SignedIn);
  connect.join();
  EXPECT_EQ(d->Status().State, "connected");
}

TEST_F(DaemonTest, NonsenseFromTheBackendIsAnErrorProblem) {
  seedState();
  start();
  struct Case {
    std::string me, configs;
  } cases[] = {
      {"<html>oops</html>", ""},
      {R"({"access":"yes"})", ""},
      {"", R"({"remarks":5})"},
      {"", "[1,2,3]"},
  };
  for (const Case& c : cases) {
    cl.set([&](cloud& cl) {
      cl.meBody = c.me;
      cl.configs = c.configs;
    });
    base::Error e = d->Connect(Context());
    ASSERT_TRUE(problemOf(e)) << c.me << c.configs;
    // An answer without servers is "no_servers"; anything unreadable "error".
    EXPECT_THAT(problemOf(e)->Code, testing::AnyOf("error", "no_servers")) << c.me << c.configs;
    EXPECT_EQ(d->Status().State, "disconnected");
    EXPECT_EQ(core->startCount(), 0u);
  }
}

TEST_F(DaemonTest, TrafficSumStopsAtTheEndsOfTheRange) {
  seedState();
  start();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t up, down, used;
  } cases[] = {
      {kMax, 1, kMax},  {1, kMax, kMax},  {kMax, kMax, kMax},
      {kMin, -1, kMin}, {kMax, kMin, -1}, {40, 2, 42},
  };
  for (const Case& c : cases) {
    base::Json me = {{"account_id", "acc"},
                     {"access", {{"active", true}, {"traffic", {{"up", c.up}, {"down", c.down}}}}},
                     {"devices", base::Json::array({{{"id", "dev-1"}, {"within_limit", true}}})}};
    cl.set([&](cloud& cl) { cl.meBody = me.dump(); });
    ASSERT_FALSE(d->Refresh(Context())) << c.up << " " << c.down;
    ipc::Status s = d->Status();
    ASSERT_TRUE(s.Access);
    EXPECT_EQ(s.Access->TrafficUsed, c.used) << c.up << " " << c.down;
    EXPECT_THAT(ipc::Encode(s), HasSubstr("\"traffic_used\":" + std::to_string(c.used)));
  }
}

TEST_F(DaemonTest, ComparisonPicksTheFastestTiesGoEarlier) {
  seedState([](persisted& p) { p.Servers = serverList({"A", "B", "C", "D"}); });
  start();
  struct Case {
    std::map<std::string, int> delays;
    std::string fastest;
  } cases[] = {
      {{{"192.0.2.1", 50}, {"192.0.2.2", 20}, {"192.0.2.3", 20}, {"192.0.2.4", 90}}, "B"},
      {{{"192.0.2.1", -1}, {"192.0.2.2", -1}, {"192.0.2.3", 7}, {"192.0.2.4", -1}}, "C"},
      {{{"192.0.2.1", 5}, {"192.0.2.2", 5}, {"192.0.2.3", 5}, {"192.0.2.4", 5}}, "A"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    delays = c.delays;
    const uint64_t v = TestPeer::version(*d);
    EXPECT_EQ(TestPeer::probeAll(*d, 0, "eth0"), c.fastest);
    EXPECT_EQ(TestPeer::version(*d), v + 1);
  }
  // The last comparison found nobody: every server carries its error.
  ipc::Status s = d->Status();
  for (const ipc::Server& sv : s.Servers) {
    EXPECT_EQ(sv.Alive, false);
    EXPECT_EQ(sv.Error, "no route");
  }
  // Whole milliseconds, fractions dropped.
  delays = {{"192.0.2.1", 12}};
  TestPeer::probeAll(*d, 0, "eth0");
  EXPECT_EQ(d->Status().Servers[0].Delay, 12);
}

TEST_F(DaemonTest, ComparisonOfALongListRunsAFewProbesAtOnce) {
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back("S" + std::to_string(i));
  seedState([&](persisted& p) { p.Servers = serverList(names); });
  std::mutex m;
  std::condition_variable cv;
  int running = 0, most = 0, started = 0;
  Options o = options();
  o.Probe = [&](const Context&, std::string_view) -> base::Result<std::chrono::nanoseconds> {
    std::unique_lock l(m);
    ++started;
    most = std::max(most, ++running);
    cv.notify_all();
    // Held until as many probes run as may, so that a comparison without a
    // bound shows more.
    cv.wait_for(l, 10s, [&] { return running >= 8 || started == 20; });
    --running;
    return std::chrono::nanoseconds(std::chrono::milliseconds(started));
  };
  start(std::move(o));
  EXPECT_FALSE(TestPeer::probeAll(*d, 0, "eth0").empty());
  EXPECT_EQ(started, 20);
  EXPECT_EQ(most, 8);
  for (const ipc::Server& sv : d->Status().Servers) EXPECT_TRUE(sv.Alive) << sv.Name;
}

// The comparison probes each server alone under the tag "proxy": its
// failure is shown under the server's own name.
TEST_F(DaemonTest, ComparisonErrorsNameTheServer) {
  seedState([](persisted& p) { p.Servers = serverList({"A", "B"}); });
  Options o = options();
  o.Probe = [](const Context&, std::string_view) -> base::Result<std::chrono::nanoseconds> {
    return base::Unexpected(
        base::Error::New(R"(proxycore: dial tcp 1.1.1.1:443 > outbound "proxy" > refused)"));
  };
  start(std::move(o));
  EXPECT_EQ(TestPeer::probeAll(*d, 0, "eth0"), "");
  ipc::Status s = d->Status();
  ASSERT_EQ(s.Servers.size(), 2u);
  EXPECT_EQ(s.Servers[0].Error, R"(proxycore: dial tcp 1.1.1.1:443 > server "A" > refused)");
  EXPECT_EQ(s.Servers[1].Error, R"(proxycore: dial tcp 1.1.1.1:443 > server "B" > refused)");
}

TEST_F(DaemonTest, SelectedServerSkipsTheComparison) {
  seedState([](persisted& p) { p.Selected = "A"; });
  start();
  ASSERT_FALSE(d->Connect(Context()));
  EXPECT_EQ(d->Status().Active, "A");
  EXPECT_FALSE(logs.has("probed servers"));
  EXPECT_THAT(core->lastConfig(), HasSubstr("\"outboundTag\": \"p0\""));

  // A selection that the list no longer holds compares again; nobody
  // answering leaves the first server as the fallback.
  ASSERT_FALSE(d->Disconnect());
  delays.clear();
  ASSERT_FALSE(d->Update(std::string("Gone"), std::nullopt, std::nullopt));
  ASSERT_FALSE(d->Connect(Context()));
  EXPECT_TRUE(logs.has("probed servers"));
  EXPECT_THAT(core->lastConfig(), HasSubstr("\"fallbackTag\": \"p0\""));
}

TEST_F(DaemonTest, RefreshWithEmptyServerListTearsDown) {
  seedState();
  start();
  ASSERT_FALSE(d->Connect(Context()));
  cl.set([](cloud& c) { c.configs = "[]"; });
  base::Error e = d->Refresh(Context());
  ASSERT_TRUE(problemOf(e));
  ipc::Status s = d->Status();
  EXPECT_EQ(s.State, "disconnected");
  EXPECT_EQ(s.ErrorCode, "error");
  EXPECT_EQ(s.Error, "no servers");
  EXPECT_EQ(core->stopCount(), 1);

  // A later successful refresh clears the problem.
  cl.set([](cloud& c) { c.configs = serverList({"A"}); });
  ASSERT_FALSE(d->Refresh(Context()));
  EXPECT_EQ(d->Status().ErrorCode, "");
  EXPECT_EQ(d->Status().State, "disconnected");
}

TEST_F(DaemonTest, ApplyFailuresTearDownWithNetworkProblems) {
  seedState();
  start();
  struct Case {
    std::function<void()> arrange;
    std::string code, prefix;
  } cases[] = {
      {[&] { core->startErr = base::Error::New("listen tun: busy"); }, "network",
       "Не удалось настроить сеть: core: listen tun: busy"},
      {[&] { net->upErr = base::Error::New("tun Orvane Stavel: not found"); }, "network",
       "Не удалось настроить сеть: tun Orvane Stavel: not found"},
      {[&] { net->bindErr = netcfg::ErrOffline; }, "network",
       "Не удалось настроить сеть: no default route: the computer is offline"},
  };
  for (const Case& c : cases) {
    core->startErr = {};
    net->upErr = {};
    net->bindErr = {};
    c.arrange();
    base::Error e = d->Connect(Context());
    ASSERT_TRUE(problemOf(e));
    EXPECT_EQ(problemOf(e)->Code, c.code);
    ipc::Status s = d->Status();
    EXPECT_EQ(s.State, "disconnected");
    EXPECT_EQ(s.Error, c.prefix);
    EXPECT_FALSE(TestPeer::config(*d));
  }
}

#ifndef _WIN32
// (Linux only: the stand-in cores are shell scripts. The Windows child host
// is tested with a stand-in program in internal/engine.)
// A stand-in for "staveld core" written as a shell script.
std::string script(const std::string& dir, const std::string& name, const std::string& body) {
  std::string path = base::JoinPath(dir, name);
  EXPECT_FALSE(base::WriteFileAtomic(path, "#!/bin/sh\n" + body, 0755));
  return path;
}

TEST_F(DaemonTest, ChildCoreAnsweringNonsense) {
  seedState();
  // It refuses the configuration with a text of its own.
  Options o = options();
  o.Core = ChildCore(script(dir, "refuse", "printf '\\036OV nonsense here\\n'; cat >/dev/null\n"));
  start(o);
  base::Error e = d->Connect(Context());
  ASSERT_TRUE(problemOf(e));
  EXPECT_EQ(problemOf(e)->Code, "network");
  EXPECT_EQ(d->Status().Error, "Не удалось настроить сеть: core: nonsense here");
  EXPECT_EQ(d->Status().State, "disconnected");

  // It exits at once.
  d.reset();
  o.Core = ChildCore("/bin/true");
  start(o);
  e = d->Connect(Context());
  ASSERT_TRUE(problemOf(e));
  // Its exit shows as the end of its output or as a broken pipe.
  EXPECT_EQ(problemOf(e)->Code, "network");
  EXPECT_THAT(d->Status().Error, StartsWith("Не удалось настроить сеть: core: core"));

  // It starts, then answers every request with garbage: the samples carry
  // nothing, the connection stands.
  d.reset();
  o.Core = ChildCore(
      script(dir, "garbage",
             "read cfg; printf '\\036OV ok\\n'; while read l; do printf '\\036OV {{{\\n'; done\n"));
  start(o);
  ASSERT_FALSE(d->Connect(Context()));
  TestPeer::sample(*d);
  ipc::Status s = d->Status();
  EXPECT_EQ(s.State, "connected");
  EXPECT_EQ(s.Up, 0);
  ASSERT_FALSE(d->Disconnect());
}
#endif

// ---- settings ---------------------------------------------------------------------

TEST_F(DaemonTest, InvalidRoutingChangesNothing) {
  seedState();
  start();
  const uint64_t v = TestPeer::version(*d);
  routing::Routing bad;
  bad.Rules.push_back({"domain", {"not a domain"}, "direct"});
  base::Error e = d->Update(std::string("A"), true, bad);
  ASSERT_TRUE(problemOf(e));
  EXPECT_EQ(problemOf(e)->Code, "invalid_rule");
  EXPECT_THAT(problemOf(e)->Message, StartsWith("правило 1: "));
  ipc::Status s = d->Status();
  EXPECT_EQ(s.Version, v);
  EXPECT_EQ(s.Selected, "");
  EXPECT_FALSE(s.AutoConnect);
  EXPECT_EQ(s.ErrorCode, "");
  EXPECT_FALSE(storeIn(dir).load()->AutoConnect);

  // A valid change, even an empty one, is stored and bumps.
  ASSERT_FALSE(d->Update(std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(TestPeer::version(*d), v + 1);
  routing::Routing good;
  good.Rules.push_back({"domain", {"Example.COM"}, "direct"});
  ASSERT_FALSE(d->Update(std::string(""), true, good));
  s = d->Status();
  EXPECT_TRUE(s.AutoConnect);
  ASSERT_EQ(s.Routing.Rules.size(), 1u);
  EXPECT_EQ(s.Routing.Rules[0].Values[0], "domain:example.com");
  EXPECT_EQ(storeIn(dir).load()->Routing.Rules.size(), 1u);
}

TEST_F(DaemonTest, SettingsChangeWhileConnectedReapplies) {
  seedState();
  start();
  ASSERT_FALSE(d->Connect(Context()));
  ASSERT_EQ(core->startCount(), 1u);
  routing::Routing r;
  r.Default = "direct";
  ASSERT_FALSE(d->Update(std::nullopt, std::nullopt, r));
  EXPECT_EQ(core->startCount(), 2u);
  EXPECT_THAT(core->lastConfig(), HasSubstr("192.0.2.53"));  // the system's DNS
  EXPECT_EQ(d->Status().State, "connected");

  // A re-apply that fails disconnects and records the problem.
  core->startErr = base::Error::New("boom");
  base::Error e = d->Update(std::string("A"), std::nullopt, std::nullopt);
  ASSERT_TRUE(problemOf(e));
  EXPECT_EQ(d->Status().State, "disconnected");
  EXPECT_EQ(d->Status().ErrorCode, "network");
}

// ---- loops --------------------------------------------------------------------------

// Right after a connect the core's observatory has no results yet: the
// comparison's stand for each server until the observatory has its own.
TEST_F(DaemonTest, ComparisonStandsUntilTheObservatoryAnswers) {
  seedState();
  start();
  ASSERT_FALSE(d->Connect(Context()));
  TestPeer::sample(*d);  // the observatory has nothing yet
  ipc::Status s = d->Status();
  ASSERT_EQ(s.Servers.size(), 2u);
  EXPECT_TRUE(s.Servers[0].Alive);
  EXPECT_EQ(s.Servers[0].Delay, 80);
  EXPECT_TRUE(s.Servers[1].Alive);
  EXPECT_EQ(s.Servers[1].Delay, 30);
  EXPECT_EQ(s.Active, "B");

  // A result for one server replaces its measurement; the other keeps its.
  core->obs = {{"p0", true, 20, ""}};
  TestPeer::sample(*d);
  s = d->Status();
  EXPECT_EQ(s.Servers[0].Delay, 20);
  EXPECT_EQ(s.Servers[1].Delay, 30);
  EXPECT_EQ(s.Active, "A");

  // Once answered, the observatory alone counts, also when it later says
  // nothing of a server.
  core->obs = {{"p1", false, 0, "timeout"}};
  TestPeer::sample(*d);
  core->obs = {};
  TestPeer::sample(*d);
  s = d->Status();
  EXPECT_FALSE(s.Servers[0].Alive);
  EXPECT_FALSE(s.Servers[1].Alive);
  EXPECT_EQ(s.Active, "A");

  // A reconnect compares again; a disconnect forgets the comparison.
  ASSERT_FALSE(d->Disconnect());
  ASSERT_FALSE(d->Connect(Context()));
  TestPeer::sample(*d);
  EXPECT_EQ(d->Status().Active, "B");
  ASSERT_FALSE(d->Disconnect());
  EXPECT_FALSE(d->Status().Servers[1].Alive);
}

TEST_F(DaemonTest, SampleBumpsOnlyOnChange) {
  seedState();
  start();
  ASSERT_FALSE(d->Connect(Context()));
  core->upSum = 100;
  core->downSum = 200;
  core->obs = {{"p0", true, 40, ""}, {"p1", false, 0, "timeout"}};
  uint64_t v = TestPeer::version(*d);
  TestPeer::sample(*d);
  EXPECT_EQ(TestPeer::version(*d), v + 1);
  TestPeer::sample(*d);
  EXPECT_EQ(TestPeer::version(*d), v + 1);
  ipc::Status s = d->Status();
  EXPECT_EQ(s.Up, 100);
  EXPECT_EQ(s.Down, 200);
  EXPECT_EQ(s.Active, "A");
  EXPECT_EQ(s.Servers[1].Error, "timeout");

  // The core's texts name servers by their outbound tags; the status by
  // the names the user knows, those of other servers too. What only looks
  // like a server's tag stays as it is.
  core->obs = {
      {"p0", false, 0, R"(dial tcp 192.0.2.9:443 > outbound "p0" > trojan 192.0.2.1:443 > EOF)"},
      {"p1", false, 0, R"(outbound "p0" > outbound "p1" > outbound "p7" > outbound "direct")"}};
  TestPeer::sample(*d);
  s = d->Status();
  EXPECT_EQ(s.Servers[0].Error, R"(dial tcp 192.0.2.9:443 > server "A" > trojan 192.0.2.1:443 > EOF)");
  EXPECT_EQ(s.Servers[1].Error,
            R"(server "A" > server "B" > outbound "p7" > outbound "direct")");

  // A core answering nonsense (unknown tags, negative sums) shows as it is
  // and breaks nothing.
  core->upSum = -5;
  core->obs = {{"zz", true, -3, ""}, {"", false, 0, "\n"}};
  TestPeer::sample(*d);
  s = d->Status();
  EXPECT_EQ(s.Up, -5);
  EXPECT_FALSE(s.Servers[0].Alive);
  EXPECT_EQ(s.Active, "A");  // nothing alive: the first server
}

// A connect that its client left runs on, and the service's stop ends it
// while it waits for the backend; Run then returns.
TEST_F(DaemonTest, StopEndsAConnectUnderWay) {
  seedState();
  start();
  base::Event never;
  cl.set([&](cloud& c) { c.holdBackend = never; });
  auto [runCtx, stop] = base::WithCancel(Context());
  std::jthread runner([&, c = runCtx] { d->Run(c); });

  auto [request, leave] = base::WithCancel(Context());
  auto connect = std::async(std::launch::async,
                            [&, r = request] { return d->Connect(base::WithoutCancel(r)); });
  ASSERT_TRUE(eventually([&] { return cl.count("GET /v1/me") == 1; }));
  leave();
  EXPECT_EQ(connect.wait_for(300ms), std::future_status::timeout);

  stop();
  bool ended = connect.wait_for(10s) == std::future_status::ready;
  never.Fire();  // lets a connect that ignored the stop go, so the test ends
  ASSERT_TRUE(ended);
  EXPECT_TRUE(problemOf(connect.get()));
  runner.join();
  EXPECT_EQ(d->Status().State, "disconnected");
  EXPECT_EQ(core->startCount(), 0u);
}

TEST_F(DaemonTest, DeadCoreReconnectsEverySecondUntilItWorks) {
  seedState();
  Options o = options();
  o.SampleEvery = 50ms;
  start(o);
  ASSERT_FALSE(d->Connect(Context()));
  runner r{*d};
  // The reconnect's account step fails: the state stays "connected" without
  // a configuration, and the next samples keep trying.
  cl.set([](cloud& c) {
    c.active = false;
    c.reason = "blocked";
  });
  core->die();
  ASSERT_TRUE(eventually([&] { return cl.count("GET /v1/me") >= 4; }));
  EXPECT_EQ(d->Status().State, "connected");
  EXPECT_EQ(d->Status().ErrorCode, "blocked");
  EXPECT_FALSE(TestPeer::config(*d));
  EXPECT_TRUE(logs.has("the core exited, reconnecting"));

  cl.set([](cloud& c) { c.active = true; });
  ASSERT_TRUE(eventually([&] { return core->Alive() && TestPeer::config(*d).has_value(); }));
  EXPECT_EQ(d->Status().State, "connected");
  EXPECT_TRUE(eventually([&] { return d->Status().ErrorCode.empty(); }));
}

// The refusing stand-ins are set before the core starts, stay across its
// restarts (no Down between them) and go with the teardown; one that cannot
// be set is a network problem that starts no core.
TEST_F(DaemonTest, FailClosedFromConnectToTeardown) {
  seedState();
  start();
  bool guardedAtStart = false;
  core->onStart = [&] {
    std::lock_guard l(net->mu);
    guardedAtStart = net->guarded;
  };
  ASSERT_FALSE(d->Connect(Context()));
  EXPECT_TRUE(guardedAtStart);
  int downs;
  {
    std::lock_guard l(net->mu);
    downs = net->downs;
  }
  routing::Routing rt;
  rt.Rules = {{"domain", {"example.org"}, "direct"}};
  ASSERT_FALSE(d->Update(std::nullopt, std::nullopt, rt));
  ASSERT_EQ(core->startCount(), 2u);  // restarted
  {
    std::lock_guard l(net->mu);
    EXPECT_EQ(net->downs, downs) << "no gap in the stand-ins while the core restarts";
    EXPECT_TRUE(net->guarded);
  }
  ASSERT_FALSE(d->Disconnect());
  {
    std::lock_guard l(net->mu);
    EXPECT_FALSE(net->guarded);
    net->guardErr = base::Error::New("refuse IPv4: operation not permitted");
  }
  base::Error e = d->Connect(Context());
  ASSERT_TRUE(problemOf(e));
  EXPECT_EQ(problemOf(e)->Code, "network");
  EXPECT_EQ(problemOf(e)->Message,
            "Не удалось настроить сеть: refuse IPv4: operation not permitted");
  EXPECT_EQ(core->startCount(), 2u);
  EXPECT_EQ(d->Status().State, "disconnected");
}

// A core that dies and then cannot be started again: the state stays
// "connected" (never a "disconnected" in between), the stand-ins stay, and
// the reconnect is tried once a sample until the core starts. The warning
// comes once, for the death, not for every try.
TEST_F(DaemonTest, DeadCoreThatCannotStartStaysConnectedAndIsRetried) {
  seedState();
  Options o = options();
  o.SampleEvery = 20ms;
  start(o);
  ASSERT_FALSE(d->Connect(Context()));
  runner r{*d};
  core->startErr = base::Error::New("exec: permission denied");
  core->die();
  std::set<std::string> states;
  auto watch = [&](std::chrono::milliseconds span) {
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      states.insert(d->Status().State);
      std::this_thread::sleep_for(2ms);
    }
  };
  ASSERT_TRUE(eventually([&] { return core->startCount() >= 4; }));
  watch(200ms);
  EXPECT_EQ(states, std::set<std::string>{"connected"});
  EXPECT_EQ(d->Status().ErrorCode, "network");
  {
    std::lock_guard l(net->mu);
    EXPECT_TRUE(net->guarded);
  }
  {
    std::lock_guard l(core->mu);
    core->startErr = {};
  }
  ASSERT_TRUE(eventually([&] { return core->Alive() && TestPeer::config(*d).has_value(); }));
  watch(100ms);
  EXPECT_EQ(states, std::set<std::string>{"connected"});
  EXPECT_TRUE(eventually([&] { return d->Status().ErrorCode.empty(); }));
  std::lock_guard l(logs.mu);
  EXPECT_EQ(std::count_if(logs.lines.begin(), logs.lines.end(),
                          [](const std::string& line) {
                            return line.find("the core exited, reconnecting") != std::string::npos;
                          }),
            1);
}

// A disconnect stops the core on purpose: a sample that sees the stopped
// core meanwhile neither warns nor reconnects.
TEST_F(DaemonTest, CoreStoppedOnPurposeIsNoDeath) {
  seedState();
  Options o = options();
  o.SampleEvery = 10ms;
  start(o);
  ASSERT_FALSE(d->Connect(Context()));
  runner r{*d};
  // Let the resumed connect (the connection was up) finish first.
  ASSERT_TRUE(eventually([&] { return cl.count("/config?") >= 2; }));
  TestPeer::idle(*d);
  // The stop waits until the sampler has seen the core down.
  std::atomic<bool> seen{false};
  core->onStop = [&] { (void)eventually([&] { return seen.load(); }, 2s); };
  std::jthread sampler([&] {
    // The loop's own sample finds the core down while the disconnect runs.
    (void)eventually([&] { return !core->Alive(); }, 5s);
    std::this_thread::sleep_for(30ms);
    seen = true;
  });
  ASSERT_FALSE(d->Disconnect());
  sampler.join();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(logs.has("the core exited, reconnecting"));
  EXPECT_EQ(core->startCount(), 1u);
  EXPECT_EQ(d->Status().State, "disconnected");
}

// Going back to automatic from a chosen server restarts the core with the
// balancer; the new core's observatory has nothing yet, so the last results
// stay in the status and the fastest live server is the fallback the new
// balancer uses at once.
TEST_F(DaemonTest, BackToAutomaticKeepsTheHealthAndFallsBackToTheFastestLive) {
  seedState([](persisted& p) { p.Selected = "A"; });
  Options o = options();
  o.SampleEvery = 20ms;
  start(o);
  ASSERT_FALSE(d->Connect(Context()));
  runner r{*d};
  {
    std::lock_guard l(core->mu);
    core->obs = {{"p0", false, 0, "timeout"}, {"p1", true, 35, ""}};
  }
  ASSERT_TRUE(eventually([&] {
    auto s = d->Status();
    return s.Servers.size() == 2 && s.Servers[1].Alive == true;
  }));
  // The new core answers nothing for a while.
  core->onStart = [&] {
    std::lock_guard l(core->mu);
    core->obs.clear();
  };
  ASSERT_FALSE(d->Update(std::string(), std::nullopt, std::nullopt));
  EXPECT_EQ(core->startCount(), 2u);
  EXPECT_THAT(core->lastConfig(), HasSubstr("\"fallbackTag\": \"p1\""));
  std::this_thread::sleep_for(100ms);  // samples of the silent observatory
  auto s = d->Status();
  ASSERT_EQ(s.Servers.size(), 2u);
  EXPECT_EQ(s.Servers[0].Alive, false);
  EXPECT_EQ(s.Servers[0].Error, "timeout");
  EXPECT_EQ(s.Servers[1].Alive, true);
  EXPECT_EQ(s.Servers[1].Delay, 35);
  EXPECT_EQ(s.Active, "B");
  // A re-apply with nothing changed still restarts nothing.
  TestPeer::reapply(*d);
  EXPECT_EQ(core->startCount(), 2u);
}

// A connect whose core cannot start ends "disconnected" with the problem;
// with auto-connect on it is tried again once a sample until the cause is
// gone, without it (and with the connection not up before) it is not.
TEST_F(DaemonTest, CoreThatFailedToStartIsRetriedWhileAutoConnectIsOn) {
  for (bool autoConnect : {true, false}) {
    SCOPED_TRACE(autoConnect);
    core = std::make_shared<fakeCore>();
    seedState([&](persisted& p) { p.AutoConnect = autoConnect; });
    Options o = options();
    o.SampleEvery = 20ms;
    core->startErr = base::Error::New("exec: permission denied");
    start(o);
    {
      runner r{*d};
      if (!autoConnect) {
        base::Error e = d->Connect(Context());
        ASSERT_TRUE(problemOf(e));
        EXPECT_EQ(problemOf(e)->Code, "network");
      }
      ASSERT_TRUE(eventually([&] { return core->startCount() >= 1; }));
      std::this_thread::sleep_for(200ms);
      // Between tries (each one "connecting" for a moment) it is down.
      EXPECT_TRUE(eventually([&] { return d->Status().State == "disconnected"; }));
      EXPECT_EQ(d->Status().ErrorCode, "network");
      if (!autoConnect) {
        EXPECT_EQ(core->startCount(), 1u);
        continue;
      }
      EXPECT_GE(core->startCount(), 4u);
      {
        std::lock_guard l(core->mu);
        core->startErr = {};
      }
      ASSERT_TRUE(eventually([&] { return d->Status().State == "connected"; }));
      // The problem is cleared right after the state is set.
      EXPECT_TRUE(eventually([&] { return d->Status().ErrorCode.empty(); }));
    }
    d.reset();
  }
}

TEST_F(DaemonTest, InterfaceChangeReconnectsAndNegativeWatchIsOff) {
  seedState();
  Options o = options();
  o.WatchInterface = 30ms;
  start(o);
  ASSERT_FALSE(d->Connect(Context()));
  {
    runner r{*d};
    // Let the resumed connect (the connection was up) finish first.
    ASSERT_TRUE(eventually([&] { return cl.count("/config?") >= 2; }));
    TestPeer::idle(*d);
    net->setInterface("wlan0");
    ASSERT_TRUE(eventually([&] { return core->startCount() == 2; }));
    EXPECT_TRUE(logs.has("network changed, reconnecting"));
    EXPECT_THAT(core->lastConfig(), HasSubstr("\"interface\": \"wlan0\""));
  }
  // Run's end shut the connection down but keeps the record that it was up.
  EXPECT_EQ(d->Status().State, "disconnected");
  EXPECT_TRUE(storeIn(dir).load()->WasConnected);

  d.reset();
  o.WatchInterface = -1s;
  start(o);
  {
    runner r{*d};  // resumes: the connection was up
    ASSERT_TRUE(eventually([&] { return d->Status().State == "connected"; }));
    const size_t n = core->startCount();
    net->setInterface("eth9");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(core->startCount(), n);
  }
}

TEST_F(DaemonTest, RunFirstUndoesWhatAServiceThatDiedConnectedLeft) {
  start();
  auto downs = [&] {
    std::lock_guard l(net->mu);
    return net->downs;
  };
  EXPECT_EQ(downs(), 0);  // not when the object is made: a second service makes one too
  runner r{*d};
  EXPECT_TRUE(eventually([&] { return downs() == 1; }));
}

// A service that died connected left its stand-ins; when the connection
// resumes they stay until it is up, so nothing goes around the tunnel in
// between; a resumption whose account step fails takes them away, and so
// does the stop.
TEST_F(DaemonTest, ResumptionKeepsTheStandInsOfAServiceThatDiedConnected) {
  for (bool access : {true, false}) {
    SCOPED_TRACE(access);
    net = std::make_shared<fakeNet>();
    net->guarded = true;  // left behind
    cl.set([&](cloud& c) { c.active = access; });
    seedState([](persisted& p) { p.WasConnected = true; });
    start();
    {
      runner r{*d};
      if (access) {
        ASSERT_TRUE(eventually([&] { return d->Status().State == "connected"; }));
        std::lock_guard l(net->mu);
        EXPECT_EQ(net->downs, 0);
        EXPECT_TRUE(net->guarded);
      } else {
        ASSERT_TRUE(eventually([&] { return d->Status().ErrorCode == "no_access"; }));
        EXPECT_EQ(d->Status().State, "disconnected");
        std::lock_guard l(net->mu);
        EXPECT_FALSE(net->guarded);
      }
    }
    std::lock_guard l(net->mu);
    EXPECT_FALSE(net->guarded) << "the stop takes them away";
    d.reset();
  }
}

TEST_F(DaemonTest, RefreshTickerRefreshesWhileSignedInAndNoneMeansNoCategoryTask) {
  seedState();
  Options o = options();
  o.RefreshEvery = 40ms;
  // "none": no category-list task at all.
  std::atomic<int> listRequests{0};
  o.GeositeHTTP = [&](const Context&,
                      const base::http::Request&) -> base::Result<base::http::Response> {
    ++listRequests;
    return reply(404, "");
  };
  start(o);
  runner r{*d};
  ASSERT_TRUE(eventually([&] { return cl.count("GET /v1/me") >= 2; }));
  EXPECT_EQ(listRequests.load(), 0);
  EXPECT_EQ(d->Status().State, "disconnected");  // a refresh never connects
  EXPECT_FALSE(d->Status().Refreshed.IsZero());
}

// A one-category list ("category-ru" with "ya.ru") in the list's wire form.
std::string geositeList() {
  auto field = [](char tag, const std::string& v) {
    return std::string(1, tag) + char(v.size()) + v;
  };
  std::string domain = std::string("\x08\x02", 2) + field(0x12, "ya.ru");
  std::string entry = field(0x0A, "category-ru") + field(0x12, domain);
  return field(0x0A, entry);
}

TEST_F(DaemonTest, CategoryListUpdateReappliesOnlyWhenRoutingUsesIt) {
  const std::string list = geositeList();
  const std::string sum = base::HexEncode(base::Sha256(list));
  const std::string rel = "http://127.0.0.1:9/releases/download/202612/dlc.dat";
  for (bool ru : {false, true}) {
    seedState([&](persisted& p) { p.Routing.RU = ru; });
    Options o = options();
    o.GeositeSource = "http://127.0.0.1:9/latest/dlc.dat";
    o.GeositeHTTP = [&](const Context&,
                        const base::http::Request& r) -> base::Result<base::http::Response> {
      if (r.method == "HEAD") {
        auto a = reply(302, "");
        a.headers.emplace_back("Location", rel + ".sha256sum");
        return a;
      }
      if (r.url == rel + ".sha256sum") return reply(200, sum + "  dlc.dat\n");
      if (r.url == rel) return reply(200, list);
      return reply(404, "");
    };
    start(o);
    ASSERT_FALSE(d->Connect(Context()));
    ASSERT_FALSE(d->Status().Geosite);
    const size_t starts = core->startCount();
    {
      runner r{*d};
      ASSERT_TRUE(eventually([&] { return d->Status().Geosite.has_value(); }));
      EXPECT_EQ(d->Status().Geosite->Version, "202612");
      EXPECT_TRUE(eventually([&] { return logs.has("category list updated"); }));
      if (ru) {
        ASSERT_TRUE(eventually([&] { return core->startCount() == starts + 1; }));
        EXPECT_THAT(core->lastConfig(), HasSubstr("ext:dlc.dat:category-ru"));
      } else {
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(core->startCount(), starts);
      }
    }
    d.reset();
    std::filesystem::remove_all(base::PathOf(base::JoinPath(dir, "geo")));
  }
}

// ---- account -------------------------------------------------------------------------

std::string queryValue(const std::string& url, const std::string& key) {
  auto q = url.find('?');
  for (const std::string& kv : base::Split(url.substr(q + 1), "&")) {
    if (kv.starts_with(key + "=")) {
      std::string out;
      base::http::QueryUnescape(kv.substr(key.size() + 1), &out);
      return out;
    }
  }
  return {};
}

TEST_F(DaemonTest, SignInReplacePasteAndCancel) {
  start();
  base::Error none = d->PasteLogin(Context(), "x");
  ASSERT_TRUE(problemOf(none));
  EXPECT_EQ(problemOf(none)->Code, "no_login");

  auto first = d->BeginLogin(Context());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(d->Status().Login, *first);
  auto second = d->BeginLogin(Context());
  ASSERT_TRUE(second);
  ASSERT_NE(*first, *second);
  // The first waiter ends ("sign-in cancelled") without touching the new one.
  ASSERT_TRUE(eventually([&] { return logs.has("sign-in cancelled"); }));
  EXPECT_EQ(d->Status().Login, *second);

  // Pasted text that is no callback, and a wrong state: the sign-in stays.
  base::Error e = d->PasteLogin(Context(), "hello");
  ASSERT_TRUE(problemOf(e));
  EXPECT_EQ(problemOf(e)->Code, "bad_redirect");
  EXPECT_THAT(problemOf(e)->Message, StartsWith("это не адрес возврата"));
  e = d->PasteLogin(Context(), "http://127.0.0.1:1/callback?code=c&state=wrong");
  ASSERT_TRUE(problemOf(e));
  EXPECT_EQ(problemOf(e)->Message, "state does not match this sign-in");
  EXPECT_EQ(d->Status().Login, *second);

  // The right state completes it (blanks around are fine); the account is
  // refreshed, not connected, since auto-connect is off.
  std::string state = queryValue(*second, "state");
  ASSERT_FALSE(
      d->PasteLogin(Context(), "  http://127.0.0.1:1/callback?code=c&state=" + state + " "));
  ASSERT_TRUE(eventually([&] { return d->Status().SignedIn && cl.count("GET /v1/me") == 1; }));
  ASSERT_TRUE(eventually([&] { return !d->Status().Refreshed.IsZero(); }));
  EXPECT_EQ(d->Status().Login, "");
  EXPECT_EQ(d->Status().State, "disconnected");
  EXPECT_TRUE(storeIn(dir).load()->session().has_value());

  // Cancelling with nothing pending changes nothing.
  const uint64_t v = TestPeer::version(*d);
  d->CancelLogin();
  EXPECT_EQ(TestPeer::version(*d), v);

  // A cancel ends a pending sign-in once its waiter notices.
  ASSERT_TRUE(d->BeginLogin(Context()));
  d->CancelLogin();
  ASSERT_TRUE(eventually([&] { return d->Status().Login.empty(); }));

  // A pasted address that carries the identity server's error ends it.
  auto third = d->BeginLogin(Context());
  ASSERT_TRUE(third);
  e = d->PasteLogin(Context(), "http://127.0.0.1:1/callback?error=access_denied&state=" +
                                   queryValue(*third, "state"));
  ASSERT_TRUE(problemOf(e));
  EXPECT_EQ(problemOf(e)->Code, "bad_redirect");
  EXPECT_THAT(problemOf(e)->Message, HasSubstr("access_denied"));
  ASSERT_TRUE(eventually([&] { return d->Status().Login.empty(); }));
}

TEST_F(DaemonTest, SignInWithAutoConnectConnectsAndTimesOut) {
  seedState([](persisted& p) { p.AutoConnect = true; }, false);
  Options o = options();
  o.LoginLimit = 300ms;
  start(o);
  auto url = d->BeginLogin(Context());
  ASSERT_TRUE(url);
  ASSERT_FALSE(d->PasteLogin(
      Context(), "http://127.0.0.1:1/callback?code=c&state=" + queryValue(*url, "state")));
  ASSERT_TRUE(eventually([&] { return d->Status().State == "connected"; }));
  ASSERT_FALSE(d->Disconnect());

  // Nobody completes the next one: it ends after the limit.
  ASSERT_TRUE(d->BeginLogin(Context()));
  ASSERT_TRUE(eventually([&] { return d->Status().Login.empty(); }, 5s));
}

TEST_F(DaemonTest, SignOutForgetAndOffline) {
  seedState();
  start();
  ASSERT_FALSE(d->Connect(Context()));

  // Offline with forget: fails with "offline" and keeps the session.
  cl.set([](cloud& c) { c.offline = true; });
  base::Error e = d->Logout(Context(), true);
  ASSERT_TRUE(problemOf(e));
  EXPECT_EQ(problemOf(e)->Code, "offline");
  ipc::Status s = d->Status();
  EXPECT_TRUE(s.SignedIn);
  EXPECT_EQ(s.State, "disconnected");
  EXPECT_EQ(s.ErrorCode, "offline");

  // The device is already gone at the backend: a normal sign-out.
  cl.set([](cloud& c) {
    c.offline = false;
    c.deleteCode = "not_found";
  });
  ASSERT_FALSE(d->Logout(Context(), true));
  s = d->Status();
  EXPECT_FALSE(s.SignedIn);
  EXPECT_FALSE(s.Access);
  EXPECT_FALSE(s.Device);
  EXPECT_TRUE(s.Servers.empty());
  EXPECT_EQ(s.ErrorCode, "");
  auto rec = storeIn(dir).load();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->DeviceID, "");
  EXPECT_EQ(rec->Session, "");
  EXPECT_EQ(rec->Servers, "");
  EXPECT_EQ(cl.count("identity /oauth2/revoke"), 1u);
}

TEST_F(DaemonTest, SignOutForgetRevokesTheTokenRenewedByTheDeletion) {
  seedState();
  start();
  // The deletion is refused once: the session is renewed, which rotates the
  // refresh token, and the deletion goes through with the new one.
  cl.set([](cloud& c) { c.unauthorized = 1; });
  ASSERT_FALSE(d->Logout(Context(), true));
  EXPECT_EQ(cl.count("DELETE"), 2u);
  EXPECT_EQ(cl.count("identity /oauth2/token"), 1u);
  std::vector<std::string> revoked;
  cl.set([&](cloud& c) { revoked = c.revoked; });
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_THAT(revoked[0], HasSubstr("token=r2&"));
  EXPECT_FALSE(d->Status().SignedIn);
}

TEST_F(DaemonTest, SignOutWithoutForgetKeepsTheDeviceAndWorksOffline) {
  seedState([](persisted& p) { p.Selected = "B"; });
  start();
  cl.set([](cloud& c) { c.offline = true; });
  ASSERT_FALSE(d->Logout(Context(), false));
  EXPECT_TRUE(logs.has("revoke"));
  auto rec = storeIn(dir).load();
  EXPECT_EQ(rec->DeviceID, "dev-1");
  EXPECT_EQ(rec->Selected, "B");
  EXPECT_FALSE(d->Status().SignedIn);
  EXPECT_EQ(cl.count("DELETE"), 0u);
}

TEST_F(DaemonTest, UpdateRequests) {
  start();
  base::Error e = d->CheckUpdate(Context());
  ASSERT_TRUE(problemOf(e));
  EXPECT_EQ(problemOf(e)->Code, "no_updates");
  EXPECT_EQ(problemOf(d->InstallUpdate())->Code, "no_updates");

  d.reset();
  version = "v0.4.3";
  start();
  ASSERT_TRUE(d->Status().Update);
  EXPECT_EQ(d->Status().Update->PageURL, "http://127.0.0.1:9/download");
  e = d->InstallUpdate();
  ASSERT_TRUE(problemOf(e));
  EXPECT_EQ(problemOf(e)->Code, "update_manual");
  EXPECT_EQ(problemOf(e)->Message, "Это обновление ставится вручную: http://127.0.0.1:9/download");
  // The catalog is a closed loopback port: the check fails as offline.
  e = d->CheckUpdate(Context());
  ASSERT_TRUE(e);
  EXPECT_EQ(describe(e).first, "offline");
}

#ifndef _WIN32
// ---- against the sandbox of outside services ----------------------------------

// The whole account road over real HTTP: a browser sign-in through the
// identity server's redirect, the account, the device, the servers with real
// delay probes through the sandbox's proxies, the category list, the update
// check and a sign-out that removes the device.
TEST_F(DaemonTest, SandboxSignInConnectAndSignOut) {
  httptest::Sandbox sb;
  ASSERT_TRUE(sb.Start(R"({"catalog": {"latest": "v0.5.0"}})")) << sb.Failure();
  auto ports = base::ParseJson(sb.Ports());
  ASSERT_TRUE(ports);
  auto str = [&](const char* k) { return (*ports)[k].get<std::string>(); };
  httptest::SetEnv("ORVANE_STAVEL_ISSUER", str("issuer").c_str());
  httptest::SetEnv("ORVANE_STAVEL_API", str("api").c_str());
  httptest::SetEnv("ORVANE_STAVEL_CATALOG", str("catalog").c_str());
  httptest::SetEnv("ORVANE_STAVEL_GEOSITE", str("geo_source").c_str());
  httptest::SetEnv("ORVANE_STAVEL_PROBE_URL", str("probe").c_str());

  // Bound to no interface, so the probes reach the sandbox on loopback.
  net->setInterface("");
  Options o;
  o.Version = "v0.4.3";
  o.StateDir = dir;
  o.Core = core;
  o.Net = net;
  o.Log = &logs.logger;
  start(o);
  runner r{*d};
  ASSERT_TRUE(eventually([&] { return d->Status().Geosite.has_value(); }));
  ASSERT_TRUE(eventually([&] {
    auto u = d->Status().Update;
    return u && u->Version == "0.5.0";
  }));

  auto url = d->BeginLogin(Context());
  ASSERT_TRUE(url) << url.error().Text();
  // What the browser does: the identity server redirects to the callback.
  base::http::Request req;
  req.url = *url;
  req.followRedirects = true;
  req.timeout = 10s;
  auto page = base::http::Do(Context(), req);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr("Вход выполнен"));
  ASSERT_TRUE(eventually([&] { return !d->Status().Refreshed.IsZero(); }));
  ipc::Status s = d->Status();
  EXPECT_TRUE(s.SignedIn);
  EXPECT_EQ(s.Email, "user@example.com");
  ASSERT_TRUE(s.Device);
  EXPECT_EQ(s.Servers.size(), 2u);

  ASSERT_FALSE(d->Connect(Context()));
  s = d->Status();
  EXPECT_EQ(s.State, "connected");
  for (const ipc::Server& sv : s.Servers) EXPECT_EQ(sv.Alive, true) << sv.Name << ": " << sv.Error;
  EXPECT_FALSE(s.Active.empty());

  ASSERT_FALSE(d->Logout(Context(), true));
  EXPECT_FALSE(d->Status().SignedIn);
  EXPECT_THAT(sb.Get("/_state"), HasSubstr("\"devices\": []"));
}

#endif

#ifdef _WIN32
// The state folder's access list as the system reads it back: protected
// (nothing inherited), full control for the system, the administrators and
// the account the service runs as, inherited by what is made inside; a
// folder that belongs to another account, or a link, is refused untouched.
TEST(DaemonHost, StateFolderIsPrivateAndAStrangersFolderIsRefused) {
  const std::string root =
      base::PathText(std::filesystem::temp_directory_path() /
                     base::PathOf(base::Sprintf("состояние-acl-%d", static_cast<int>(::getpid()))));
  std::filesystem::remove_all(base::PathOf(root));
  const std::string parent = base::JoinPath(root, "Orvane"), dir = base::JoinPath(parent, "Stavel");
  ASSERT_FALSE(SecureStateDir(dir, true));
  ASSERT_FALSE(SecureStateDir(dir, true)) << "a second start takes its own folder again";
  // Wine keeps no access list of a folder (it answers one made from the
  // Unix mode): what the system reads back is checked on Windows only.
  const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (wine) std::printf("Wine keeps no folder access lists: not read back\n");
  for (const std::string& folder : wine ? std::vector<std::string>{} : std::vector{parent, dir}) {
    SCOPED_TRACE(folder);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(
        GetNamedSecurityInfoW(base::Widen(folder).c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
        static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    ACL_SIZE_INFORMATION info{};
    GetAclInformation(dacl, &info, sizeof info, AclSizeInformation);
    std::vector<std::string> aces;
    for (DWORD i = 0; i < info.AceCount; ++i) {
      ACCESS_ALLOWED_ACE* ace = nullptr;
      ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
      EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
      EXPECT_EQ(ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
      EXPECT_EQ(ace->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS));
      wchar_t* text = nullptr;
      ConvertSidToStringSidW(&ace->SidStart, &text);
      aces.push_back(base::Narrow(text));
      LocalFree(text);
    }
    LocalFree(sd);
    ASSERT_GE(aces.size(), 2u);
    EXPECT_EQ(aces[0], "S-1-5-18");
    EXPECT_EQ(aces[1], "S-1-5-32-544");
    EXPECT_LE(aces.size(), 3u) << "only the service's own account beside them";
  }

  // A folder made beforehand by another account.
  const std::string planted = base::JoinPath(root, "planted");
  ASSERT_FALSE(base::MkdirAll(planted));
  PSID stranger = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-21-1-2-3-4242", &stranger));
  SetNamedSecurityInfoW(const_cast<wchar_t*>(base::Widen(planted).c_str()), SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION, stranger, nullptr, nullptr, nullptr);
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR osd = nullptr;
  GetNamedSecurityInfoW(base::Widen(planted).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                        &owner, nullptr, nullptr, nullptr, &osd);
  const bool given = owner && EqualSid(owner, stranger);
  LocalFree(osd);
  LocalFree(stranger);
  if (given) {
    base::Error e = SecureStateDir(planted, false);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Text().find("belongs to S-1-5-21-1-2-3-4242"), std::string::npos) << e.Text();
    EXPECT_NE(e.Text().find("refused"), std::string::npos) << e.Text();
  } else {
    std::printf("this system keeps no folder owner the test gives: the refusal is not shown\n");
  }
  std::filesystem::remove_all(base::PathOf(root));
}
#endif

// The core child takes the asset folder from the environment: a value
// outside the ANSI code page must reach both the process's block, which the
// child inherits, and the C runtime's copy whole.
TEST(DaemonHost, SetEnvKeepsTextOutsideTheCodePage) {
  for (const std::string value : {"C:\\users\\Пользователь Тест\\AppData\\geo", "plain", "日本"}) {
    setEnv("STAVEL_TEST_ENV", value);
    EXPECT_EQ(base::Getenv("STAVEL_TEST_ENV"), value);
#ifdef _WIN32
    const wchar_t* crt = _wgetenv(L"STAVEL_TEST_ENV");
    ASSERT_NE(crt, nullptr);
    EXPECT_EQ(base::Narrow(crt), value);
#endif
  }
}

}  // namespace
}  // namespace stavel::daemon
