#include "internal/corecfg/corecfg.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace stavel::corecfg {
namespace {

using base::Json;

std::string readFile(const std::string& name) {
  std::ifstream in(std::string(CORECFG_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::vector<std::string> kZones = {
    "domain:ru",           "domain:su",         "domain:xn--p1ai",
    "domain:xn--80adxhks", "domain:xn--p1acf",  "domain:xn--d1acj3b",
    "domain:xn--80asehdb", "domain:xn--80aswg", "domain:xn--c1avg",
};

Server server(std::string name, Json outbound = Json{{"tag", "proxy"}, {"protocol", "socks"}}) {
  return Server{.Name = std::move(name), .Outbound = std::move(outbound)};
}

std::vector<Server> servers(std::initializer_list<const char*> names) {
  std::vector<Server> out;
  for (const char* n : names) out.push_back(server(n));
  return out;
}

Json build(const std::vector<Server>& list, const Options& opts) {
  auto text = Build(list, opts);
  EXPECT_TRUE(text.has_value()) << text.error().Text();
  if (!text) return Json();
  return Json::parse(*text);
}

// The rules after the fixed head (port 53, DNS, private networks, "::/0"),
// so a case reads as the sequence it expects.
std::vector<Json> tailRules(const Json& doc) {
  std::vector<Json> out;
  bool past_head = false;
  for (const Json& r : doc["routing"]["rules"]) {
    if (past_head) out.push_back(r);
    if (r.contains("ip") && r["ip"] == Json::array({"::/0"})) past_head = true;
  }
  return out;
}

// ---- the worked example ----------------------------------------------------

Options workedExample() {
  return Options{
      .Selected = "",
      .TUN = "Orvane Stavel",
      .Fallback = "B",
      .Mark = 0,
      .Interface = "eth0",
      .Routes =
          {
              Route{.Domains = {"domain:example.com"}, .action = Action::Direct},
              Route{.Domains = kZones, .action = Action::Direct},
              Route{.Domains = {"ext:dlc.dat:category-ru"}, .action = Action::Direct},
              Route{.IPs = {"2.56.24.0/22", "2.56.88.0/22", "217.199.254.0/24"},
                    .action = Action::Direct},
          },
      .Default = Action::Proxy,
      .DNS = {"192.168.1.1"},
  };
}

TEST(CorecfgBuild, WorkedExampleMatchesGoldenDocument) {
  auto list = ParseServers(readFile("servers.json"));
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  const std::vector<Server> before = *list;

  auto got = Build(*list, workedExample());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, readFile("worked_example.json"));

  // Equal inputs give equal bytes, and the stored servers stay as they were.
  auto again = Build(*list, workedExample());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *got);
  EXPECT_EQ(*list, before);
}

TEST(CorecfgBuild, NoServers) {
  auto got = Build({}, Options{});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "no servers");
}

// ---- proxy target and balancer ---------------------------------------------

TEST(CorecfgBuild, ProxyTargetAndBalancer) {
  struct Case {
    const char* name;
    std::vector<Server> list;
    std::string selected, fallback;
    std::string target;       // "" means the balancer
    std::string fallbackTag;  // when the balancer is written
  };
  const Case cases[] = {
      {"automatic", servers({"A", "B"}), "", "", "", "p0"},
      {"selected matches nothing", servers({"A", "B"}), "C", "B", "", "p1"},
      {"selected", servers({"A", "B", "C"}), "B", "C", "p1", ""},
      {"later of two equal names is selected", servers({"X", "A", "X"}), "X", "", "p2", ""},
      {"fallback matches nothing", servers({"A", "B"}), "", "Z", "", "p0"},
      {"later of two equal fallbacks", servers({"B", "A", "B"}), "", "B", "", "p2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts{.Selected = c.selected,
                 .Fallback = c.fallback,
                 .Routes = {Route{.Domains = {"domain:a.test"}, .action = Action::Proxy}},
                 .Default = Action::Block};
    Json doc = build(c.list, opts);
    const Json& routing = doc["routing"];
    // Rule 3 (DNS module through the tunnel) and the proxy route both carry the target.
    std::vector<Json> targeted;
    for (const Json& r : routing["rules"]) {
      if (r.contains("balancerTag") ||
          (r.contains("outboundTag") && r["outboundTag"].get<std::string>()[0] == 'p')) {
        targeted.push_back(r);
      }
    }
    ASSERT_EQ(targeted.size(), 2u);
    for (const Json& r : targeted) {
      if (c.target.empty()) {
        EXPECT_EQ(r.value("balancerTag", ""), "auto");
        EXPECT_FALSE(r.contains("outboundTag"));
      } else {
        EXPECT_EQ(r.value("outboundTag", ""), c.target);
        EXPECT_FALSE(r.contains("balancerTag"));
      }
    }
    if (c.target.empty()) {
      EXPECT_EQ(routing["balancers"], Json::parse(R"([{"tag": "auto", "selector": ["p"],
          "strategy": {"type": "leastPing"}, "fallbackTag": ")" +
                                                  c.fallbackTag + "\"}]"));
    } else {
      EXPECT_FALSE(routing.contains("balancers"));
    }
  }
}

// ---- DNS --------------------------------------------------------------------

TEST(CorecfgBuild, DNSCases) {
  const Json doh = Json::array({"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"});
  const Route proxyRoute{
      .Domains = {"domain:p.test"}, .IPs = {"203.0.113.0/24"}, .action = Action::Proxy};
  const Route directRoute{.Domains = {"domain:d.test"}, .action = Action::Direct};
  const Route blockRoute{.Domains = {"domain:b.test"}, .action = Action::Block};
  struct Case {
    const char* name;
    std::vector<std::string> dns;
    Action def;
    std::vector<Route> routes;
    Json servers;
    bool dnsDirect;   // the rule that lets the DNS module reach the system servers
    bool dnsProxied;  // rule 3
  };
  const Case cases[] = {
      {"1: direct default with proxied domains",
       {"192.0.2.1", "192.0.2.2"},
       Action::Direct,
       {proxyRoute, directRoute, Route{.Domains = {"full:q.test"}, .action = Action::Proxy}},
       Json::parse(R"([
         {"address": "https://1.1.1.1/dns-query", "domains": ["domain:p.test", "full:q.test"], "skipFallback": true},
         {"address": "https://8.8.8.8/dns-query", "domains": ["domain:p.test", "full:q.test"], "skipFallback": true},
         "192.0.2.1", "192.0.2.2"])"),
       true,
       true},
      {"1: direct default without proxied domains",
       {"192.0.2.1"},
       Action::Direct,
       {directRoute, Route{.IPs = {"203.0.113.0/24"}, .action = Action::Proxy}},
       Json::array({"192.0.2.1"}),
       true,
       true},
      {"2: proxy default with direct domains",
       {"192.0.2.1", "192.0.2.2"},
       Action::Proxy,
       {directRoute, proxyRoute, Route{.Domains = {"domain:d.test"}, .action = Action::Direct}},
       Json::parse(R"([
         {"address": "192.0.2.1", "port": 53, "domains": ["domain:d.test", "domain:d.test"], "skipFallback": true},
         {"address": "192.0.2.2", "port": 53, "domains": ["domain:d.test", "domain:d.test"], "skipFallback": true},
         "https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"])"),
       true,
       false},
      {"2: block default with direct domains",
       {"192.0.2.1"},
       Action::Block,
       {directRoute},
       Json::parse(R"([
         {"address": "192.0.2.1", "port": 53, "domains": ["domain:d.test"], "skipFallback": true},
         "https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"])"),
       true,
       true},
      {"3: direct default, no system servers",
       {},
       Action::Direct,
       {proxyRoute, directRoute},
       doh,
       false,
       true},
      {"3: proxy default, no direct domains",
       {"192.0.2.1"},
       Action::Proxy,
       {proxyRoute, blockRoute, Route{.IPs = {"198.51.100.0/24"}, .action = Action::Direct}},
       doh,
       false,
       false},
      {"3: block default, no routes", {"192.0.2.1"}, Action::Block, {}, doh, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = build(servers({"A"}), Options{.Routes = c.routes, .Default = c.def, .DNS = c.dns});
    EXPECT_EQ(doc["dns"],
              (Json{{"tag", "dns"}, {"servers", c.servers}, {"queryStrategy", "UseIPv4"}}));

    const Json& rules = doc["routing"]["rules"];
    EXPECT_EQ(rules[0], Json::parse(R"({"type": "field", "inboundTag": ["tun"], "port": "53",
                                         "outboundTag": "dns-out"})"));
    std::size_t next = 1;
    if (c.dnsDirect) {
      EXPECT_EQ(rules[next++], (Json{{"type", "field"},
                                     {"inboundTag", Json::array({"dns"})},
                                     {"ip", c.dns},
                                     {"outboundTag", "direct"}}));
    }
    if (c.dnsProxied) {
      EXPECT_EQ(rules[next++], Json::parse(R"({"type": "field", "inboundTag": ["dns"],
                                                "balancerTag": "auto"})"));
    }
    EXPECT_EQ(rules[next]["ip"][0], "10.0.0.0/8");
  }
}

