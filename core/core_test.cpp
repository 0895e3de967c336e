#include "core/core.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/internal.h"
#include "core/testing/testpeers.h"
#include "internal/base/json.h"
#include "internal/corecfg/corecfg.h"
#include "internal/netcfg/adapter.h"

namespace stavel::core {
namespace {

using base::Json;
using namespace std::chrono_literals;
namespace t = testing;

std::string Innermost(const base::Error& e) {
  const std::string& s = e.Text();
  size_t at = s.rfind(" > ");
  return at == std::string::npos ? s : s.substr(at + 3);
}

Json Socks(const std::string& tag, int port, const std::string& user = "",
           const std::string& pass = "") {
  Json server = {{"address", "127.0.0.1"}, {"port", port}};
  if (!user.empty()) server["users"] = Json::array({{{"user", user}, {"pass", pass}}});
  return {{"tag", tag}, {"protocol", "socks"}, {"settings", {{"servers", Json::array({server})}}}};
}

Json HttpProxy(const std::string& tag, int port, const std::string& user = "",
               const std::string& pass = "") {
  Json ob = Socks(tag, port, user, pass);
  ob["protocol"] = "http";
  return ob;
}

Json Counted(Json outbounds) {
  return {
      {"outbounds", std::move(outbounds)},
      {"policy", {{"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}}},
      {"stats", Json::object()}};
}

// Routing that sends every flow to the least-ping balancer over the
// outbounds tagged "p…", falling back to p0.
Json LeastPingToP() {
  return {{"rules", Json::array({{{"network", "tcp,udp"}, {"balancerTag", "auto"}}})},
          {"balancers", Json::array({{{"tag", "auto"},
                                      {"selector", {"p"}},
                                      {"strategy", {{"type", "leastPing"}}},
                                      {"fallbackTag", "p0"}}})}};
}

// Writes n bytes through c and reads them back from an echo server.
void EchoThrough(Conn& c, size_t n) {
  auto ctx = base::Context::Background();
  std::string out(n, 'x');
  ASSERT_FALSE(c.Write(ctx, out));
  std::string back;
  char buf[4096];
  while (back.size() < n) {
    auto r = c.Read(ctx, buf, sizeof buf);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_GT(*r, 0u);
    back.append(buf, *r);
  }
  EXPECT_EQ(back, out);
}

TEST(Load, RefusesMalformedConfigurations) {
  struct Case {
    const char* json;
    const char* innermost;  // a part of the text after the last " > "
  };
  const Case cases[] = {
      {"{", "invalid JSON"},
      {"[]", "want a JSON object, have array"},
      {R"({"outbounds": {}})", "outbounds: want array, have object"},
      {R"({"outbounds": [{"tag": "a"}]})", "missing protocol"},
      {R"({"outbounds": [{"tag": "a", "protocol": "carrier-pigeon"}]})",
       "unknown protocol \"carrier-pigeon\""},
      {R"({"outbounds": [{"tag": "a", "protocol": "socks"}]})", "missing server list"},
      {R"({"outbounds": [{"tag": "a", "protocol": "socks", "settings": {"servers": []}}]})",
       "no servers"},
      {R"({"outbounds": [{"protocol": "socks", "settings": {"servers": [{"address": "h", "port": 70000}]}}]})",
       "70000 is not a port"},
      {R"({"outbounds": [{"protocol": "http", "settings": {"servers": [{"port": 8080}]}}]})",
       "missing address"},
      {R"({"outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "h"}]}}]})",
       "missing port"},
      {R"({"outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "h", "port": 1}]}}]})",
       "missing users"},
      {R"({"outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "h", "port": 1, "users": [{"id": ""}]}]}}]})",
       "missing id"},
      {R"({"outbounds": [{"protocol": "trojan", "settings": {"servers": [{"address": "h", "port": 1}]}}]})",
       "missing password"},
      {R"({"outbounds": [{"protocol": "trojan", "settings": {"servers": [{"address": "h", "port": 1, "password": "p"}]}, "streamSettings": {"tlsSettings": {"allowInsecure": "yes"}}}]})",
       "allowInsecure: want boolean"},
      {R"({"outbounds": [{"protocol": "trojan", "settings": {"servers": [{"address": "h", "port": 1, "password": "p"}]}, "streamSettings": {"tlsSettings": {"alpn": [""]}}}]})",
       "is not a protocol name"},
      {R"({"outbounds": [{"protocol": "trojan", "settings": {"servers": [{"address": "h", "port": 1, "password": "p"}]}, "streamSettings": {"network": "ws", "wsSettings": {"path": "/a\r\nX: y"}}}]})",
       "cannot be sent in a request"},
      {R"({"outbounds": [{"protocol": "wireguard", "settings": {"secretKey": "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=", "peers": [{"endpoint": "h"}]}}]})",
       "is not host:port"},
      {R"({"outbounds": [{"protocol": "freedom", "streamSettings": null, "settings": 5}]})",
       "settings: want object, have number"},
      {R"({"outbounds": [{"protocol": "freedom", "streamSettings": {"sockopt": {"mark": "1"}}}]})",
       "mark: want number, have string"},
      {R"({"outbounds": [{"tag": "a", "protocol": "freedom"}, {"tag": "a", "protocol": "blackhole"}]})",
       "duplicate tag"},
      {R"({"outbounds": [{"tag": "a", "protocol": "freedom"}], "routing": {"rules": [{"ip": ["10.0.0.0/33"], "outboundTag": "a"}]}})",
       "is not a network"},
      {R"({"outbounds": [{"tag": "a", "protocol": "freedom"}], "routing": {"rules": [{"ip": ["banana"], "outboundTag": "a"}]}})",
       "is not an address or network"},
      {R"({"outbounds": [{"tag": "a", "protocol": "freedom"}], "routing": {"rules": [{"port": "99999", "outboundTag": "a"}]}})",
       "is not a port list"},
      {R"({"outbounds": [{"tag": "a", "protocol": "freedom"}], "routing": {"rules": [{"network": "sctp", "outboundTag": "a"}]}})",
       "unknown network"},
      {R"({"outbounds": [{"tag": "a", "protocol": "freedom"}], "routing": {"rules": [{"domain": ["regexp:("], "outboundTag": "a"}]}})",
       "invalid regular expression"},
      {R"({"outbounds": [{"tag": "a", "protocol": "freedom"}], "routing": {"rules": [{"network": "tcp"}]}})",
       "neither outboundTag nor balancerTag"},
      {R"({"outbounds": [{"tag": "a", "protocol": "freedom"}], "routing": {"rules": [{"network": "tcp", "outboundTag": "b"}]}})",
       "unknown outbound \"b\""},
      {R"({"outbounds": [{"tag": "a", "protocol": "freedom"}], "routing": {"rules": [{"network": "tcp", "balancerTag": "auto"}]}})",
       "unknown balancer \"auto\""},
      {R"({"outbounds": [{"tag": "a", "protocol": "freedom"}], "routing": {"balancers": [{"tag": "auto", "strategy": {"type": "coinFlip"}}]}})",
       "unknown strategy \"coinFlip\""},
      {R"({"outbounds": [{"tag": "a", "protocol": "freedom"}], "routing": {"balancers": [{"tag": "auto", "fallbackTag": "p9"}]}})",
       "unknown fallback outbound \"p9\""},
      {R"({"observatory": {"probeInterval": "soon"}})", "is not a duration"},
      {R"({"observatory": {"probeUrl": "ftp://x/"}})", "is not an http or https URL"},
      {R"({"inbounds": [{"protocol": "tun", "settings": {}}]})", "missing adapter name"},
      {R"({"inbounds": [{"protocol": "socks", "port": 1080}]})", "unknown protocol \"socks\""},
      {R"({"stats": []})", "stats: want object, have array"},
      {R"({"log": {"loglevel": "loud"}})", "unknown level"},
      {R"({"dns": {"servers": [{"port": 53}]}})", "missing address"},
      {R"({"outbounds": [{"tag": "a", "protocol": "freedom"}], "routing": {"rules": [{"domain": ["ext:missing.dat:x"], "outboundTag": "a"}]}})",
       "missing.dat"},
  };
  for (const Case& c : cases) {
    auto cfg = Load(c.json);
    ASSERT_FALSE(cfg.has_value()) << c.json;
    EXPECT_NE(cfg.error().Text().find(" > "), std::string::npos) << cfg.error().Text();
    EXPECT_NE(Innermost(cfg.error()).find(c.innermost), std::string::npos)
        << c.json << "\n  gave: " << cfg.error().Text();
  }
}

