/*
 * Runs Setup against an in-memory network and a clock that moves when it is slept on, so waits of
 * many seconds finish at once and can be measured to the poll. FakeIP answers lookups from the
 * interfaces, adapters and route table a test fills in, and keeps what Setup writes apart from
 * those inputs. Setup and FakeIP must share one FakeClock, because the pauses Setup takes are what
 * makes a late adapter appear. One fixture mainly drives the adapter setup, Guard and Down; the
 * others drive the search for the physical default route and its DNS servers.
 */
#include "internal/netcfg/netcfg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "internal/netcfg/adapter.h"
#include "internal/netcfg/iphlp.h"

namespace stavel::netcfg {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Sleep adds exactly the requested time to now, so a full adapter wait is 100 polls of 100 ms and
// ends at 10 s sharp, with no real time spent.
class FakeClock final : public Clock {
 public:
  base::Clock::time_point start{};
  base::Clock::time_point now{};
  base::Clock::time_point Now() override { return now; }
  base::Error Sleep(const base::Context& ctx, base::Clock::duration d) override {
    // Checked before the time moves: a cancelled context ends the wait at the first pause, with
    // the clock where it was.
    if (auto e = ctx.Err()) return e;
    now += d;
    return {};
  }
  base::Clock::duration elapsed() const { return now - start; }
};

struct FakeInterface {
  std::string alias;
  IPRow v4{true, true, 25, 1500};
  IPRow v6{true, true, 25, 1280};
  // When the interface and its IPv6 side show up (never when unset).
  std::optional<base::Clock::duration> appears = 0s;
  // Counted from the clock's start, not from appears, and the IPv6 row needs both to have passed.
  // With appears at 3 s and this at 0 s, the IPv6 side shows up at 3 s.
  std::optional<base::Clock::duration> v6appears = 0s;
  std::vector<std::string> dns;

  // What the setup wrote.
  std::map<Family, std::vector<Prefix>> addrs;
  std::map<Family, std::vector<RouteEntry>> routes;
  // Kept apart from v4 and v6, so a later GetIPInterface still returns the initial row and a test
  // sees only here what Setup changed.
  std::map<Family, IPRow> written;
  std::map<Family, std::vector<std::string>> dnsSet;
};

// The system as the setup sees it: interfaces by LUID, adapters by GUID, the
// IPv4 route table, and failures to inject per operation and family.
class FakeIP final : public IPHelper {
 public:
  explicit FakeIP(FakeClock& c) : clock(c) {}
  FakeClock& clock;
  std::map<LUID, FakeInterface> ifaces;
  std::map<GUID, LUID> adapters;
  std::vector<Route4> table;
  std::map<std::string, base::Error> fail;  // "SetRoutes IPv6", "IPv4Routes", ...
  std::map<std::string, int> passes;        // calls that still succeed before the failure

  // The reference stays valid while more interfaces are added, since std::map does not move its
  // elements; tests hold on to it across later calls.
  FakeInterface& add(LUID luid, std::string alias) {
    auto& i = ifaces[luid];
    i.alias = std::move(alias);
    return i;
  }
  FakeInterface& addAdapter(LUID luid, const std::string& name) {
    // Keyed by the GUID derived from the name, the same derivation Setup uses, so the lookup
    // succeeds only when both sides use the same name.
    adapters[AdapterGUID(name)] = luid;
    return add(luid, name);
  }

