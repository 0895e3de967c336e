// The setup against the real kernel. Each test runs on a thread moved into a
// network namespace of its own, which nothing else shares and which vanishes
// with everything in it (veth pair, TUN device, routes) when the thread ends,
// also when a check fails half-way. The thread's /etc is a private layer, so
// the DNS step's resolv.conf stays inside the test too.
#include "internal/netcfg/iphlp_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/netcfg/adapter.h"
#include "internal/netcfg/iphlp.h"
#include "internal/netcfg/netcfg.h"
#include "internal/netcfg/testetc_linux.h"

namespace stavel::netcfg {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

TEST(ResolvedDNS, ParsesBusctlsAnswer) {
  auto got = ParseResolvedDNS(
      "a(iiay) 3 0 2 4 1 1 1 1 2 2 4 192 168 1 1 2 10 16 32 1 13 184 0 0 0 0 0 0 0 0 0 0 0 83\n");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], std::make_pair(0, std::string("1.1.1.1")));
  EXPECT_EQ((*got)[1], std::make_pair(2, std::string("192.168.1.1")));
  EXPECT_EQ((*got)[2], std::make_pair(2, std::string("2001:db8::53")));
  EXPECT_TRUE(ParseResolvedDNS("a(iiay) 0\n").value().empty());
  for (const char* bad : {"", "s \"x\"", "a(iiay) 2 0 2 4 1 1 1 1", "a(iiay) 1 0 2 4 1 1 1 300"}) {
    EXPECT_FALSE(ParseResolvedDNS(bad)) << bad;
  }
}

TEST(ResolvedDNS, TheAdaptersLinkTakesEveryName) {
  auto got = ResolvedLinkCommands(7, AF_INET, {"172.19.0.2"});
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> lines;
  for (const auto& argv : *got) {
    std::string line;
    for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
    lines.push_back(line);
  }
  const std::string call =
      "busctl --system --timeout=5 call org.freedesktop.resolve1 /org/freedesktop/resolve1 "
      "org.freedesktop.resolve1.Manager ";
  EXPECT_THAT(lines, ::testing::ElementsAre(call + "SetLinkDNS ia(iay) 7 1 2 4 172 19 0 2",
                                            call + "SetLinkDomains ia(sb) 7 1 . true",
                                            call + "SetLinkDefaultRoute ib 7 true"));
  EXPECT_FALSE(ResolvedLinkCommands(7, AF_INET, {"172.19.0.2\n"}));
}

struct Ran {
  int rc;
  std::string out;
};

// Runs a fixed command line of the test in the calling thread's namespace.
Ran sh(const std::string& cmd) {
  Ran r{-1, ""};
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.rc = ::pclose(p);
  return r;
}

nlohmann::json ipJSON(const std::string& args) {
  Ran r = sh("ip -j " + args);
  if (r.rc != 0) return nlohmann::json::array();
  return nlohmann::json::parse(r.out, nullptr, false);
}

class Namespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to make a network namespace, a veth pair and a TUN device";
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun here";
    if (sh("ip -V").rc != 0) GTEST_SKIP() << "the ip tool (iproute2) is missing";
  }

  // Runs body on a thread in a new network namespace.
  void inNamespace(const std::function<void()>& body) {
    std::string etc;
    std::thread t([&] {
      if (::unshare(CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
        return;
      }
      std::string why = testenv::PrivateEtc(&etc);
      if (!why.empty()) {
        ADD_FAILURE() << "private /etc: " << why;
        return;
      }
      body();
    });
    t.join();
    if (!etc.empty()) ::rmdir(etc.c_str());
  }

  // The physical side: vt0 with 10.200.0.1/24, its peer vt1, and a default
  // route over vt0 with metric 100.
  static void makeUplink() {
    for (const char* c :
         {"ip link add vt0 type veth peer name vt1", "ip addr add 10.200.0.1/24 dev vt0",
          "ip link set vt0 up", "ip link set vt1 up",
          "ip route add default via 10.200.0.2 dev vt0 metric 100"}) {
      Ran r = sh(c);
      ASSERT_EQ(r.rc, 0) << c << ": " << r.out;
    }
  }

  // The adapter the way the proxy core makes it; held open for the test.
  static int makeTUN(const std::string& name) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  const Config cfg{kAdapterName, "172.19.0.2"};
  const std::string tun = LinuxName(kAdapterName);
  // What the setup has to say goes to the log it is given.
  std::vector<std::string> lines;
  base::Logger log;
  base::Error up() {
    log.SetWriter([this](std::string_view s) { lines.emplace_back(s); });
    return Up(base::Context(), cfg, log);
  }

  void expectConfigured() {
    auto v4 = ipJSON("-4 addr show dev " + tun);
    ASSERT_EQ(v4.size(), 1u);
    std::vector<std::string> addrs;
    for (const auto& a : v4[0]["addr_info"]) {
      addrs.push_back(a["local"].get<std::string>() + "/" +
                      std::to_string(a["prefixlen"].get<int>()));
    }
    auto v6 = ipJSON("-6 addr show dev " + tun + " scope global");
    ASSERT_EQ(v6.size(), 1u);
    for (const auto& a : v6[0]["addr_info"]) {
      addrs.push_back(a["local"].get<std::string>() + "/" +
                      std::to_string(a["prefixlen"].get<int>()));
    }
    EXPECT_THAT(addrs, UnorderedElementsAre("172.19.0.1/30", "fdfe:dcba:9876::1/126"));

    std::vector<std::string> routes;
    for (const char* fam : {"-4", "-6"}) {
      auto table = ipJSON(std::string(fam) + " route show table main dev " + tun);
      for (const auto& r : table) {
        if (r.value("protocol", "") == "kernel") continue;
        routes.push_back(r["dst"].get<std::string>() + " metric " +
                         std::to_string(r.value("metric", 0)));
      }
    }
    // The kernel gives IPv6 routes of metric 0 its user default 1024.
    EXPECT_THAT(routes, UnorderedElementsAre("0.0.0.0/1 metric 0", "128.0.0.0/1 metric 0",
                                             "::/1 metric 1024", "8000::/1 metric 1024"));

    auto link = ipJSON("link show dev " + tun);
    ASSERT_EQ(link.size(), 1u);
    EXPECT_EQ(link[0]["mtu"], 1500);
    EXPECT_THAT(link[0]["flags"].dump(), HasSubstr("\"UP\""));
  }
};