// Every member of a real document, replaced in turn by values of every other
// kind, must give a configuration or an error, never a crash.
TEST(Load, EveryMemberReplacedByAnythingElse) {
  auto servers = corecfg::ParseServers(R"([
    {"remarks": "A", "outbounds": [{"tag": "proxy", "protocol": "socks", "settings": {"servers": [{"address": "127.0.0.1", "port": 1, "users": [{"user": "u", "pass": "p"}]}]}}]},
    {"remarks": "B", "outbounds": [{"tag": "proxy", "protocol": "vless", "settings": {"vnext": [{"address": "h.example", "port": 443, "users": [{"id": "27848739-7e62-4138-9fd3-098a63964b6b", "encryption": "none"}]}]}, "streamSettings": {"network": "ws", "security": "tls", "tlsSettings": {"serverName": "h.example", "alpn": ["h2", "http/1.1"], "fingerprint": "chrome"}, "wsSettings": {"path": "/ws", "headers": {"Host": "cdn.example"}}}}]}])");
  ASSERT_TRUE(servers.has_value());
  corecfg::Options opts;
  opts.TUN = "x";
  opts.Interface = "lo";
  opts.Mark = 7;
  opts.DNS = {"192.0.2.1"};
  opts.Routes = {
      {{"domain:a.example", "regexp:^b"}, {"192.0.2.0/24"}, {"app.exe"}, corecfg::Action::Direct},
      {{"keyword:c"}, {}, {}, corecfg::Action::Proxy}};
  Json doc = Json::parse(*corecfg::Build(*servers, opts));
  const Json replacements[] = {
      nullptr,        true,          -1, 1.5, 1e300, "", "x", Json::array(), Json::array({1}),
      Json::object(), Json{{"k", 1}}};
  int loads = 0, refused = 0;
  std::function<void(Json&)> walk = [&](Json& node) {
    for (const Json& r : replacements) {
      Json saved = node;
      node = r;
      auto cfg = Load(doc.dump());
      loads++;
      if (!cfg) {
        refused++;
        EXPECT_FALSE(cfg.error().Text().empty());
      }
      node = saved;
    }
    if (node.is_structured())
      for (auto& child : node) walk(child);
  };
  for (auto& member : doc) walk(member);
  EXPECT_GT(loads, 1000);
  EXPECT_GT(refused, loads / 2);
}

