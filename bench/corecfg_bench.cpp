// The connection's configuration as the service builds it at every apply
// step: 50 servers and the Russian-sites preset with its 8,660 networks.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/corecfg/corecfg.h"

namespace {

using namespace stavel::corecfg;

// The servers differ only in name, host and user id, all derived from i: number 7 is "Server 7" at
// host "s7.orvane.example". Every outbound carries the same tag, "proxy".
std::vector<Server> fiftyServers() {
  std::vector<Server> out;
  for (int i = 0; i < 50; ++i) {
    const std::string host = "s" + std::to_string(i) + ".orvane.example";
    out.push_back(
        Server{
            .Name = "Server " + std::to_string(i),
            .Outbound =
                stavel::base::Json{
                    {"tag", "proxy"},
                    {"protocol", "vless"},
                    {"settings",
                     {{"vnext",
                       stavel::base::Json::array(
                           {{{"address", host},
                             {"port", 443},
                             {"users", stavel::base::Json::array({{{"id", "uuid-" + host},
                                                                   {"encryption", "none"}}})}}})}}},
                    {"streamSettings",
                     {{"network", "tcp"},
                      {"security", "reality"},
                      {"realitySettings", {{"serverName", host}, {"fingerprint", "chrome"}}}}},
                },
        });
  }
  return out;
}

// Ascending, host bits clear, mostly /22 and /24 like the real list.
std::vector<std::string> syntheticNetworks(int n) {
  std::vector<std::string> out;
  out.reserve(n);
  // The current address as one 32-bit number, so that aligning and stepping are plain arithmetic.
  // With 8,660 networks it only climbs into the next first octet, far from overflow.
  unsigned addr = (2u << 24) | (56u << 16);  // 2.56.0.0
  for (int i = 0; i < n; ++i) {
    // Every third network is a /22 of 1,024 addresses, the others are /24s of 256.
    const int len = (i % 3 == 0) ? 22 : 24;
    // Rounds up to a multiple of the network's size, which keeps the host bits clear. Following
    // the third octet: the first /22 sits at 0, the /24s at 8 and 13, and the next position, 18,
    // is rounded up to 20 for the following /22.
    addr = (addr + (1u << (32 - len)) - 1) & ~((1u << (32 - len)) - 1);  // align up
    out.push_back(std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 255) + "." +
                  std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255) + "/" +
                  std::to_string(len));
    // Steps over the network and 1,024 more addresses, so no two networks touch and none could be
    // merged with its neighbour.
    addr += (1u << (32 - len)) + (1u << 10);  // leave a gap
  }
  return out;
}

// The fallback has to be a name that fiftyServers produces. The rules run from a single domain to
// the long network list, which makes up most of the input.
Options russianSites() {
  return Options{
      .TUN = "Orvane Stavel",
      .Fallback = "Server 7",
      .Interface = "eth0",
      .Routes =
          {
              Route{.Domains = {"domain:example.com"}, .action = Action::Direct},
              Route{.Domains = {"domain:ru", "domain:su", "domain:xn--p1ai", "domain:xn--80adxhks",
                                "domain:xn--p1acf", "domain:xn--d1acj3b", "domain:xn--80asehdb",
                                "domain:xn--80aswg", "domain:xn--c1avg"},
                    .action = Action::Direct},
              Route{.Domains = {"ext:dlc.dat:category-ru"}, .action = Action::Direct},
              Route{.IPs = syntheticNetworks(8660), .action = Action::Direct},
          },
      .Default = Action::Proxy,
      .DNS = {"192.168.1.1"},
  };
}

void BM_Build(benchmark::State& state) {
  // Both inputs are made once, outside the loop, so generating the networks is not timed.
  const auto servers = fiftyServers();
  const auto opts = russianSites();
  size_t bytes = 0;
  for (auto _ : state) {
    auto doc = Build(servers, opts);
    if (!doc) {
      state.SkipWithError(doc.error().Text().c_str());
      return;
    }
    // The inputs never change, so the size of the last document is reported for the whole run.
    bytes = doc->size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);

}  // namespace