// ---- rule order and the QUIC rule ----------------------------------------------

TEST(CorecfgBuild, RuleOrderAndQUIC) {
  const std::string quic = R"({"network":"udp","outboundTag":"block","port":"443","type":"field"})";
  auto rule = [](const std::string& key, const std::string& value, const std::string& target) {
    return R"({")" + key + R"(":[")" + value + R"("],)" + target + R"(,"type":"field"})";
  };
  auto catchAll = [](const std::string& target) {
    return R"({)" + target + R"(,"network":"tcp,udp","type":"field"})";
  };
  const std::string bal = R"("balancerTag":"auto")";
  const std::string dir = R"("outboundTag":"direct")";
  const std::string blk = R"("outboundTag":"block")";

  struct Case {
    const char* name;
    std::vector<Route> routes;
    Action def;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"direct default, no proxy route: no QUIC rule",
       {Route{.Domains = {"domain:d.test"}, .action = Action::Direct}},
       Action::Direct,
       {rule("domain", "domain:d.test", dir), catchAll(dir)}},
      {"block default, no proxy route: no QUIC rule",
       {Route{.IPs = {"192.0.2.0/24"}, .action = Action::Block}},
       Action::Block,
       {rule("ip", "192.0.2.0/24", blk), catchAll(blk)}},
      {"proxy default, no proxy route: QUIC right before the catch-all",
       {Route{.Domains = {"domain:d.test"}, .action = Action::Direct}},
       Action::Proxy,
       {rule("domain", "domain:d.test", dir), quic, catchAll(bal)}},
      {"proxy route with every list: QUIC first, then one rule per list",
       {Route{.Domains = {"domain:p.test"},
              .IPs = {"198.51.100.0/24"},
              .Processes = {"app.exe"},
              .action = Action::Proxy}},
       Action::Direct,
       {quic, rule("domain", "domain:p.test", bal), rule("ip", "198.51.100.0/24", bal),
        rule("process", "app.exe", bal), catchAll(dir)}},
      {"QUIC placed once, at the first proxy route",
       {Route{.Processes = {"d.exe"}, .action = Action::Direct},
        Route{.Domains = {"domain:p.test"}, .action = Action::Proxy},
        Route{.IPs = {"192.0.2.0/24"}, .action = Action::Block},
        Route{.IPs = {"198.51.100.0/24"}, .action = Action::Proxy}},
       Action::Proxy,
       {rule("process", "d.exe", dir), quic, rule("domain", "domain:p.test", bal),
        rule("ip", "192.0.2.0/24", blk), rule("ip", "198.51.100.0/24", bal), catchAll(bal)}},
      {"an empty proxy route still places the QUIC rule",
       {Route{.action = Action::Proxy}},
       Action::Block,
       {quic, catchAll(blk)}},
      {"no routes, proxy default", {}, Action::Proxy, {quic, catchAll(bal)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = build(servers({"A"}), Options{.Routes = c.routes, .Default = c.def});
    std::vector<Json> want;
    for (const std::string& w : c.want) want.push_back(Json::parse(w));
    EXPECT_EQ(tailRules(doc), want);
  }
}

TEST(CorecfgBuild, FixedHeadRules) {
  Json doc = build(servers({"A"}), Options{});
  const Json& rules = doc["routing"]["rules"];
  EXPECT_EQ(rules[1], Json::parse(R"({"type": "field", "outboundTag": "direct", "ip": [
      "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
      "192.168.0.0/16", "fc00::/7", "fe80::/10", "::1/128"]})"));
  EXPECT_EQ(rules[2], Json::parse(R"({"type": "field", "ip": ["::/0"], "outboundTag": "block"})"));
}