TEST(Load, AcceptsEveryProtocolTheBackendMayName) {
  const char* json = R"({
    "unknownMember": {"anything": [1, 2]},
    "outbounds": [
      {"tag": "v", "protocol": "vless", "settings": {"vnext": [{"address": "198.51.100.1", "port": 443, "users": [{"id": "27848739-7e62-4138-9fd3-098a63964b6b", "flow": "xtls-rprx-vision"}]}]}, "streamSettings": {"security": "reality", "realitySettings": {"publicKey": "k"}}},
      {"tag": "r", "protocol": "vless", "settings": {"vnext": [{"address": "198.51.100.1", "port": 443, "users": [{"id": "27848739-7e62-4138-9fd3-098a63964b6b", "flow": ""}]}]}, "streamSettings": {"security": "reality"}},
      {"tag": "u", "protocol": "vless", "settings": {"vnext": [{"address": "198.51.100.1", "port": 443, "users": [{"id": "27848739-7e62-4138-9fd3-098a63964b6"}]}]}},
      {"tag": "g", "protocol": "vless", "settings": {"vnext": [{"address": "198.51.100.1", "port": 443, "users": [{"id": "27848739-7e62-4138-9fd3-098a63964b6b"}]}]}, "streamSettings": {"network": "httpupgrade"}},
      {"tag": "m", "protocol": "vmess", "settings": {"vnext": [{"address": "h.example", "port": "8443", "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811", "alterId": 64, "security": "aes-128-cfb"}]}]}},
      {"tag": "t", "protocol": "trojan", "settings": {"servers": [{"address": "h.example", "port": 443, "password": "p"}]}, "streamSettings": {"network": "xhttp", "security": "tls"}},
      {"tag": "s", "protocol": "shadowsocks", "settings": {"servers": [{"address": "h.example", "port": 8388, "method": "2022-blake3-aes-256-gcm", "password": "p"}]}},
      {"tag": "w", "protocol": "wireguard", "settings": {"secretKey": "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=", "address": ["10.0.0.2/32"], "peers": [{"publicKey": "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=", "endpoint": "[2001:db8::1]:51820"}]}},
      {"tag": "h", "protocol": "hysteria", "settings": {"address": "h.example", "port": 443}},
      {"tag": "d", "protocol": "dns"},
      {"tag": "f", "protocol": "freedom", "streamSettings": {"sockopt": {"interface": "eth0", "mark": 255}}}
    ]})";
  auto cfg = Load(json);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();

  auto in = Instance::Start(json);
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  for (const char* tag : {"m", "s", "h", "d"}) {
    auto c = (*in)->DialVia(base::Context::Background(), tag, "tcp", "127.0.0.1:1");
    ASSERT_FALSE(c.has_value()) << tag;
    EXPECT_NE(c.error().Text().find("does not"), std::string::npos) << c.error().Text();
  }
  // What the spoken protocols cannot do fails before anything is sent, and
  // names what is missing.
  struct Missing {
    const char* tag;
    const char* what;
  };
  for (const Missing& m : {Missing{"v", "flow \"xtls-rprx-vision\" is not supported"},
                           Missing{"r", "security \"reality\" is not supported"},
                           Missing{"u", "id \"27848739-7e62-4138-9fd3-098a63964b6\" is not a UUID"},
                           Missing{"g", "transport \"httpupgrade\" is not supported"},
                           Missing{"t", "transport \"xhttp\" is not supported"}}) {
    auto c = (*in)->DialVia(base::Context::Background(), m.tag, "tcp", "127.0.0.1:1");
    ASSERT_FALSE(c.has_value()) << m.tag;
    EXPECT_NE(c.error().Text().find(m.what), std::string::npos) << c.error().Text();
  }
}

// The category file in the wire form the category list uses.
std::string Field(int n, const std::string& bytes) {
  std::string s(1, static_cast<char>(n << 3 | 2));
  s += static_cast<char>(bytes.size());  // short entries only
  return s + bytes;
}
std::string Entry(int type, const std::string& value, const std::string& attr = "") {
  std::string d = std::string(1, 1 << 3) + static_cast<char>(type) + Field(2, value);
  if (!attr.empty()) d += Field(3, Field(1, attr));
  return Field(2, d);
}