  base::Result<LUID> GUIDToLUID(const GUID& guid) override {
    auto it = adapters.find(guid);
    // An adapter that is registered but has not appeared yet gives the same error as an unknown
    // one, so Setup keeps polling in both cases.
    if (it == adapters.end() || !present(ifaces[it->second].appears)) {
      return base::Unexpected(base::Error::New("element not found"));
    }
    return it->second;
  }
  base::Result<IPRow> GetIPInterface(LUID luid, Family f) override {
    if (auto e = failure("GetIPInterface", f)) return base::Unexpected(e);
    auto it = ifaces.find(luid);
    // Comes before the presence check, so the answer is ErrNoIPv6 even if v6appears is unset. The
    // error is wrapped with the alias, which means Setup has to recognise it with base::Is and not
    // by its text.
    if (f == Family::IPv6 && v6off && it != ifaces.end())
      return base::Unexpected(base::Errorf("IPv6 on %s: %w", it->second.alias, ErrNoIPv6));
    if (it == ifaces.end() || !present(it->second.appears) ||
        (f == Family::IPv6 && !present(it->second.v6appears))) {
      return base::Unexpected(base::Error::New("element not found"));
    }
    return f == Family::IPv4 ? it->second.v4 : it->second.v6;
  }
  base::Error SetIPInterface(LUID luid, Family f, const IPRow& row) override {
    if (auto e = failure("SetIPInterface", f)) return e;
    ifaces[luid].written[f] = row;
    return {};
  }
  base::Result<std::string> Alias(LUID luid) override {
    if (auto e = failure("Alias")) return base::Unexpected(e);
    // An unknown LUID throws here instead of returning an error. The default route search does not
    // run into this, because it picks only interfaces whose row it could read.
    return ifaces.at(luid).alias;
  }
  base::Error SetAddresses(LUID luid, Family f, const std::vector<Prefix>& a) override {
    if (auto e = failure("SetAddresses", f)) return e;
    ifaces[luid].addrs[f] = a;
    return {};
  }
  base::Error SetRoutes(LUID luid, Family f, const std::vector<RouteEntry>& r) override {
    if (auto e = failure("SetRoutes", f)) return e;
    ifaces[luid].routes[f] = r;
    return {};
  }
  base::Result<std::vector<Route4>> IPv4Routes() override {
    if (auto e = failure("IPv4Routes")) return base::Unexpected(e);
    return table;
  }
  base::Result<std::vector<std::string>> DNSServers(LUID luid) override {
    if (auto e = failure("DNSServers")) return base::Unexpected(e);
    return ifaces.at(luid).dns;
  }
  base::Error SetDNS(LUID luid, Family f, const std::vector<std::string>& s) override {
    if (auto e = failure("SetDNS", f)) return e;
    ifaces[luid].dnsSet[f] = s;
    return {};
  }
  int restores = 0;
  base::Error RestoreDNS() override {
    if (auto e = failure("RestoreDNS")) return e;
    // Counts successful restores only; an injected failure returns before this.
    ++restores;
    return {};
  }
  std::map<Family, std::vector<Prefix>> refusals;  // what stands in, per family
  base::Error SetRefusals(Family f, const std::vector<Prefix>& p) override {
    if (auto e = failure("SetRefusals", f)) return e;
    // Replaces the family's whole list, so the empty list Down passes is what takes the refusals
    // away.
    refusals[f] = p;
    return {};
  }
  int mark = 0;
  int Mark() override { return mark; }
  // An adapter whose IPv6 is off for good answers with ErrNoIPv6.
  bool v6off = false;