// ---- outbounds: copying and binding ---------------------------------------------

TEST(CorecfgBuild, BindsOutbounds) {
  struct Case {
    const char* name;
    int mark;
    std::string iface;
    Json outbound;  // of the one server
    Json want;      // its copy in the document
  };
  const Json plain = Json::parse(R"({"tag": "proxy", "protocol": "socks"})");
  const Case cases[] = {
      {"no binding leaves the outbound as it is", 0, "", plain,
       Json::parse(R"({"tag": "p0", "protocol": "socks"})")},
      {"interface only", 0, "eth0", plain, Json::parse(R"({"tag": "p0", "protocol": "socks",
                       "streamSettings": {"sockopt": {"interface": "eth0"}}})")},
      {"mark only", 255, "", plain, Json::parse(R"({"tag": "p0", "protocol": "socks",
                       "streamSettings": {"sockopt": {"mark": 255}}})")},
      {"streamSettings that is no object is replaced", 7, "wlan0",
       Json::parse(R"({"tag": "proxy", "protocol": "socks", "streamSettings": null})"),
       Json::parse(R"({"tag": "p0", "protocol": "socks",
                       "streamSettings": {"sockopt": {"mark": 7, "interface": "wlan0"}}})")},
      {"sockopt that is no object is replaced", 0, "eth0",
       Json::parse(R"({"tag": "proxy", "streamSettings": {"network": "ws", "sockopt": [1]}})"),
       Json::parse(R"({"tag": "p0",
                       "streamSettings": {"network": "ws", "sockopt": {"interface": "eth0"}}})")},
      {"other members stay", 3, "eth0",
       Json::parse(R"({"tag": "proxy", "streamSettings": {"network": "ws",
                       "sockopt": {"tcpFastOpen": true, "mark": 1, "interface": "old"}}})"),
       Json::parse(R"({"tag": "p0", "streamSettings": {"network": "ws",
                       "sockopt": {"tcpFastOpen": true, "mark": 3, "interface": "eth0"}}})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Server> list = {server("A", c.outbound)};
    Json doc = build(list, Options{.Mark = c.mark, .Interface = c.iface});
    const Json& obs = doc["outbounds"];
    ASSERT_EQ(obs.size(), 4u);
    EXPECT_EQ(obs[0], c.want);
    // "direct" is bound the same way; "block" and "dns-out" never are.
    Json direct = Json::parse(R"({"tag": "direct", "protocol": "freedom"})");
    if (c.want.contains("streamSettings")) {
      direct["streamSettings"] = {{"sockopt", c.want["streamSettings"]["sockopt"]}};
      direct["streamSettings"]["sockopt"].erase("tcpFastOpen");
    }
    EXPECT_EQ(obs[1], direct);
    EXPECT_EQ(obs[2], Json::parse(R"({"tag": "block", "protocol": "blackhole"})"));
    EXPECT_EQ(obs[3], Json::parse(R"({"tag": "dns-out", "protocol": "dns"})"));
    EXPECT_EQ(list[0].Outbound, c.outbound) << "the stored server was changed";
  }
}

