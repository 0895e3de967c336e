// The service core's status: built from memory for every status request and
// every long poll that a change wakes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "internal/base/json.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/store.h"

namespace stavel::daemon {
namespace {

// Answers at once with empty results; an empty base::Error means success. No engine process is
// started, so the time measured is the daemon's own.
class idleCore : public Core {
 public:
  std::vector<engine::Health> Observation() override { return {}; }
  base::Error Start(std::string_view) override { return {}; }
  base::Error Stop() override { return {}; }
  int64_t Sum(const std::vector<std::string>&) override { return 0; }
};

// Reports a fixed interface and accepts every change without touching the system's network, so no
// root is needed.
class idleNet : public Net {
 public:
  base::Result<netcfg::Bind> Binding() override { return netcfg::Bind{0, "eth0"}; }
  base::Error Guard(const netcfg::Config&) override { return {}; }
  void Down(const netcfg::Config&) override {}
  std::vector<std::string> SystemDNS() override { return {}; }
  base::Error Up(const base::Context&, const netcfg::Config&) override { return {}; }
};

// A service with n saved servers and nothing outside the process.
struct service {
  std::string dir;
  // The daemon keeps a pointer to this logger through its options, so it is declared before d and
  // outlives it.
  base::Logger quiet;
  std::unique_ptr<Daemon> d;

  explicit service(int n) {
    // Replaces any values from the caller's environment before the daemon is made, so requests to
    // these services would stay on this machine.
    for (const char* v : {"ORVANE_STAVEL_ISSUER", "ORVANE_STAVEL_API", "ORVANE_STAVEL_CATALOG"})
      setenv(v, "http://127.0.0.1:9", 1);
    // mkdtemp writes the final name into its argument, which therefore has to be a writable array.
    char tmpl[] = "/tmp/daemon-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    base::Json list = base::Json::array();
    for (int i = 0; i < n; ++i)
      list.push_back(
          {{"remarks", "Сервер " + std::to_string(i)},
           {"outbounds",
            {{{"tag", "proxy"},
              {"protocol", "socks"},
              {"settings", {{"servers", {{{"address", "192.0.2.1"}, {"port", 1080}}}}}}}}}});
    // Saved before Daemon::New, so the daemon finds the servers in its state directory when it
    // starts. The list is stored as JSON text inside the state.
    persisted p;
    p.InstallID = "desk-bench";
    p.Servers = list.dump();
    (void)storeIn(dir).save(p);
    quiet.SetWriter([](std::string_view) {});
    Options o;
    o.Version = "v0.4.3";
    o.StateDir = dir;
    o.Core = std::make_shared<idleCore>();
    o.Net = std::make_shared<idleNet>();
    o.Log = &quiet;
    o.GeositeSource = "none";
    d = std::move(*Daemon::New(std::move(o)));
  }
  ~service() {
    // The daemon goes before its directory, so that it is not running while its files are removed.
    d.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_Status(benchmark::State& st) {
  service s(static_cast<int>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(s.d->Status());
}
// Two sizes, 2 and 50 servers, show how the cost grows with the saved list.
BENCHMARK(BM_Status)->Arg(2)->Arg(50);

// One change waking one long poll, which then builds its status.
void BM_WaitWake(benchmark::State& st) {
  service s(2);
  for (auto _ : st) {
    // Read before the thread starts, so a change that lands before Wait is reached is already
    // newer than v. The jthread joins at the end of each iteration, so its start and end are timed
    // too and its references to s and v stay valid.
    uint64_t v = s.d->Status().Version;
    std::jthread poll(
        [&] { benchmark::DoNotOptimize(s.d->Wait(base::Context(), v, std::chrono::seconds(5))); });
    (void)s.d->Update(std::nullopt, std::nullopt, std::nullopt);
  }
}
// The wait runs on another thread, which this thread's CPU time would leave out.
BENCHMARK(BM_WaitWake)->UseRealTime();

}  // namespace
}  // namespace stavel::daemon
