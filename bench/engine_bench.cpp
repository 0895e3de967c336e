// The child-process host: how long a (re)start of `staveld core` takes until
// the child answers "ok", and one request's round trip.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/base/json.h"
#include "internal/engine/engine.h"

namespace {

using stavel::base::Json;

// One outbound and no rules, so the time is nearly all process start and handshake.
std::string Small() {
  return R"({"outbounds":[{"tag":"direct","protocol":"freedom"}],"stats":{}})";
}

// About the size of a connection with the Russian-sites preset: 8,660 networks.
std::string Large() {
  // Every network is distinct: i fills the second and third octets, and the last, 8659, gives 33
  // and 211.
  Json ips = Json::array();
  for (int i = 0; i < 8660; i++)
    ips.push_back(std::to_string(10 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                  std::to_string(i % 256) + ".0/24");
  // Built on Small, so the two start benchmarks differ only in the routing rules and the indented
  // text.
  Json cfg = Json::parse(Small());
  cfg["routing"] = {{"rules", Json::array({{{"ip", ips}, {"outboundTag", "direct"}}})}};
  return cfg.dump(2);
}

void Start(benchmark::State& state, const std::string& cfg) {
  stavel::engine::Process p(STAVELD_PATH);
  for (auto _ : state) {
    if (auto e = p.Start(cfg)) {
      state.SkipWithError(e.Text().c_str());
      break;
    }
    // Stopping is not timed, but it must happen in each iteration so that the next Start finds no
    // child running.
    state.PauseTiming();
    (void)p.Stop();
    state.ResumeTiming();
  }
  // The rate is configuration text per second of start time, which makes the small and large cases
  // comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cfg.size()));
}

void BM_ProcessStart(benchmark::State& state) { Start(state, Small()); }
void BM_ProcessStartLarge(benchmark::State& state) { Start(state, Large()); }

void BM_ProcessSum(benchmark::State& state) {
  stavel::engine::Process p(STAVELD_PATH);
  // One child serves the whole loop, so its start is not timed.
  if (auto e = p.Start(Small())) {
    state.SkipWithError(e.Text().c_str());
    return;
  }
  // The configuration's only outbound is tagged "direct", so neither name belongs to it; what
  // counts here is the request's way there and back.
  std::vector<std::string> names = {"outbound>>>p0>>>traffic>>>uplink",
                                    "outbound>>>p1>>>traffic>>>uplink"};
  for (auto _ : state) benchmark::DoNotOptimize(p.Sum(names));
}

BENCHMARK(BM_ProcessStart)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessStartLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessSum)->Unit(benchmark::kMicrosecond);

}  // namespace