TEST_F(Namespace, UpConfiguresTheAdapterAndTheUplinkStaysTheDefault) {
  inNamespace([&] {
    ASSERT_NO_FATAL_FAILURE(makeUplink());
    EXPECT_EQ(DefaultInterface().value_or("?"), "vt0");

    int fd = makeTUN(tun);
    ASSERT_GE(fd, 0) << "TUNSETIFF " << tun << ": " << std::strerror(errno);
    ASSERT_EQ(sh("ip link set " + tun + " mtu 1400").rc, 0);

    EXPECT_FALSE(up()) << up().Text();
    expectConfigured();

    // The halves are no default routes: the uplink is still found.
    EXPECT_EQ(DefaultInterface().value_or("?"), "vt0");
    auto b = Binding();
    ASSERT_TRUE(b) << b.error().Text();
    // The mark that lets the core's sockets past the refusing stand-ins.
    EXPECT_EQ(b->Mark, 0x4f56);
    EXPECT_EQ(b->Interface, "vt0");

    // Up again leaves only its own addresses and routes.
    ASSERT_EQ(sh("ip addr add 10.9.9.9/24 dev " + tun).rc, 0);
    ASSERT_EQ(sh("ip route add 10.8.0.0/16 dev " + tun).rc, 0);
    ASSERT_EQ(sh("ip -6 route add 2001:db8::/64 dev " + tun).rc, 0);
    EXPECT_FALSE(up()) << up().Text();
    expectConfigured();

    // No systemd-resolved in this namespace: the system's resolver file
    // names the adapter's server until Down.
    EXPECT_THAT(sh("grep '^nameserver' /etc/resolv.conf").out,
                ::testing::Eq("nameserver 172.19.0.2\n"));
    EXPECT_FALSE(Down());
    EXPECT_THAT(sh("grep -c 'Orvane Stavel' /etc/resolv.conf").out, ::testing::Eq("0\n"));

    ::close(fd);
  });
}

TEST_F(Namespace, DefaultInterfaceNeedsAConnectedUplink) {
  inNamespace([&] {
    ASSERT_NO_FATAL_FAILURE(makeUplink());
    EXPECT_EQ(DefaultInterface().value_or("?"), "vt0");

    // A better default route on a second uplink wins.
    ASSERT_EQ(sh("ip link add vu0 type veth peer name vu1").rc, 0);
    ASSERT_EQ(sh("ip addr add 10.201.0.1/24 dev vu0").rc, 0);
    ASSERT_EQ(sh("ip link set vu0 up && ip link set vu1 up").rc, 0);
    ASSERT_EQ(sh("ip route add default via 10.201.0.2 dev vu0 metric 50").rc, 0);
    EXPECT_EQ(DefaultInterface().value_or("?"), "vu0");

    // Without carrier (its peer down) that uplink no longer counts.
    ASSERT_EQ(sh("ip link set vu1 down").rc, 0);
    EXPECT_EQ(DefaultInterface().value_or("?"), "vt0");

    ASSERT_EQ(sh("ip route del default via 10.200.0.2 dev vt0").rc, 0);
    auto got = DefaultInterface();
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrOffline)) << got.error().Text();
    EXPECT_TRUE(SystemDNS().empty());
  });
}