TEST(CorecfgBuild, NumbersInShortestForm) {
  Json ob = {{"tag", "proxy"},
             {"i", 443},
             {"f", 443.0},
             {"neg", -2.0},
             {"half", 0.5},
             {"big", 1e300},
             {"nested", {{"a", Json::array({1.0, 2.5})}}}};
  auto text = Probe(server("A", ob), Options{});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"log":{"loglevel":"none"},"outbounds":[{"big":1e+300,"f":443,"half":0.5,"i":443,)"
            R"("neg":-2,"nested":{"a":[1,2.5]},"tag":"proxy"}]})");
}

TEST(CorecfgBuild, OutboundThatIsNoObject) {
  auto got = Build({server("A", Json::array())}, Options{});
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Text().find("want object"), std::string::npos) << got.error().Text();
  EXPECT_FALSE(Probe(server("A", Json(5)), Options{}).has_value());
}

TEST(CorecfgBuild, DocumentMembers) {
  Json withTun = build(servers({"A"}), Options{.TUN = "tun-x"});
  EXPECT_EQ(withTun["inbounds"], Json::parse(R"([{"tag": "tun", "protocol": "tun", "port": 0,
      "settings": {"name": "tun-x", "mtu": 1500},
      "sniffing": {"enabled": true, "destOverride": ["http", "tls", "quic"], "routeOnly": true}}])"));

  Json doc = build(servers({"A"}), Options{});
  EXPECT_FALSE(doc.contains("inbounds"));
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"dns", "log", "observatory", "outbounds", "policy",
                                            "routing", "stats"}));
  EXPECT_EQ(doc["log"], Json::parse(R"({"loglevel": "error", "access": "none", "dnsLog": false})"));
  EXPECT_EQ(
      doc["policy"],
      Json::parse(R"({"system": {"statsOutboundUplink": true, "statsOutboundDownlink": true}})"));
  EXPECT_EQ(doc["stats"], Json::object());
  EXPECT_EQ(doc["routing"]["domainStrategy"], "AsIs");
}

