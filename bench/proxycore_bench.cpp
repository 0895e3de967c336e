// Throughput of one large download through each encrypted way to the
// independent servers (v2ray, trojan) against the same download through a
// plain SOCKS5 proxy (danted), all on loopback.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "internal/base/json.h"
#include "platform/proxycore/interop_peers.h"
#include "platform/proxycore/proxycore.h"

namespace {

using stavel::base::Json;
namespace t = stavel::proxycore::testing;
namespace pc = stavel::proxycore;

constexpr size_t kSize = 256 << 20;

struct Setup {
  t::TempDir dir;
  std::unique_ptr<t::InteropServers> servers;
  std::unique_ptr<t::Peer> danted;
  std::unique_ptr<t::Server> src;
  std::shared_ptr<pc::Instance> in;
  std::string error;

  Setup() {
    servers = std::make_unique<t::InteropServers>(dir);
    if (!servers->error().empty()) {
      error = servers->error();
      return;
    }
    danted = t::StartDanted(dir);
    if (!danted) {
      error = "danted did not start";
      return;
    }
    src = t::DownloadServer(kSize);
    Json obs = t::Working(servers->ports());
    obs.push_back(
        {{"tag", "socks"},
         {"protocol", "socks"},
         {"settings",
          {{"servers", Json::array({{{"address", "127.0.0.1"}, {"port", danted->port()}}})}}}});
    auto i = pc::Instance::Start(Json{{"outbounds", obs}}.dump());
    if (!i) {
      error = i.error().text();
      return;
    }
    in = *i;
  }
};

Setup& Once() {
  static Setup s;
  return s;
}

void BM_Download(benchmark::State& state, std::string tag) {
  Setup& s = Once();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    auto ctx = stavel::base::Context::Background();
    auto c = s.in->DialVia(ctx, tag, "tcp", s.src->addr());
    if (!c) {
      state.SkipWithError(c.error().text().c_str());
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
    if (got != kSize) {
      state.SkipWithError("short download");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

struct Way {
  const char* name;
  const char* tag;
};
const Way kBenchWays[] = {
    {"socks5", "socks"},       {"vless_tcp", "p0"},     {"vless_tls", "p1"},
    {"vless_ws", "p2"},        {"vless_ws_tls", "p3"},  {"trojan_v2ray", "p4"},
    {"trojan_ws_v2ray", "p5"}, {"trojan_trojan", "p6"},
};

const bool kRegistered = [] {
  for (const Way& w : kBenchWays)
    benchmark::RegisterBenchmark((std::string("BM_Download/") + w.name).c_str(), BM_Download,
                                 std::string(w.tag))
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
  return true;
}();

}  // namespace