 private:
  // The moment itself counts as present: at 3 s the poll made at exactly 3 s succeeds. An unset
  // time is never reached.
  bool present(const std::optional<base::Clock::duration>& at) const {
    return at && clock.now - clock.start >= *at;
  }
  // Looks up the operation, with the family name added when there is one, as in "SetRoutes IPv6".
  // A key without an entry in passes starts at 0 and therefore fails on its first call; with
  // passes at 1 the first call succeeds and the second fails.
  base::Error failure(const std::string& op, std::optional<Family> f = std::nullopt) {
    std::string key = f ? op + " " + FamilyName(*f) : op;
    auto it = fail.find(key);
    if (it == fail.end()) return {};
    if (passes[key] > 0) {
      --passes[key];
      return {};
    }
    return it->second;
  }
};

// Compares addresses as text, so an expected value must be spelled exactly as Setup passes it.
MATCHER_P2(IsPrefix, addr, len, "") { return arg.Address == addr && arg.Length == len; }
MATCHER_P3(IsRoute, addr, len, metric, "") {
  return arg.Destination.Address == addr && arg.Destination.Length == len && arg.Metric == metric;
}

const Config kConfig{"Orvane Stavel", "172.19.0.2"};

class UpTest : public ::testing::Test {
 protected:
  FakeClock clock;
  FakeIP ip{clock};
  // The namespace is needed: ::testing::Test has a member named Setup, there to catch a misspelt
  // SetUp, and inside a fixture the bare name would find that one.
  netcfg::Setup setup{ip, clock};
  std::vector<std::string> lines;
  base::Logger log;
  UpTest() {
    // The writer refers to lines, which is declared before log and so is destroyed after it.
    log.SetWriter([this](std::string_view s) { lines.emplace_back(s); });
  }
  base::Error up() { return setup.Up(base::Context::Background(), kConfig, log); }
};

TEST_F(UpTest, AdapterAfterThreeSecondsGetsBothFamilies) {
  auto& tun = ip.addAdapter(7, "Orvane Stavel");
  tun.appears = 3s;
  // The second up() runs only when the assertion fails, to print the error; on success the setup
  // has run once and the elapsed time below belongs to that run.
  ASSERT_FALSE(up()) << up().Text();
  EXPECT_GE(clock.elapsed(), 3s);
  // The margin is one and a half polls: one extra 100 ms pause would still pass, two would not.
  EXPECT_LT(clock.elapsed(), 3s + 150ms);  // IPv6 was there at once

  EXPECT_THAT(tun.addrs[Family::IPv4], ElementsAre(IsPrefix("172.19.0.1", 30)));
  EXPECT_THAT(tun.routes[Family::IPv4],
              ElementsAre(IsRoute("0.0.0.0", 1, 0u), IsRoute("128.0.0.0", 1, 0u)));
  EXPECT_THAT(tun.addrs[Family::IPv6], ElementsAre(IsPrefix("fdfe:dcba:9876::1", 126)));
  EXPECT_THAT(tun.routes[Family::IPv6],
              ElementsAre(IsRoute("::", 1, 0u), IsRoute("8000::", 1, 0u)));

  const IPRow& v4 = tun.written.at(Family::IPv4);
  EXPECT_FALSE(v4.AutoMetric);
  EXPECT_EQ(v4.Metric, 0u);
  EXPECT_EQ(v4.MTU, 1500u);
  const IPRow& v6 = tun.written.at(Family::IPv6);
  EXPECT_FALSE(v6.AutoMetric);
  EXPECT_EQ(v6.Metric, 0u);
  EXPECT_EQ(v6.MTU, 1280u);  // the IPv6 MTU stays as it was

  EXPECT_THAT(tun.dnsSet[Family::IPv4], ElementsAre("172.19.0.2"));
  // DNS is set through the IPv4 side alone, even when the adapter has both families.
  EXPECT_FALSE(tun.dnsSet.contains(Family::IPv6));
}

TEST_F(UpTest, WithoutIPv6OnlyIPv4IsSetAfterTwoSeconds) {
  auto& tun = ip.addAdapter(7, "Orvane Stavel");
  tun.v6appears = std::nullopt;
  ASSERT_FALSE(up()) << up().Text();
  // The adapter is there at time 0, so all the elapsed time is the IPv6 wait: 20 polls of 100 ms
  // until its deadline.
  EXPECT_GE(clock.elapsed(), 2s);
  EXPECT_LT(clock.elapsed(), 2s + 150ms);
  EXPECT_THAT(tun.addrs[Family::IPv4], ElementsAre(IsPrefix("172.19.0.1", 30)));
  EXPECT_TRUE(tun.written.contains(Family::IPv4));
  EXPECT_FALSE(tun.addrs.contains(Family::IPv6));
  EXPECT_FALSE(tun.routes.contains(Family::IPv6));
  EXPECT_FALSE(tun.written.contains(Family::IPv6));
  EXPECT_THAT(tun.dnsSet[Family::IPv4], ElementsAre("172.19.0.2"));
}

TEST_F(UpTest, IPv6OffForGoodIsNotWaitedFor) {
  auto& tun = ip.addAdapter(7, "Orvane Stavel");
  ip.v6off = true;
  ASSERT_FALSE(up()) << up().Text();
  // The first IPv6 read already answers ErrNoIPv6, which ends the loop without a pause.
  EXPECT_LT(clock.elapsed(), 150ms);
  EXPECT_TRUE(tun.written.contains(Family::IPv4));
  EXPECT_FALSE(tun.addrs.contains(Family::IPv6));
  EXPECT_THAT(tun.dnsSet[Family::IPv4], ElementsAre("172.19.0.2"));
}

TEST_F(UpTest, LateIPv6SideIsWaitedFor) {
  auto& tun = ip.addAdapter(7, "Orvane Stavel");
  // Inside the 2 s allowed for the IPv6 side, so the read after the 15th pause finds it.
  tun.v6appears = 1500ms;
  ASSERT_FALSE(up());
  EXPECT_TRUE(tun.written.contains(Family::IPv6));
}

TEST_F(UpTest, AdapterThatNeverAppearsFailsAfterTenSeconds) {
  ip.addAdapter(7, "Orvane Stavel").appears = std::nullopt;
  base::Error err = up();
  EXPECT_EQ(err.Text(), "tun Orvane Stavel: element not found");
  EXPECT_GE(clock.elapsed(), 10s);
  EXPECT_LT(clock.elapsed(), 10s + 150ms);
}

// Finding the LUID is not enough: Setup also needs the IPv4 row before it goes on. The error of
// the last attempt is the one reported once the 10 s are over.
TEST_F(UpTest, UnreadableIPv4RowCountsAsMissingAdapter) {
  ip.addAdapter(7, "Orvane Stavel");
  ip.fail["GetIPInterface IPv4"] = base::Error::New("the interface is being set up");
  EXPECT_EQ(up().Text(), "tun Orvane Stavel: the interface is being set up");
  EXPECT_GE(clock.elapsed(), 10s);
}

TEST_F(UpTest, CancelledContextEndsTheWait) {
  ip.addAdapter(7, "Orvane Stavel").appears = std::nullopt;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Error err = setup.Up(ctx, kConfig, log);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Text();
  // The prefix comes from Up, and the cause is the error of the pause, not the "element not found"
  // of the lookup before it.
  EXPECT_EQ(err.Text(), "tun Orvane Stavel: context canceled");
}

// Each step's failure is returned at once with its prefix, the later steps
// are not taken, and the earlier ones stay.
TEST_F(UpTest, StepFailuresCarryTheirPrefixAndStopTheSetup) {
  // v6Written is true for the DNS case alone, because DNS is set after both families are done;
  // dnsSet stays false throughout, since a failure at or before that step leaves nothing recorded.
  struct Case {
    std::string op;
    std::string want;
    bool v6Written;
    bool dnsSet;
  };
  const Case cases[] = {
      {"SetAddresses IPv4", "IPv4 addresses: denied", false, false},
      {"SetRoutes IPv4", "IPv4 routes: denied", false, false},
      {"SetIPInterface IPv4", "IPv4 interface metric: denied", false, false},
      {"SetAddresses IPv6", "IPv6 addresses: denied", false, false},
      {"SetRoutes IPv6", "IPv6 routes: denied", false, false},
      {"SetIPInterface IPv6", "IPv6 interface metric: denied", false, false},
      {"SetDNS IPv4", "dns: denied", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // A new clock and network for each case, or writes recorded in one would show up in the next.
    FakeClock clk;
    FakeIP fake(clk);
    netcfg::Setup s(fake, clk);
    auto& tun = fake.addAdapter(7, "Orvane Stavel");
    base::Error cause = base::Error::New("denied");
    fake.fail[c.op] = cause;
    base::Error err = s.Up(base::Context::Background(), kConfig, log);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_TRUE(base::Is(err, cause));
    EXPECT_EQ(tun.written.contains(Family::IPv6), c.v6Written);
    EXPECT_EQ(tun.dnsSet.contains(Family::IPv4), c.dnsSet);
  }
}

// Without per-interface DNS the setup succeeds and says so in the log it was
// given, at that log's level; nothing goes to the process's own log.
TEST_F(UpTest, NoLinkDNSIsAWarningInTheCallersLog) {
  ip.addAdapter(7, "Orvane Stavel");
  ip.fail["SetDNS IPv4"] = netcfg::ErrNoLinkDNS;
  std::vector<std::string> global;
  base::Log().SetWriter([&](std::string_view s) { global.emplace_back(s); });
  ASSERT_FALSE(up());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=WARN msg=\"tun DNS left to the system resolver: "
                                  "systemd-resolved does not run here\" link=7"));