TEST(Routing, TheBuildersDocumentRoutesLikeItsRules) {
  t::TempDir dir;
  std::string list = Field(1, Field(1, "CATEGORY-RU") + Entry(2, "yandex.ru") + Entry(3, "vk.com") +
                                  Entry(2, "ads.example", "ads")) +
                     Field(1, Field(1, "other") + Entry(2, "other.example"));
  dir.File("dlc.dat", list);
  ::setenv(kAssetEnv, dir.path().c_str(), 1);

  auto servers = corecfg::ParseServers(R"([
    {"remarks": "A", "outbounds": [{"tag": "proxy", "protocol": "socks", "settings": {"servers": [{"address": "127.0.0.1", "port": 1}]}}]},
    {"remarks": "B", "outbounds": [{"tag": "proxy", "protocol": "http", "settings": {"servers": [{"address": "127.0.0.1", "port": 2}]}}]}])");
  ASSERT_TRUE(servers.has_value());
  corecfg::Options opts;
  opts.Fallback = "B";
  opts.Routes = {
      {{"domain:direct.example"}, {}, {}, corecfg::Action::Direct},
      {{"ext:dlc.dat:category-ru"}, {"203.0.113.0/24"}, {}, corecfg::Action::Direct},
      {{"keyword:blocked"}, {}, {"evil.exe"}, corecfg::Action::Block},
      {{"full:proxied.example", "regexp:^re[0-9]+\\.example$"}, {}, {}, corecfg::Action::Proxy}};
  opts.DNS = {"192.0.2.53"};
  auto doc = corecfg::Build(*servers, opts);
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(Load(*doc).has_value()) << Load(*doc).error().Text();
  auto in = Instance::Start(*doc);
  ASSERT_TRUE(in.has_value()) << in.error().Text();

  struct Case {
    const char* address;
    const char* tag;
  };
  const Case cases[] = {
      {"10.1.2.3:80", "direct"},        {"[::1]:80", "direct"},
      {"[2001:db8::1]:443", "block"},   {"www.direct.example:443", "direct"},
      {"direct.example:443", "direct"}, {"notdirect.example:443", "p1"},
      {"mail.yandex.ru:443", "direct"}, {"vk.com:443", "direct"},
      {"m.vk.com:443", "p1"},           {"ads.example:443", "direct"},
      {"203.0.113.9:443", "direct"},    {"blocked-site.example:80", "block"},
      {"proxied.example:80", "p1"},     {"re42.example:80", "p1"},
      {"198.51.100.1:443", "p1"},
  };
  for (const Case& c : cases) {
    auto tag = (*in)->Pick("tcp", c.address);
    ASSERT_TRUE(tag.has_value()) << c.address;
    EXPECT_EQ(*tag, c.tag) << c.address;
  }
  // With a server selected the same rules name it instead of the balancer.
  opts.Selected = "A";
  auto sel = Instance::Start(*corecfg::Build(*servers, opts));
  ASSERT_TRUE(sel.has_value());
  EXPECT_EQ(*(*sel)->Pick("tcp", "198.51.100.1:443"), "p0");

  auto cat = Load(
      R"({"outbounds": [{"tag": "a", "protocol": "freedom"}], "routing": {"rules": [{"domain": ["ext:dlc.dat:nonexistent"], "outboundTag": "a"}]}})");
  ASSERT_FALSE(cat.has_value());
  EXPECT_NE(Innermost(cat.error()).find("not found"), std::string::npos);
  ::unsetenv(kAssetEnv);
}

// An HTTP proxy carries no UDP: a balancer sends UDP to one that can while
// it has one, and only then falls back as TCP does.
TEST(Routing, TheBalancerKeepsUdpOffOutboundsThatCannotCarryIt) {
  struct Case {
    std::vector<Json> outbounds;
    const char *tcp, *udp;
  };
  const Case cases[] = {
      {{HttpProxy("p0", 1), Socks("p1", 2), HttpProxy("p2", 3)}, "p0", "p1"},
      {{HttpProxy("p0", 1), HttpProxy("p1", 2)}, "p0", "p0"},  // nothing better
      {{Socks("p0", 1), HttpProxy("p1", 2)}, "p0", "p0"},
  };
  for (const Case& c : cases) {
    Json cfg = {{"outbounds", c.outbounds}};
    cfg["routing"] = LeastPingToP();
    auto in = Instance::Start(cfg.dump());
    ASSERT_TRUE(in.has_value()) << in.error().Text();
    EXPECT_EQ(*(*in)->Pick("tcp", "192.0.2.1:7"), c.tcp) << cfg.dump();
    EXPECT_EQ(*(*in)->Pick("udp", "192.0.2.1:7"), c.udp) << cfg.dump();
    EXPECT_FALSE((*in)->Close());
  }
}

