// Throughput of one large download on loopback through each encrypted way to
// the independent servers (vless and trojan to v2ray and trojan, shadowsocks
// to ss-server, vmess to v2ray with the AEAD and the legacy header, vless
// over gRPC through the python3-grpcio relay, vmess over HTTP/2, and the
// same HTTP/2 server through v2ray's own client behind SOCKS5) against the same download through a plain
// SOCKS5 proxy (danted). The servers are started once, each on a free port;
// a way whose server is missing is skipped.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "core/core.h"
#include "core/testing/interop_peers.h"
#include "internal/base/json.h"

namespace {

using stavel::base::Json;
namespace t = stavel::core::testing;
namespace pc = stavel::core;

// Each group of ways keeps the download size its recorded figures were
// measured with: vless and trojan the larger, shadowsocks and vmess the smaller.
constexpr size_t kLarge = 256 << 20;
constexpr size_t kSmall = 64 << 20;

struct Setup {
  t::TempDir dir;
  std::unique_ptr<t::InteropServers> servers;
  std::vector<std::unique_ptr<t::Peer>> peers;
  std::map<size_t, std::unique_ptr<t::Server>> src;
  std::set<std::string> tags;  // the ways whose server runs
  std::string missing;         // why the others do not
  std::shared_ptr<pc::Instance> in;
  std::string error;

  Setup() {
    for (size_t size : {kLarge, kSmall}) src[size] = t::DownloadServer(size);
    Json obs = Json::array();
    servers = std::make_unique<t::InteropServers>(dir);
    if (servers->error().empty()) {
      obs = t::Working(servers->ports());
      // The peer's own client for vmess over HTTP/2: v2ray with a SOCKS5
      // inbound, which the core reaches as a plain socks outbound.
      int port = t::FreePort();
      Json client = {
          {"log", {{"loglevel", "warning"}}},
          {"inbounds", Json::array({{{"listen", "127.0.0.1"},
                                     {"port", port},
                                     {"protocol", "socks"},
                                     {"settings", {{"auth", "noauth"}}}}})},
          {"outbounds",
           Json::array({{{"protocol", "vmess"},
                         {"settings",
                          {{"vnext", Json::array({{{"address", "127.0.0.1"},
                                                   {"port", servers->ports().vmessH2TLS},
                                                   {"users", Json::array({{{"id", t::kId},
                                                                           {"alterId", 0},
                                                                           {"security",
                                                                            "aes-128-gcm"}}})}}})}}},
                         {"streamSettings", t::Stream("http", true, "localhost")}}})}};
      std::string conf = dir.File("v2ray-client.json", client.dump(2));
      auto c = std::make_unique<t::Peer>(std::vector<std::string>{"/usr/bin/v2ray", "-config", conf},
                                         port, dir.path() + "/v2ray-client.log");
      if (c->ready()) {
        obs.push_back(OneServer("v2ray-client-vmess-h2", "socks", port, Json::object()));
        peers.push_back(std::move(c));
      } else {
        Missing("the v2ray client did not start");
      }
    } else {
      Missing(servers->error());
    }
    if (auto d = t::StartDanted(dir)) {
      obs.push_back(OneServer("socks", "socks", d->port(), Json::object()));
      peers.push_back(std::move(d));
    } else {
      Missing("danted did not start");
    }
    for (std::string m : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
      auto p = std::filesystem::exists("/usr/bin/ss-server")
                   ? t::StartSsServer(dir, m, t::kPassword)
                   : nullptr;
      if (!p) {
        Missing("ss-server is missing or did not start");
        break;
      }
      obs.push_back(OneServer("ss-" + m, "shadowsocks", p->port(),
                              {{"method", m}, {"password", t::kPassword}}));
      peers.push_back(std::move(p));
    }
    std::vector<int> ports;
    auto v = std::filesystem::exists("/usr/bin/v2ray")
                 ? t::StartV2ray(
                       dir, "vmess", 2,
                       [](const std::vector<int>& p) {
                         Json in = Json::array();
                         for (int i = 0; i < 2; i++)
                           in.push_back({{"listen", "127.0.0.1"},
                                         {"port", p[i]},
                                         {"protocol", "vmess"},
                                         {"settings",
                                          {{"clients", Json::array({{{"id", t::kId},
                                                                     {"alterId", i * 4}}})}}}});
                         return in;
                       },
                       &ports)
                 : nullptr;
    if (v) {
      for (std::string s : {"aes-128-gcm", "chacha20-poly1305", "none", "legacy-aes-128-gcm"})
        obs.push_back(
            {{"tag", "vmess-" + s},
             {"protocol", "vmess"},
             {"settings",
              {{"vnext",
                Json::array(
                    {{{"address", "127.0.0.1"},
                      {"port", ports[s.starts_with("legacy-") ? 1 : 0]},
                      {"users", Json::array({{{"id", t::kId},
                                              {"alterId", s.starts_with("legacy-") ? 4 : 0},
                                              {"security", s.starts_with("legacy-") ? s.substr(7) : s}}})}}})}}}});
      peers.push_back(std::move(v));
    } else {
      Missing("v2ray is missing or did not start");
    }
    for (const Json& ob : obs) tags.insert(ob["tag"].get<std::string>());
    auto i = pc::Instance::Start(Json{{"outbounds", obs}}.dump());
    if (!i) {
      error = i.error().Text();
      return;
    }
    in = *i;
  }