TEST(CorecfgBuild, ProbeURLSetting) {
  EXPECT_EQ(ProbeURL(), kDefaultProbeURL);
  SetProbeURL("http://127.0.0.1:8080/generate_204");
  Json doc = build(servers({"A"}), Options{});
  EXPECT_EQ(doc["observatory"], Json::parse(R"({"subjectSelector": ["p"],
      "probeUrl": "http://127.0.0.1:8080/generate_204", "probeInterval": "1m",
      "enableConcurrency": true})"));
  SetProbeURL("");
  EXPECT_EQ(ProbeURL(), kDefaultProbeURL);
}

// ---- Probe, tags and counters ----------------------------------------------------

TEST(CorecfgProbe, OneCompactServer) {
  const Server s = server("A", Json::parse(R"({"tag": "proxy", "protocol": "http",
      "settings": {"servers": [{"address": "198.51.100.7", "port": 3128}]},
      "streamSettings": {"wsSettings": {"path": "/a&b<c>"}}})"));
  const Server before = s;
  // Probe ignores everything but the binding.
  Options opts{.Selected = "A",
               .TUN = "t",
               .Mark = 9,
               .Interface = "eth1",
               .Default = Action::Block,
               .DNS = {"192.0.2.1"}};
  auto got = Probe(s, opts);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got,
            R"({"log":{"loglevel":"none"},"outbounds":[{"protocol":"http","settings":{"servers":)"
            R"([{"address":"198.51.100.7","port":3128}]},"streamSettings":{"sockopt":{"interface":)"
            R"("eth1","mark":9},"wsSettings":{"path":"/a\u0026b\u003cc\u003e"}},"tag":"proxy"}]})");
  EXPECT_EQ(s, before);

  auto unbound = Probe(server("B", Json{{"tag", "proxy"}, {"protocol", "socks"}}), Options{});
  ASSERT_TRUE(unbound.has_value());
  EXPECT_EQ(*unbound,
            R"({"log":{"loglevel":"none"},"outbounds":[{"protocol":"socks","tag":"proxy"}]})");
}