  lines.clear();
  // The same warning is now below the log's level: the setup still succeeds, and nothing is
  // written.
  log.SetLevel(base::Level::Error);
  ASSERT_FALSE(up());
  EXPECT_TRUE(lines.empty());
  // The writer set above refers to the local vector global, so the process's log gets another
  // output before that vector goes away.
  base::Log().SetFile(stderr);
  EXPECT_TRUE(global.empty());
}

TEST_F(UpTest, DownUndoesTheDNSStepAndNamesItWhenThatFails) {
  EXPECT_FALSE(setup.Down());
  EXPECT_EQ(ip.restores, 1);
  ip.fail["RestoreDNS"] = base::Error::New("read-only file system");
  EXPECT_EQ(setup.Down().Text(), "dns: read-only file system");
}

// The stand-ins cover exactly the adapter's routed prefixes of both
// families, with or without an adapter (it comes and goes under them), and
// Down takes them away, also when the DNS step fails.
TEST_F(UpTest, GuardRefusesTheAdaptersPrefixesUntilDown) {
  ASSERT_FALSE(setup.Guard());
  EXPECT_THAT(ip.refusals[Family::IPv4],
              ElementsAre(IsPrefix("0.0.0.0", 1), IsPrefix("128.0.0.0", 1)));
  EXPECT_THAT(ip.refusals[Family::IPv6], ElementsAre(IsPrefix("::", 1), IsPrefix("8000::", 1)));
  ip.fail["RestoreDNS"] = base::Error::New("read-only file system");
  EXPECT_EQ(setup.Down().Text(), "dns: read-only file system");
  EXPECT_TRUE(ip.refusals[Family::IPv4].empty());
  EXPECT_TRUE(ip.refusals[Family::IPv6].empty());

  ip.fail.clear();
  // Guard sets IPv4 before it fails on IPv6, so the Down that follows has an IPv4 list to remove.
  ip.fail["SetRefusals IPv6"] = base::Error::New("denied");
  EXPECT_EQ(setup.Guard().Text(), "refuse IPv6: denied");
  EXPECT_EQ(setup.Down().Text(), "refuse IPv6: denied");
  EXPECT_TRUE(ip.refusals[Family::IPv4].empty()) << "the other family is still taken away";
  // The first Down failed at its DNS step and was not counted. This one restore is from the second
  // Down, which shows that the DNS step still runs after a refusal could not be removed.
  EXPECT_EQ(ip.restores, 1);
}