TEST(Dial, FreedomAndBlackholeCountTheirBytes) {
  auto echo = t::EchoServer();
  Json cfg = Counted({{{"tag", "direct"}, {"protocol", "freedom"}},
                      {{"tag", "block"}, {"protocol", "blackhole"}}});
  cfg["routing"] = {{"rules", Json::array({{{"port", "9"}, {"outboundTag", "block"}}})}};
  auto in = Instance::Start(cfg.dump());
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  auto c = (*in)->Dial(base::Context::Background(), "tcp", echo->addr());
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EchoThrough(**c, 100000);
  EXPECT_EQ((*in)->Counter("outbound>>>direct>>>traffic>>>uplink"), 100000);
  EXPECT_EQ((*in)->Counter("outbound>>>direct>>>traffic>>>downlink"), 100000);
  EXPECT_FALSE((*in)->Counter("outbound>>>p0>>>traffic>>>uplink").has_value());

  auto blocked = (*in)->Dial(base::Context::Background(), "tcp", "127.0.0.1:9");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().Text().find("blackhole"), std::string::npos);

  auto refused =
      (*in)->Dial(base::Context::Background(), "tcp", "127.0.0.1:" + std::to_string(t::FreePort()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(Innermost(refused.error()).find("connect: Connection refused"), std::string::npos)
      << refused.error().Text();

  for (const char* bad : {"nope", "127.0.0.1:0", "127.0.0.1:65536", ":80"}) {
    auto c2 = (*in)->Dial(base::Context::Background(), "tcp", bad);
    EXPECT_FALSE(c2.has_value()) << bad;
  }
  EXPECT_FALSE((*in)->Dial(base::Context::Background(), "udp", echo->addr()).has_value());
}

TEST(Dial, ThroughDantedAndTinyproxy) {
  t::TempDir dir;
  auto danted = t::StartDanted(dir);
  ASSERT_TRUE(danted) << "danted did not start";
  auto tiny = t::StartTinyproxy(dir, "u", "secret");
  ASSERT_TRUE(tiny) << "tinyproxy did not start";
  std::atomic<int> refused{0};
  auto auth = t::AuthSocks("alice", "s3cret", &refused);
  auto echo = t::EchoServer();

  Json cfg = Counted({Socks("p0", danted->port()), HttpProxy("p1", tiny->port(), "u", "secret"),
                      HttpProxy("p2", tiny->port(), "u", "wrong"),
                      Socks("p3", auth->port(), "alice", "s3cret"),
                      Socks("p4", auth->port(), "alice", "nope"), Socks("p5", auth->port())});
  auto in = Instance::Start(cfg.dump());
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  auto ctx = base::Context::Background();
  for (const char* tag : {"p0", "p1", "p3"}) {
    auto c = (*in)->DialVia(ctx, tag, "tcp", echo->addr());
    ASSERT_TRUE(c.has_value()) << tag << ": " << c.error().Text();
    EchoThrough(**c, 5000);
    std::string up = std::string("outbound>>>") + tag + ">>>traffic>>>uplink";
    std::string down = std::string("outbound>>>") + tag + ">>>traffic>>>downlink";
    EXPECT_EQ((*in)->Counter(up), 5000) << tag;
    EXPECT_EQ((*in)->Counter(down), 5000) << tag;
  }
  // A domain destination travels to the proxy by name.
  auto byname = (*in)->DialVia(ctx, "p0", "tcp", "localhost:" + std::to_string(echo->port()));
  ASSERT_TRUE(byname.has_value()) << byname.error().Text();
  EchoThrough(**byname, 10);

  auto wrong = (*in)->DialVia(ctx, "p2", "tcp", echo->addr());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(Innermost(wrong.error()).find("answered \"401 Unauthorized\""), std::string::npos)
      << wrong.error().Text();
  auto bad_login = (*in)->DialVia(ctx, "p4", "tcp", echo->addr());
  ASSERT_FALSE(bad_login.has_value());
  EXPECT_EQ(Innermost(bad_login.error()), "authentication failed");
  auto no_login = (*in)->DialVia(ctx, "p5", "tcp", echo->addr());
  ASSERT_FALSE(no_login.has_value());
  EXPECT_EQ(Innermost(no_login.error()), "no acceptable authentication method");
  EXPECT_EQ(refused, 2);

  std::string nowhere = "127.0.0.1:" + std::to_string(t::FreePort());
  auto closed = (*in)->DialVia(ctx, "p0", "tcp", nowhere);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(Innermost(closed.error()), "connect to " + nowhere + ": connection refused")
      << closed.error().Text();
}

TEST(Dial, HonoursTheContext) {
  auto silent = t::HttpEndpoint(0);
  auto in = Instance::Start(R"({"outbounds": [{"tag": "d", "protocol": "freedom"}]})");
  ASSERT_TRUE(in.has_value());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto t0 = std::chrono::steady_clock::now();
  auto status = (*in)->HttpGet(ctx, "http://" + silent->addr() + "/generate_204");
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(base::Is(status.error(), base::ErrDeadlineExceeded)) << status.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  cancel();
}

// The probe ends its connection with a FIN, not a reset that the server (or
// a proxy before it) takes for a failure; the server here answers and then
// waits for the client's end before it closes.
TEST(HttpGet, EndsTheConnectionWithoutAReset) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ls, 1), 0);
  ASSERT_EQ(::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::atomic<int> end{-2};  // what the server's read after its answer gave
  std::thread server([&] {
    int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) return;
    std::string req;
    char buf[512];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string_view answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    end = n == 0 ? 0 : errno;
    ::close(c);
  });
  auto in = Instance::Start(R"({"outbounds": [{"tag": "d", "protocol": "freedom"}]})");
  ASSERT_TRUE(in.has_value());
  auto status = (*in)->HttpGet(base::Context::Background(),
                               "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
  server.join();
  ::close(ls);
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(*status, 204);
  EXPECT_EQ(end.load(), 0) << "the server's read after its answer: " << std::strerror(end.load());
}