TEST(CorecfgTags, TagsAndTrafficCounters) {
  EXPECT_EQ(Tag(0), "p0");
  EXPECT_EQ(Tag(12), "p12");
  auto none = TrafficCounters(0);
  EXPECT_TRUE(none.Uplink.empty());
  EXPECT_TRUE(none.Downlink.empty());
  auto two = TrafficCounters(2);
  EXPECT_EQ(two.Uplink, (std::vector<std::string>{"outbound>>>p0>>>traffic>>>uplink",
                                                  "outbound>>>p1>>>traffic>>>uplink"}));
  EXPECT_EQ(two.Downlink, (std::vector<std::string>{"outbound>>>p0>>>traffic>>>downlink",
                                                    "outbound>>>p1>>>traffic>>>downlink"}));
}

// ---- ParseServers ---------------------------------------------------------------

TEST(CorecfgParseServers, NamesAndSkips) {
  auto got = ParseServers(R"([
    {"remarks": "first", "outbounds": [{"tag": "direct"}, {"tag": "PROXY"}]},
    {"outbounds": [{"tag": "direct"}, {"tag": "proxy", "n": 1}, {"tag": "proxy", "n": 2}]},
    {"Remarks": "", "OUTBOUNDS": [null, {"tag": "proxy", "n": 3}], "extra": {"x": [1]}},
    {"remarks": "fourth"},
    null,
    {"remarks": null, "outbounds": null},
    {"REMARKS": "Seventh", "outbounds": [{"tag": "proxy", "n": 7}]}
  ])");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<Server>{
                      {"Сервер 2", Json{{"tag", "proxy"}, {"n", 1}}},
                      {"Сервер 3", Json{{"tag", "proxy"}, {"n", 3}}},
                      {"Seventh", Json{{"tag", "proxy"}, {"n", 7}}},
                  }));

  for (const char* empty : {"[]", "null", " [ ] "}) {
    auto none = ParseServers(empty);
    ASSERT_TRUE(none.has_value()) << empty;
    EXPECT_TRUE(none->empty());
  }
}

