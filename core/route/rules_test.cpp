/*
 * Checks when a sniffed name could change a flow's route, over rules that go through the real
 * configuration loader. One test runs a table of small rule lists against hand-made flows; the
 * other builds the service's configuration with and without a domain route and asks the same
 * question. No traffic is sent and no program is looked up: the flows carry their program from the
 * start.
 */
#include "core/route/rules.h"

#include <gtest/gtest.h>

#include "core/core.h"
#include "internal/corecfg/corecfg.h"

namespace stavel::core {
namespace {

FlowInfo Flow(const char* address, bool udp = false, const char* program = "") {
  FlowInfo f;
  f.inbound = "tun";
  f.udp = udp;
  auto d = ParseDest("tcp", address);
  EXPECT_TRUE(d.has_value()) << address;
  if (d) f.dest = *d;
  f.program = program;
  return f;
}

// Wraps a JSON rule list in a configuration whose outbounds are "a" and "b", the tags the cases
// route to. Returns null when loading fails, so callers must check before they use it.
std::shared_ptr<const Config> Rules(const std::string& rules) {
  auto cfg = Load(R"({"outbounds": [{"tag": "a", "protocol": "freedom"},
                                    {"tag": "b", "protocol": "blackhole"}],
                      "routing": {"rules": )" +
                  rules + "}}");
  // The message is built only on failure, so error() is not called on a configuration that loaded.
  EXPECT_TRUE(cfg.has_value()) << rules << ": " << cfg.error().Text();
  return cfg ? *cfg : nullptr;
}

TEST(NameCanRoute, OnlyWhenADomainRuleComesBeforeTheRuleThatDecides) {
  struct Case {
    const char* rules;
    FlowInfo flow;
    bool want;
  };
  // Named strings, since Case keeps only a pointer to the text: they must live until the loop
  // below is done.
  const std::string ip_then_domain =
      R"([{"ip": ["10.0.0.0/8"], "outboundTag": "a"}, {"domain": ["x.example"], "outboundTag": "b"}])";
  const std::string tcp_then_domain =
      R"([{"network": "tcp", "outboundTag": "a"}, {"domain": ["x.example"], "outboundTag": "b"}])";
  const Case cases[] = {
      {"[]", Flow("198.51.100.1:443"), false},
      {R"([{"port": "443", "outboundTag": "b"}])", Flow("198.51.100.1:443"), false},
      // The address decides before the name is looked at, or does not.
      {ip_then_domain.c_str(), Flow("10.1.2.3:443"), false},
      {ip_then_domain.c_str(), Flow("198.51.100.1:443"), true},
      {tcp_then_domain.c_str(), Flow("198.51.100.1:443"), false},
      {tcp_then_domain.c_str(), Flow("198.51.100.1:443", true), true},
      // A domain rule after the catch-all never comes into play.
      {R"([{"network": "tcp,udp", "outboundTag": "a"}, {"domain": ["x.example"], "outboundTag": "b"}])",
       Flow("198.51.100.1:443"), false},
      // A domain rule that other conditions keep from this flow.
      {R"([{"inboundTag": ["dns"], "domain": ["x.example"], "outboundTag": "b"}])",
       Flow("198.51.100.1:443"), false},
      {R"([{"port": "80", "domain": ["x.example"], "outboundTag": "b"}])", Flow("198.51.100.1:443"),
       false},
      {R"([{"port": "443", "domain": ["keyword:x"], "outboundTag": "b"}])",
       Flow("198.51.100.1:443"), true},
      {R"([{"ip": ["203.0.113.0/24"], "domain": ["x.example"], "outboundTag": "b"}])",
       Flow("203.0.113.5:443"), true},
      {R"([{"ip": ["203.0.113.0/24"], "domain": ["x.example"], "outboundTag": "b"}])",
       Flow("198.51.100.1:443"), false},
      // Program rules: the program must be known, as for routing itself.
      {R"([{"process": ["curl"], "domain": ["x.example"], "outboundTag": "b"}])",
       Flow("198.51.100.1:443", false, "/usr/bin/curl"), true},
      {R"([{"process": ["curl"], "domain": ["x.example"], "outboundTag": "b"}])",
       Flow("198.51.100.1:443", false, "/usr/bin/wget"), false},
      {R"([{"process": ["curl"], "outboundTag": "a"}, {"domain": ["x.example"], "outboundTag": "b"}])",
       Flow("198.51.100.1:443", false, "/usr/bin/curl"), false},
  };
  for (const Case& c : cases) {
    auto cfg = Rules(c.rules);
    // Stops here on a null configuration, which the next line would dereference.
    ASSERT_TRUE(cfg);
    EXPECT_EQ(NameCanRoute(cfg->rules, c.flow), c.want)
        << c.rules << " for " << c.flow.dest.host << ":" << c.flow.dest.port
        << (c.flow.udp ? " udp" : " tcp") << " " << c.flow.program;
  }
}

// The service's own configuration: without domain routes every flow is
// routed at once; with one, a flow to a public address waits for its name
// and one to a private network still does not.
TEST(NameCanRoute, FollowsTheServicesConfiguration) {
  auto servers = corecfg::ParseServers(R"([
    {"remarks": "A", "outbounds": [{"tag": "proxy", "protocol": "socks", "settings": {"servers": [{"address": "127.0.0.1", "port": 1}]}}]}])");
  ASSERT_TRUE(servers.has_value());
  corecfg::Options opts;
  opts.DNS = {"192.0.2.53"};
  // The two passes differ only in the one domain route, so a changed answer can come from nothing
  // else.
  for (bool domains : {false, true}) {
    opts.Routes.clear();
    if (domains) opts.Routes = {{{"domain:direct.example"}, {}, {}, corecfg::Action::Direct}};
    auto doc = corecfg::Build(*servers, opts);
    ASSERT_TRUE(doc.has_value());
    auto cfg = Load(*doc);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    // Without the route the expected answer is false and with it true, so the flag itself serves
    // as the expectation.
    EXPECT_EQ(NameCanRoute((*cfg)->rules, Flow("198.51.100.1:443")), domains);
    EXPECT_EQ(NameCanRoute((*cfg)->rules, Flow("198.51.100.1:443", true)), domains);
    // False even with the domain route in place: the name must not hold up a flow to this private
    // address in either pass.
    EXPECT_FALSE(NameCanRoute((*cfg)->rules, Flow("192.168.1.10:443")));
  }
}

}  // namespace
}  // namespace stavel::core