// A TLS server with a self-signed certificate for 127.0.0.1 and localhost.
std::unique_ptr<t::Peer> TlsServer(const t::TempDir& dir, const std::string& name) {
  std::string key = dir.path() + "/" + name + ".key", cert = dir.path() + "/" + name + ".pem";
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + name +
                    " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " + key + " -out " +
                    cert + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return nullptr;
  int port = t::FreePort();
  return std::make_unique<t::Peer>(
      std::vector<std::string>{"/usr/bin/openssl", "s_server", "-quiet", "-www", "-accept",
                               std::to_string(port), "-key", key, "-cert", cert},
      port, dir.path() + "/" + name + ".log");
}

TEST(HttpGet, HttpsOverTheDialledStream) {
  t::TempDir dir;
  auto trusted = TlsServer(dir, "trusted");
  auto stranger = TlsServer(dir, "stranger");
  ASSERT_TRUE(trusted && trusted->ready() && stranger && stranger->ready()) << "openssl s_server";
  // The only certificate this process trusts is the first server's.
  ::setenv("SSL_CERT_FILE", (dir.path() + "/trusted.pem").c_str(), 1);
  auto in = Instance::Start(Counted({{{"tag", "direct"}, {"protocol", "freedom"}}}).dump());
  ASSERT_TRUE(in.has_value());
  auto ctx = base::Context::Background();
  std::string port = std::to_string(trusted->port());
  for (const std::string& url : {"https://127.0.0.1:" + port + "/", "https://localhost:" + port}) {
    auto status = (*in)->HttpGet(ctx, url);
    ASSERT_TRUE(status.has_value()) << url << ": " << status.error().Text();
    EXPECT_EQ(*status, 200);
  }
  // The TLS bytes count for the outbound that carried them.
  EXPECT_GT(*(*in)->Counter("outbound>>>direct>>>traffic>>>downlink"), 500);

  auto untrusted =
      (*in)->HttpGet(ctx, "https://127.0.0.1:" + std::to_string(stranger->port()) + "/");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().Text().find("certificate"), std::string::npos)
      << untrusted.error().Text();
  ::unsetenv("SSL_CERT_FILE");
}

TEST(Observatory, ProbesSelectedOutboundsAndFeedsTheBalancer) {
  t::TempDir dir;
  auto danted = t::StartDanted(dir);
  ASSERT_TRUE(danted);
  auto tiny = t::StartTinyproxy(dir);
  ASSERT_TRUE(tiny);
  auto ok = t::HttpEndpoint(204);
  auto dead_port = t::FreePort();

  Json cfg = Counted({Socks("p0", dead_port),
                      HttpProxy("p1", tiny->port()),
                      Socks("p2", danted->port()),
                      {{"tag", "direct"}, {"protocol", "freedom"}}});
  cfg["observatory"] = {{"subjectSelector", {"p"}},
                        {"probeUrl", "http://" + ok->addr() + "/generate_204"},
                        // A probe may take up to the interval; a busy machine needs that second.
                        {"probeInterval", "1s"},
                        {"enableConcurrency", true}};
  cfg["routing"] = LeastPingToP();
  auto in = Instance::Start(cfg.dump());
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  EXPECT_TRUE((*in)->HasObservatory());

  std::vector<OutboundStatus> st;
  for (int i = 0; i < 200 && st.empty(); i++) {
    std::this_thread::sleep_for(20ms);
    st = *(*in)->Observe();
  }
  ASSERT_EQ(st.size(), 3u);  // "direct" is not selected
  EXPECT_EQ(st[0].tag, "p0");
  EXPECT_FALSE(st[0].alive);
  EXPECT_NE(st[0].lastError.find("Connection refused"), std::string::npos) << st[0].lastError;
  EXPECT_EQ(st[1].tag, "p1");
  EXPECT_TRUE(st[1].alive) << st[1].lastError;
  EXPECT_GE(st[1].delayMs, 0);
  EXPECT_TRUE(st[2].alive) << st[2].lastError;
  EXPECT_TRUE(st[2].lastError.empty());
  // A probe round may end between the reads: the pick is the faster of the
  // two live servers in the observation before it or in the one after.
  auto faster = [](const std::vector<OutboundStatus>& s) {
    return std::string(s[1].delayMs <= s[2].delayMs ? "p1" : "p2");
  };
  std::string picked = *(*in)->Pick("tcp", "192.0.2.1:80");
  auto after = *(*in)->Observe();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_TRUE(picked == faster(st) || picked == faster(after)) << picked;
  // UDP never goes to the HTTP proxy, however fast: it would drop it all.
  EXPECT_EQ(*(*in)->Pick("udp", "192.0.2.1:7"), "p2");
  // Probes count as traffic of the probed outbound, and they repeat.
  int before = ok->accepted();
  for (int i = 0; i < 250 && ok->accepted() <= before; i++) std::this_thread::sleep_for(20ms);
  EXPECT_GT(ok->accepted(), before);
  EXPECT_GT(*(*in)->Counter("outbound>>>p2>>>traffic>>>uplink"), 0);
  EXPECT_EQ(*(*in)->Counter("outbound>>>direct>>>traffic>>>uplink"), 0);
  EXPECT_FALSE((*in)->Close());
}