TEST_F(UpTest, BindingCarriesTheHelpersMark) {
  ip.add(1, "eth0").v4.Connected = true;
  // The fields are interface, prefix length and route metric: a default route through interface 1
  // with metric 10.
  ip.table = {{1, 0, 10}};
  ip.mark = 0x4f56;
  auto b = setup.Binding();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->Mark, 0x4f56);
  EXPECT_EQ(b->Interface, "eth0");
}

TEST_F(UpTest, UnreadableRowAfterTheWaitIsAnInterfaceFailure) {
  // The IPv6 row reads fine while waiting, then goes away.
  ip.addAdapter(7, "Orvane Stavel");
  ip.fail["GetIPInterface IPv6"] = base::Error::New("gone");
  // The one read that succeeds is used up by the waiting loop; the next is made in upFamily, after
  // the IPv6 addresses and routes are set.
  ip.passes["GetIPInterface IPv6"] = 1;
  EXPECT_EQ(up().Text(), "IPv6 interface: gone");
}

// ---- the physical interface -----------------------------------------------

struct Iface {
  LUID luid;
  uint32_t metric;
  bool connected;
};

struct DefaultCase {
  std::string name;
  std::vector<Iface> ifaces;
  std::vector<Route4> table;
  std::string want;  // the alias "if<luid>", or the error text
};