// The refusing stand-ins against the kernel: with the adapter gone a
// program's connection is refused at once (IPv4 and IPv6) while the core's
// marked, bound sockets keep the physical route with its gateway; the
// adapter's routes win while it exists, local networks stay direct, and
// Down leaves nothing behind.
TEST_F(Namespace, GuardRefusesWhileTheAdapterIsMissingAndLetsTheCorePass) {
  inNamespace([&] {
    ASSERT_NO_FATAL_FAILURE(makeUplink());
    for (const char* c : {"ip -6 addr add fd00:200::1/64 dev vt0 nodad",
                          "ip -6 route add default via fd00:200::2 dev vt0 metric 100"}) {
      Ran r = sh(c);
      ASSERT_EQ(r.rc, 0) << c << ": " << r.out;
    }
    auto route = [](const std::string& args) { return sh("ip " + args).out; };
    const std::string far4 = "route get 198.51.100.7", far6 = "-6 route get 2001:db8::7";
    ASSERT_FALSE(Guard());
    ASSERT_FALSE(Guard()) << "a second time changes nothing";
    EXPECT_THAT(route(far4), HasSubstr("No route to host"));
    EXPECT_THAT(route(far6), HasSubstr("No route to host"));
    EXPECT_THAT(route(far4 + " mark 0x4f56 oif vt0"), HasSubstr("via 10.200.0.2 dev vt0"));
    EXPECT_THAT(route(far6 + " mark 0x4f56 oif vt0"), HasSubstr("via fd00:200::2 dev vt0"));
    EXPECT_THAT(route("route get 10.200.0.9"), HasSubstr("dev vt0"));
    EXPECT_EQ(sh("ip rule show | grep -c '^2031[01]:'").out, "2\n");

    // A program's connect fails at once, without a packet on the uplink.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    ::inet_pton(AF_INET, "198.51.100.7", &a.sin_addr);
    EXPECT_NE(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(errno, EHOSTUNREACH);
    ::close(s);

    int fd = makeTUN(tun);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(up()) << up().Text();
    EXPECT_THAT(route(far4), HasSubstr("dev " + tun));
    EXPECT_THAT(route(far6), HasSubstr("dev " + tun));
    ::close(fd);  // the core went away: refused again
    EXPECT_THAT(route(far4), HasSubstr("No route to host"));

    EXPECT_FALSE(Down());
    EXPECT_THAT(route(far4), HasSubstr("via 10.200.0.2 dev vt0"));
    EXPECT_THAT(route(far6), HasSubstr("via fd00:200::2 dev vt0"));
    EXPECT_EQ(sh("ip rule show | grep -c '^2031[01]:'").out, "0\n");
    EXPECT_EQ(sh("ip route show table 20310").out, "");
    EXPECT_EQ(sh("ip -6 route show table 20310").out, "");
  });
}

// Where new interfaces get no IPv6 the adapter's IPv6 row is off for good:
// Up takes IPv4 alone without waiting, and the stand-ins still refuse IPv6.
TEST_F(Namespace, AdapterWithoutIPv6IsOffForGood) {
  inNamespace([&] {
    ASSERT_NO_FATAL_FAILURE(makeUplink());
    ASSERT_EQ(sh("sysctl -qw net.ipv6.conf.default.disable_ipv6=1").rc, 0);
    int fd = makeTUN(tun);
    ASSERT_GE(fd, 0);
    IPHelper& ip = SystemIPHelper();
    auto luid = ip.GUIDToLUID(AdapterGUID(kAdapterName));
    ASSERT_TRUE(luid) << luid.error().Text();
    auto row = ip.GetIPInterface(*luid, Family::IPv6);
    ASSERT_FALSE(row);
    EXPECT_TRUE(base::Is(row.error(), ErrNoIPv6)) << row.error().Text();
    ASSERT_FALSE(Guard());
    EXPECT_FALSE(up()) << up().Text();
    EXPECT_THAT(sh("ip -6 route get 2001:db8::7").out, HasSubstr("No route to host"));
    EXPECT_FALSE(Down());
    ::close(fd);
  });
}

TEST_F(Namespace, MissingAdapterFailsPlainly) {
  inNamespace([&] {
    IPHelper& ip = SystemIPHelper();
    auto luid = ip.GUIDToLUID(AdapterGUID(kAdapterName));
    ASSERT_FALSE(luid);
    EXPECT_EQ(luid.error().Text(), "no interface " + tun);
    auto row = ip.GetIPInterface(12345, Family::IPv4);
    ASSERT_FALSE(row);
    EXPECT_THAT(row.error().Text(), HasSubstr("interface 12345"));
    EXPECT_FALSE(ip.SetAddresses(12345, Family::IPv4, {{"172.19.0.1", 30}}).Ok());
    EXPECT_FALSE(ip.SetRoutes(12345, Family::IPv4, {{{"0.0.0.0", 1}, 0}}).Ok());
  });
}

}  // namespace
}  // namespace stavel::netcfg