TEST(Observatory, ErrorsOfAnswersAndSilence) {
  auto failing = t::HttpEndpoint(500);
  auto silent = t::HttpEndpoint(0);
  Json cfg = {{"outbounds", {{{"tag", "pa"}, {"protocol", "freedom"}}}},
              {"observatory",
               {{"subjectSelector", {"p"}},
                {"probeUrl", "http://" + failing->addr() + "/"},
                {"probeInterval", "200ms"}}}};
  Json cfg2 = cfg;
  cfg2["observatory"]["probeUrl"] = "http://" + silent->addr() + "/";
  auto a = Instance::Start(cfg.dump());
  auto b = Instance::Start(cfg2.dump());
  ASSERT_TRUE(a.has_value() && b.has_value());
  std::vector<OutboundStatus> sa, sb;
  for (int i = 0; i < 200 && (sa.empty() || sb.empty()); i++) {
    std::this_thread::sleep_for(20ms);
    sa = *(*a)->Observe();
    sb = *(*b)->Observe();
  }
  ASSERT_EQ(sa.size(), 1u);
  ASSERT_EQ(sb.size(), 1u);
  EXPECT_FALSE(sa[0].alive);
  EXPECT_EQ(sa[0].lastError, "HTTP 500");
  EXPECT_FALSE(sb[0].alive);
  EXPECT_EQ(sb[0].lastError, "timeout");
}