TEST(CorecfgParseServers, BadInputIsAnError) {
  const std::string deep(100000, '[');
  std::string deepObject;
  for (int i = 0; i < 50000; ++i) deepObject += R"({"a":)";
  std::string hugeNumbers = "[";
  for (int i = 0; i < 200000; ++i) hugeNumbers += "1,";
  hugeNumbers += "1]";
  std::string fullNumbers = "[";
  for (size_t i = 1; i < kMaxServers; ++i) fullNumbers += "1,";
  fullNumbers += "1]";

  struct Case {
    const char* name;
    std::string answer;
    std::string want;  // part of the message
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"syntax error", R"([{"remarks": "a",]})", ""},
      {"truncated", R"([{"remarks": "a", "outbounds": [{"tag": "pro)", ""},
      {"not an array", R"({"remarks": "a"})", "answer is object, want array"},
      {"a text", R"("servers")", "answer is string, want array"},
      {"element no object", R"([{"remarks": "a"}, 5])", "element 2 is number, want object"},
      {"remarks no text", R"([{"remarks": 7, "outbounds": []}])",
       "element 1: \"remarks\" is number, want string"},
      {"outbounds no array", R"([{"outbounds": {"tag": "proxy"}}])",
       "element 1: \"outbounds\" is object, want array"},
      {"outbound no object", R"([{"remarks": "a", "outbounds": [{"tag": "proxy"}, "x"]}])",
       "element 1: outbound 2 is string, want object"},
      {"full array of wrong types", fullNumbers, "element 1 is number"},
      {"huge array of wrong types", hugeNumbers, "200001 servers, more than 1000"},
      {"deep arrays", deep, "nesting deeper than 128 levels"},
      {"deep objects", deepObject, "nesting deeper than 128 levels"},
      {"deep inside an outbound", R"([{"outbounds": [{"tag": "proxy", "x": )" + deep + "}]}]",
       "nesting deeper than 128 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseServers(c.answer);
    ASSERT_FALSE(got.has_value());
    const std::string& text = got.error().Text();
    EXPECT_EQ(text.rfind("core configs: ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("core configs: ").size());
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
  }
}

TEST(CorecfgParseServers, DepthLimitCountsOnlyStructure) {
  // Brackets inside strings (escaped quotes included) are text, not nesting.
  std::string brackets(1000, '[');
  auto got =
      ParseServers(R"([{"remarks": "a\")" + brackets + R"(", "outbounds": [{"tag": "proxy"}]}])");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Name, "a\"" + brackets);

  // Nesting up to the limit is accepted and survives Build.
  // Four levels are the answer's array, the element, its outbounds and the outbound.
  const int inner = kMaxDepth - 4;
  auto ok = ParseServers(R"([{"outbounds": [{"tag": "proxy", "x": )" + std::string(inner, '[') +
                         std::string(inner, ']') + "}]}]");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_TRUE(Build(*ok, Options{}).has_value());
  auto over = ParseServers(R"([{"outbounds": [{"tag": "proxy", "x": )" +
                           std::string(inner + 1, '[') + std::string(inner + 1, ']') + "}]}]");
  EXPECT_FALSE(over.has_value());
}

TEST(CorecfgParseServers, ListLengthLimit) {
  auto list = [](size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i)
      s += std::string(i ? "," : "") + R"({"outbounds": [{"tag": "proxy"}]})";
    return s + "]";
  };
  auto full = ParseServers(list(kMaxServers));
  ASSERT_TRUE(full.has_value()) << full.error().Text();
  EXPECT_EQ(full->size(), kMaxServers);
  for (size_t n : {kMaxServers + 1, size_t{50000}}) {
    auto over = ParseServers(list(n));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().Text(), "core configs: " + std::to_string(n) + " servers, more than 1000");
    const auto* t = base::As<TooManyServers>(over.error());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->count, n);
  }
}

// Mangled answers either parse into servers that build, or give an error;
// nothing throws or crashes (the sanitizers watch the rest).
TEST(CorecfgParseServers, MangledAnswersNeverEscape) {
  const std::string seed = readFile("servers.json");
  ASSERT_FALSE(seed.empty());
  const std::string alphabet = "[]{}\",:\\0-1e.tnul ";
  std::mt19937 rng(20261226);
  int parsed = 0;
  for (int round = 0; round < 1000; ++round) {
    std::string text = seed;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          text[at] = c;
          break;
        case 1:
          text.erase(at, 1 + rng() % 8);
          break;
        default:
          text.insert(at, 1, c);
          break;
      }
    }
    auto list = ParseServers(text);
    if (!list) {
      EXPECT_EQ(list.error().Text().rfind("core configs: ", 0), 0u);
      continue;
    }
    ++parsed;
    if (list->empty()) continue;
    EXPECT_TRUE(Build(*list, workedExample()).has_value());
    for (const Server& s : *list) EXPECT_TRUE(Probe(s, Options{.Mark = 1}).has_value());
  }
  EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace stavel::corecfg