// GoogleTest finds this by the parameter's type and prints the case's name instead of its raw
// bytes.
void PrintTo(const DefaultCase& c, std::ostream* os) { *os << c.name; }

class DefaultInterfaceTest : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultInterfaceTest, PicksTheCheapestConnectedDefaultRoute) {
  const DefaultCase& c = GetParam();
  FakeClock clock;
  FakeIP ip(clock);
  // The service's own adapter is LUID 99, with a tempting default route.
  auto& tun = ip.addAdapter(99, kAdapterName);
  // Connected and with metric 0, so its route of metric 0 costs 0 in total and would win if the
  // adapter were not left out.
  tun.v4 = {true, false, 0, 1500};
  for (const Iface& i : c.ifaces) {
    ip.add(i.luid, "if" + std::to_string(i.luid)).v4 = {i.connected, false, i.metric, 1500};
  }
  ip.table = c.table;
  netcfg::Setup s(ip, clock);
  auto got = s.DefaultInterface();
  EXPECT_EQ(got ? *got : got.error().Text(), c.want);
  // Equal text alone does not show that callers can test for ErrOffline with base::Is, so that is
  // checked as well.
  if (!got && c.want == ErrOffline.Text()) {
    EXPECT_TRUE(base::Is(got.error(), ErrOffline));
  }

  // Binding takes its interface from DefaultInterface, so it must give the same alias or pass on
  // the same error.
  auto b = s.Binding();
  EXPECT_EQ(b ? b->Interface : b.error().Text(), c.want);
  if (b) {
    EXPECT_EQ(b->Mark, 0);
  }
}

// In EqualCostsFirstInTable both sums are 30 (20+10 and 25+5), and only a strictly lower cost
// replaces the best so far, so the first row stays. In CostWraps 0xFFFFFFFF+1 becomes 0 and beats
// 1, although its route comes later. UnreadableRowSkipped has a route through LUID 5, which is no
// known interface. The names become part of the test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Routes, DefaultInterfaceTest,
    ::testing::Values(
        // Route metric plus interface metric: 10+25 loses to 20+5.
        DefaultCase{"Costs", {{1, 25, true}, {2, 5, true}}, {{1, 0, 10}, {2, 0, 20}}, "if2"},
        DefaultCase{"EqualCostsFirstInTable",
                    {{1, 5, true}, {2, 10, true}},
                    {{2, 0, 20}, {1, 0, 25}},
                    "if2"},
        DefaultCase{
            "OwnAdapterIgnored", {{1, 25, true}}, {{99, 0, 0}, {99, 1, 0}, {1, 0, 100}}, "if1"},
        // The split halves on the adapter are no default routes, nor are
        // longer routes of the physical interface.
        DefaultCase{"OnlyPrefixZeroCounts",
                    {{1, 50, true}, {2, 50, true}},
                    {{2, 1, 0}, {2, 24, 0}, {1, 0, 100}},
                    "if1"},
        DefaultCase{
            "DisconnectedSkipped", {{1, 0, false}, {2, 50, true}}, {{1, 0, 0}, {2, 0, 100}}, "if2"},
        DefaultCase{"UnreadableRowSkipped", {{2, 50, true}}, {{5, 0, 0}, {2, 0, 100}}, "if2"},
        DefaultCase{"OnlyDisconnectedIsOffline",
                    {{1, 0, false}},
                    {{1, 0, 0}},
                    "no default route: the computer is offline"},
        DefaultCase{"OnlyOwnAdapterIsOffline",
                    {},
                    {{99, 0, 0}},
                    "no default route: the computer is offline"},
        DefaultCase{"EmptyTableIsOffline", {}, {}, "no default route: the computer is offline"},
        // Costs add as unsigned 32-bit numbers, wrapping like the system's.
        DefaultCase{
            "CostWraps", {{1, 1, true}, {2, 0, true}}, {{2, 0, 1}, {1, 0, 0xFFFFFFFFu}}, "if1"}),
    [](const auto& info) { return info.param.name; });