TEST(Observatory, ProbesAFewOutboundsAtOnceHoweverLongTheList) {
  // Each probe is held a moment at the endpoint, so that the probes of a
  // round overlap as far as the observatory lets them.
  std::atomic<int> now{0}, peak{0};
  t::Server slow([&](int fd, const std::atomic<bool>& stop) {
    std::string req;
    char buf[1024];
    while (!stop && req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    int in = ++now;
    for (int p = peak; in > p && !peak.compare_exchange_weak(p, in);) {
    }
    std::this_thread::sleep_for(100ms);
    --now;
    std::string_view ok = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
  });
  constexpr int kOutbounds = 80;
  Json obs = Json::array();
  for (int i = 0; i < kOutbounds; i++)
    obs.push_back({{"tag", "p" + std::to_string(i)}, {"protocol", "freedom"}});
  Json cfg = {{"outbounds", obs},
              {"observatory",
               {{"subjectSelector", {"p"}},
                {"probeUrl", "http://" + slow.addr() + "/generate_204"},
                {"probeInterval", "10s"},
                {"enableConcurrency", true}}}};
  auto in = Instance::Start(cfg.dump());
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  std::vector<OutboundStatus> st;
  for (int i = 0; i < 500 && st.empty(); i++) {
    std::this_thread::sleep_for(20ms);
    st = *(*in)->Observe();
  }
  ASSERT_EQ(st.size(), static_cast<size_t>(kOutbounds));
  for (int i = 0; i < kOutbounds; i++) {
    EXPECT_EQ(st[i].tag, "p" + std::to_string(i));
    EXPECT_TRUE(st[i].alive) << st[i].tag << ": " << st[i].lastError;
  }
  EXPECT_LE(peak.load(), 16);
  EXPECT_GT(peak.load(), 1);  // still concurrent
  EXPECT_FALSE((*in)->Close());
}

TEST(Instance, WithoutStatisticsOrObservatory) {
  auto in = Instance::Start(
      R"({"outbounds": [{"tag": "p0", "protocol": "freedom"}], "policy": {"system": {"statsOutboundUplink": true}}})");
  ASSERT_TRUE(in.has_value());
  EXPECT_FALSE((*in)->HasStats());
  EXPECT_FALSE((*in)->Counter("outbound>>>p0>>>traffic>>>uplink").has_value());
  EXPECT_FALSE((*in)->HasObservatory());
  EXPECT_FALSE((*in)->Observe().has_value());
  EXPECT_FALSE((*in)->Close());
  EXPECT_FALSE((*in)->Close());
  EXPECT_FALSE((*in)->Dial(base::Context::Background(), "tcp", "127.0.0.1:80").has_value());
}

TEST(Tun, CreatesTheAdapterForTheInstancesLife) {
  const std::string name = "Orvane Stavel test " + std::to_string(::getpid());
  std::string json = Json{{"inbounds",
                           {{{"tag", "tun"},
                             {"protocol", "tun"},
                             {"port", 0},
                             {"settings", {{"name", name}, {"mtu", 1400}}}}}},
                          {"outbounds", {{{"tag", "d"}, {"protocol", "freedom"}}}}}
                         .dump();
  ASSERT_TRUE(Load(json).has_value());
  auto in = Instance::Start(json);
  std::string dev = "/sys/class/net/" + netcfg::LinuxName(name);
  if (::geteuid() != 0) {
    ASSERT_FALSE(in.has_value());
    EXPECT_NE(in.error().Text().find("needs root"), std::string::npos) << in.error().Text();
    GTEST_SKIP() << "creating a TUN device needs root";
  }
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  EXPECT_TRUE(std::filesystem::exists(dev));
  std::ifstream mtu(dev + "/mtu");
  int v = 0;
  mtu >> v;
  EXPECT_EQ(v, 1400);
  EXPECT_FALSE((*in)->Close());
  EXPECT_FALSE(std::filesystem::exists(dev));
}

TEST(PeerText, EscapesAndCutsToTwoHundredCharacters) {
  std::string e250, e200, x200(200, 'x'), ff300(300, '\xff'), ff200;
  for (int i = 0; i < 250; i++) e250 += "\u00e9";
  for (int i = 0; i < 200; i++) e200 += "\u00e9";
  for (int i = 0; i < 200; i++) ff200 += "\\xff";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"HTTP/1.1 403 Forbidden", "\"HTTP/1.1 403 Forbidden\""},
      {std::string("a\"\\\n\x01\xff", 6), R"("a\"\\\n\x01\xff")"},
      {x200, "\"" + x200 + "\""},
      {x200 + "y", "\"" + x200 + "\" (the first 200 characters of 201 bytes)"},
      // Characters, not bytes, and an invalid byte is one character.
      {e250, "\"" + e200 + "\" (the first 200 characters of 500 bytes)"},
      {ff300, "\"" + ff200 + "\" (the first 200 characters of 300 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(PeerText(c.in), c.want);
}

// Kilobytes of garbage where a server's answer belongs: every error that
// quotes them (an HTTP proxy's, a WebSocket server's, the observatory's
// status line) holds them escaped and cut.
TEST(PeerText, AServersGarbageIsCutInTheErrorText) {
  std::string garbage;
  for (int i = 0; i < 6000; i++) {
    char ch = static_cast<char>((i * 37 + 11) % 256);
    garbage += ch == '\r' ? '.' : ch;
  }
  auto proxy = t::AnsweringServer("HTTP/1.1 407 " + garbage + "\r\n\r\n");
  auto ws_status = t::AnsweringServer("HTTP/1.1 403 " + garbage + "\r\n\r\n");
  auto ws_malformed = t::AnsweringServer(garbage + "\r\n\r\n");
  auto web = t::AnsweringServer(garbage + "\r\n\r\n");
  auto ws = [](const std::string& tag, int port) {
    return Json{{"tag", tag},
                {"protocol", "vless"},
                {"settings",
                 {{"vnext", Json::array({{{"address", "127.0.0.1"},
                                          {"port", port},
                                          {"users", Json::array({{{"id", "0b7a3f4e-5c1d-4e8f-9a2b-3c4d5e6f7a8b"},
                                                                  {"encryption", "none"}}})}}})}}},
                {"streamSettings", {{"network", "ws"}, {"wsSettings", {{"path", "/t"}}}}}};
  };
  Json cfg = {{"outbounds", Json::array({HttpProxy("h", proxy->port()), ws("w1", ws_status->port()),
                                         ws("w2", ws_malformed->port()),
                                         {{"tag", "p0"}, {"protocol", "freedom"}}})},
              {"observatory",
               {{"subjectSelector", {"p"}},
                {"probeUrl", "http://" + web->addr() + "/"},
                {"probeInterval", "1h"}}}};
  auto in = Instance::Start(cfg.dump());
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  std::vector<std::string> texts;
  for (const char* tag : {"h", "w1", "w2"}) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto c = (*in)->DialVia(ctx, tag, "tcp", "127.0.0.1:9");
    ASSERT_FALSE(c.has_value()) << tag;
    texts.push_back(c.error().Text());
    cancel();
  }
  std::vector<OutboundStatus> st;
  for (int i = 0; i < 500 && st.empty(); i++) {
    std::this_thread::sleep_for(10ms);
    st = *(*in)->Observe();
  }
  ASSERT_EQ(st.size(), 1u);
  EXPECT_FALSE(st[0].alive);
  texts.push_back(st[0].lastError);
  for (const std::string& text : texts) {
    EXPECT_NE(text.find("characters of 6"), std::string::npos) << text;
    EXPECT_LT(text.size(), 1200u) << text;  // 200 escaped characters and the levels above them
    EXPECT_TRUE(std::none_of(text.begin(), text.end(),
                             [](char ch) { return static_cast<uint8_t>(ch) < 0x20 || ch == 0x7f; }))
        << text;
  }
  EXPECT_FALSE((*in)->Close());
}

}  // namespace
}  // namespace stavel::core
