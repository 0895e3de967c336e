// The routing package's hot paths: resolving with the Russian-sites preset
// (run at every apply step) and checking the largest setting a client may
// send.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "internal/routing/routing.h"

namespace {

using namespace stavel;

void BM_ResolveRU(benchmark::State& state) {
  routing::Routing r;
  r.RU = true;
  r.Rules = {{"domain", {"domain:example.com", "keyword:ads"}, "block"},
             {"ip", {"10.0.0.0/8"}, "direct"},
             {"category", {"google", "google@cn"}, "proxy"}};
  auto cats = std::make_shared<const routing::CategoryIndex>(
      routing::CategoryIndex{{"google", {"cn"}}, {"category-ru", {}}});
  size_t ips = 0;
  for (auto _ : state) {
    auto routes = routing::Resolve(r, cats);
    ips = routes.back().IPs.size();
    benchmark::DoNotOptimize(routes);
  }
  state.counters["networks"] = static_cast<double>(ips);
}
BENCHMARK(BM_ResolveRU)->Unit(benchmark::kMicrosecond);

// 200 rules of 2000 values each, in the forms people type: hosts with
// schemes, paths, ports and capitals, non-ASCII hosts, networks, keywords.
routing::Routing largest(const std::string& kind) {
  routing::Routing r;
  for (int i = 0; i < 200; ++i) {
    routing::Rule rule{kind, {}, "direct"};
    for (int j = 0; j < 2000; ++j) {
      std::string n = std::to_string(i) + "-" + std::to_string(j);
      if (kind == "ip") {
        rule.Values.push_back("10." + std::to_string(i) + "." + std::to_string(j / 256) + "." +
                              std::to_string(j % 256) + (j % 2 ? "/32" : ""));
      } else if (j % 10 == 0) {
        rule.Values.push_back("сайт" + n + ".рф");
      } else if (j % 10 == 1) {
        rule.Values.push_back("keyword:Word" + n);
      } else if (j % 10 == 2) {
        rule.Values.push_back("https://WWW.Site" + n + ".example.com:8443/path");
      } else {
        rule.Values.push_back("site" + n + ".example.com");
      }
    }
    r.Rules.push_back(std::move(rule));
  }
  return r;
}

void BM_CheckAllDomains(benchmark::State& state) {
  auto r = largest("domain");
  for (auto _ : state) {
    auto out = routing::CheckAll(r);
    if (!out) state.SkipWithError(out.error().Text().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 200 * 2000);
}
BENCHMARK(BM_CheckAllDomains)->Unit(benchmark::kMillisecond);

void BM_CheckAllNetworks(benchmark::State& state) {
  auto r = largest("ip");
  for (auto _ : state) {
    auto out = routing::CheckAll(r);
    if (!out) state.SkipWithError(out.error().Text().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 200 * 2000);
}
BENCHMARK(BM_CheckAllNetworks)->Unit(benchmark::kMillisecond);

}  // namespace
