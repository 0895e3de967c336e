// Throughput of one large download on loopback through the encrypted
// outbounds (shadowsocks to ss-server, vmess to v2ray) against the same
// download through plain SOCKS5 (danted). The servers are started once, each
// on a free port; a benchmark whose server is missing is skipped.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <filesystem>
#include <map>
#include <memory>

#include "internal/base/json.h"
#include "platform/proxycore/proxycore.h"
#include "platform/proxycore/testpeers.h"

namespace stavel::proxycore {
namespace {

using base::Json;
namespace t = testing;

constexpr size_t kBody = 64 << 20;
const std::string kPassword = "bench password";
const std::string kId = "0f6c3bd2-5d1e-4e8b-9a9c-7e3f2a1b4c5d";

struct World {
  t::TempDir dir;
  std::unique_ptr<t::Server> download;
  std::map<std::string, std::unique_ptr<t::Peer>> peers;
  std::shared_ptr<Instance> in;
  std::string skipped;

  World() {
    auto body = std::make_shared<std::string>(kBody, 'x');
    download = std::make_unique<t::Server>([body](int fd, const std::atomic<bool>&) {
      std::string_view s = *body;
      while (!s.empty()) {
        ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        s.remove_prefix(static_cast<size_t>(n));
      }
      ::shutdown(fd, SHUT_WR);
    });
    Json outbounds = Json::array();
    if (auto d = t::StartDanted(dir)) {
      outbounds.push_back(
          {{"tag", "socks"},
           {"protocol", "socks"},
           {"settings",
            {{"servers", Json::array({{{"address", "127.0.0.1"}, {"port", d->port()}}})}}}});
      peers["socks"] = std::move(d);
    }
    for (std::string m : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
      if (!std::filesystem::exists("/usr/bin/ss-server")) break;
      int port = t::FreePort();
      auto p = std::make_unique<t::Peer>(
          std::vector<std::string>{"/usr/bin/ss-server", "-s", "127.0.0.1", "-p",
                                   std::to_string(port), "-k", kPassword, "-m", m},
          port, dir.path() + "/ss-" + m + ".log");
      if (!p->ready()) continue;
      outbounds.push_back({{"tag", "ss-" + m},
                           {"protocol", "shadowsocks"},
                           {"settings",
                            {{"servers", Json::array({{{"address", "127.0.0.1"},
                                                       {"port", port},
                                                       {"method", m},
                                                       {"password", kPassword}}})}}}});
      peers["ss-" + m] = std::move(p);
    }
    if (std::filesystem::exists("/usr/bin/v2ray")) {
      int port = t::FreePort();
      Json conf = {{"log", {{"loglevel", "warning"}}},
                   {"inbounds",
                    Json::array({{{"listen", "127.0.0.1"},
                                  {"port", port},
                                  {"protocol", "vmess"},
                                  {"settings",
                                   {{"clients", Json::array({{{"id", kId}, {"alterId", 0}}})}}}}})},
                   {"outbounds", Json::array({{{"protocol", "freedom"}}})}};
      auto p =
          std::make_unique<t::Peer>(std::vector<std::string>{"/usr/bin/v2ray", "-config",
                                                             dir.File("v2ray.json", conf.dump())},
                                    port, dir.path() + "/v2ray.log");
      if (p->ready()) {
        for (std::string s : {"aes-128-gcm", "chacha20-poly1305", "none"})
          outbounds.push_back(
              {{"tag", "vmess-" + s},
               {"protocol", "vmess"},
               {"settings",
                {{"vnext",
                  Json::array(
                      {{{"address", "127.0.0.1"},
                        {"port", port},
                        {"users",
                         Json::array({{{"id", kId}, {"alterId", 0}, {"security", s}}})}}})}}}});
        peers["vmess"] = std::move(p);
      }
    }
    auto i = Instance::Start(Json{{"outbounds", outbounds}}.dump());
    if (i) in = *i;
  }
};

World& TheWorld() {
  static World w;
  return w;
}

void BM_Download(benchmark::State& state, std::string tag) {
  World& w = TheWorld();
  if (!w.in) {
    state.SkipWithError("the instance did not start");
    return;
  }
  std::string buf(1 << 16, '\0');
  for (auto _ : state) {
    auto ctx = base::Context::Background();
    auto c = w.in->DialVia(ctx, tag, "tcp", w.download->addr());
    if (!c) {
      state.SkipWithError(("no server for " + tag + ": " + c.error().text()).c_str());
      return;
    }
    size_t got = 0;
    for (;;) {
      auto r = (*c)->Read(ctx, buf.data(), buf.size());
      if (!r) {
        state.SkipWithError(r.error().text().c_str());
        return;
      }
      if (*r == 0) break;
      got += *r;
    }
    if (got != kBody) {
      state.SkipWithError("short download");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}

BENCHMARK_CAPTURE(BM_Download, socks, std::string("socks"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Download, ss_aes_128_gcm, std::string("ss-aes-128-gcm"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Download, ss_aes_256_gcm, std::string("ss-aes-256-gcm"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Download, ss_chacha20_ietf_poly1305, std::string("ss-chacha20-ietf-poly1305"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Download, vmess_aes_128_gcm, std::string("vmess-aes-128-gcm"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Download, vmess_chacha20_poly1305, std::string("vmess-chacha20-poly1305"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Download, vmess_none, std::string("vmess-none"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace stavel::proxycore