  void Missing(const std::string& why) { missing += (missing.empty() ? "" : "; ") + why; }

  // An outbound with one server in settings.servers.
  static Json OneServer(const std::string& tag, const std::string& protocol, int port, Json more) {
    Json s = {{"address", "127.0.0.1"}, {"port", port}};
    s.update(more);
    return {{"tag", tag}, {"protocol", protocol}, {"settings", {{"servers", Json::array({s})}}}};
  }
};

Setup& Once() {
  static Setup s;
  return s;
}

void BM_Download(benchmark::State& state, std::string tag, size_t size) {
  Setup& s = Once();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  if (!s.tags.contains(tag)) {
    state.SkipWithError(("no server for " + tag + ": " + s.missing).c_str());
    return;
  }
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    auto ctx = stavel::base::Context::Background();
    auto c = s.in->DialVia(ctx, tag, "tcp", s.src[size]->addr());
    if (!c) {
      state.SkipWithError(c.error().Text().c_str());
      return;
    }
    size_t got = 0;
    for (;;) {
      auto r = (*c)->Read(ctx, buf.data(), buf.size());
      if (!r) {
        state.SkipWithError(r.error().Text().c_str());
        return;
      }
      if (*r == 0) break;
      got += *r;
    }
    if (got != size) {
      state.SkipWithError("short download");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

struct Way {
  const char* name;
  const char* tag;
  size_t size;
  int iterations;  // 0: as many as the library wants
};
const Way kBenchWays[] = {
    {"socks5", "socks", kLarge, 3},
    {"vless_tcp", "p0", kLarge, 3},
    {"vless_tls", "p1", kLarge, 3},
    {"vless_ws", "p2", kLarge, 3},
    {"vless_ws_tls", "p3", kLarge, 3},
    {"trojan_v2ray", "p4", kLarge, 3},
    {"trojan_ws_v2ray", "p5", kLarge, 3},
    {"trojan_trojan", "p6", kLarge, 3},
    {"socks", "socks", kSmall, 0},
    {"ss_aes_128_gcm", "ss-aes-128-gcm", kSmall, 0},
    {"ss_aes_256_gcm", "ss-aes-256-gcm", kSmall, 0},
    {"ss_chacha20_ietf_poly1305", "ss-chacha20-ietf-poly1305", kSmall, 0},
    {"vmess_aes_128_gcm", "vmess-aes-128-gcm", kSmall, 0},
    {"vmess_chacha20_poly1305", "vmess-chacha20-poly1305", kSmall, 0},
    {"vmess_none", "vmess-none", kSmall, 0},
    {"vmess_legacy_aes_128_gcm", "vmess-legacy-aes-128-gcm", kSmall, 0},
    {"vless_grpc", "p7", kSmall, 0},
    {"vless_grpc_tls", "p8", kSmall, 0},
    {"vless_grpc_multi_tls", "p9", kSmall, 0},
    {"vmess_h2_tls", "p10", kSmall, 0},
    {"v2ray_client_vmess_h2_tls", "v2ray-client-vmess-h2", kSmall, 0},
};

const bool kRegistered = [] {
  for (const Way& w : kBenchWays) {
    auto* b = benchmark::RegisterBenchmark((std::string("BM_Download/") + w.name).c_str(),
                                           BM_Download, std::string(w.tag), w.size)
                  ->Unit(benchmark::kMillisecond)
                  ->UseRealTime();
    if (w.iterations) b->Iterations(w.iterations);
  }
  return true;
}();

}  // namespace