class PhysicalTest : public ::testing::Test {
 protected:
  FakeClock clock;
  FakeIP ip{clock};
  netcfg::Setup setup{ip, clock};
  // Its initializer calls ip.add, so it has to stay declared after ip.
  FakeInterface& eth = ip.add(1, "Ethernet");
  void SetUp() override { ip.table = {{1, 0, 10}}; }
};

TEST_F(PhysicalTest, NoAdapterYetExcludesNothing) {
  // The lookup of the own adapter fails here, and that error is dropped: it only means that no
  // interface is excluded.
  ip.addAdapter(99, kAdapterName).appears = std::nullopt;
  EXPECT_EQ(setup.DefaultInterface().value_or("?"), "Ethernet");
}

TEST_F(PhysicalTest, FailuresAreReturned) {
  ip.fail["Alias"] = base::Error::New("alias unreadable");
  EXPECT_EQ(setup.DefaultInterface().error().Text(), "alias unreadable");
  EXPECT_EQ(setup.Binding().error().Text(), "alias unreadable");
  // The alias failure is still set, but the route table is read first, so its error is the one
  // returned.
  ip.fail["IPv4Routes"] = base::Error::New("table unreadable");
  EXPECT_EQ(setup.DefaultInterface().error().Text(), "table unreadable");
}

TEST_F(PhysicalTest, SystemDNSKeepsPlainIPv4ServersOnce) {
  eth.dns = {"127.0.0.1",  "0.0.0.0",        "2001:db8::53",      "192.0.2.53",
             "127.0.0.53", "192.0.2.53",     "::ffff:192.0.2.54", "::1",
             "010.0.0.1",  "not an address", "198.51.100.1"};
  EXPECT_THAT(setup.SystemDNS(), ElementsAre("192.0.2.53", "198.51.100.1"));
}

TEST_F(PhysicalTest, SystemDNSIsEmptyOnAnyFailure) {
  eth.dns = {"192.0.2.53"};
  ip.fail["DNSServers"] = base::Error::New("no");
  EXPECT_THAT(setup.SystemDNS(), IsEmpty());
  // Cleared so that the empty result below comes from the empty route table alone, not from the
  // failing DNS read.
  ip.fail.clear();
  ip.table.clear();
  EXPECT_THAT(setup.SystemDNS(), IsEmpty());
}

TEST(AppendIPv4, AppendsToWhatIsThere) {
  EXPECT_THAT(appendIPv4({"192.0.2.1"}, {"192.0.2.1", "192.0.2.2", "255.255.255.255", "1.2.3",
                                         "1.2.3.4.5", "256.1.1.1", " 192.0.2.3"}),
              ElementsAre("192.0.2.1", "192.0.2.2", "255.255.255.255"));
}

}  // namespace
}  // namespace stavel::netcfg
