/*
 * Checks the DNS module from its configuration up to the bytes a client receives. Server lists are
 * built as JSON, loaded, and turned into a module whose connections go straight to loopback
 * through a transport that counts its dials. A query is hand-built in wire format, run on a strand
 * of a shared thread pool while the calling thread blocks, and the reply is parsed into a few
 * comparable fields. On the other end stand dnsmasq processes, scripted UDP responders, a
 * coroutine that withholds its answers, or a small TLS server that relays to dnsmasq. The pool
 * exists only while the test environment is up, and a transport's counter must outlive the module
 * that uses it.
 */
#include "core/dns/dns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/dns/dnsmsg.h"
#include "core/dns/dnsout.h"
#include "core/testing/testpeers.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/corecfg/corecfg.h"

namespace stavel::core {
namespace {

using base::Json;
using namespace std::chrono_literals;
namespace t = testing;
namespace dm = dnsmsg;

// --- Loopback transport -----------------------------------------------------

// UDP straight to loopback, as the "direct" outbound would carry it.
class UdpConn : public PacketConn {
 public:
  // The socket is non-blocking so that ReadFrom can wait through WaitFd, which takes the context,
  // instead of being stuck in recvfrom.
  UdpConn() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
  ~UdpConn() override { Close(); }
  base::Error WriteTo(const base::Context&, std::string_view payload, const Dest& to) override {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(to.port));
    // Four bytes are copied without a look at to.family, so the destination must be an IPv4 one
    // with its address already filled in.
    std::memcpy(&a.sin_addr, to.addr.data(), 4);
    if (::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a),
                 sizeof a) < 0)
      return base::Error::New(std::string("sendto: ") + std::strerror(errno));
    return {};
  }
  base::Result<size_t> ReadFrom(const base::Context& ctx, char* buf, size_t n,
                                Dest* from) override {
    // Reads first and waits only when nothing is there. After a wake-up the read is tried again,
    // since readiness does not promise that a datagram is still there to be had.
    for (;;) {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      ssize_t r = ::recvfrom(fd_, buf, n, 0, reinterpret_cast<sockaddr*>(&a), &len);
      // Zero is a valid result here, because UDP can carry an empty datagram; it does not mean the
      // end of anything.
      if (r >= 0) {
        from->family = AF_INET;
        std::memcpy(from->addr.data(), &a.sin_addr, 4);
        from->port = ntohs(a.sin_port);
        char text[INET_ADDRSTRLEN];
        from->host = inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        return static_cast<size_t>(r);
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return base::Unexpected(base::Error::New(std::string("recvfrom: ") + std::strerror(errno)));
      if (auto e = WaitFd(ctx, fd_, POLLIN)) return base::Unexpected(e);
    }
  }
  // Setting the descriptor to -1 makes a second Close harmless. The destructor calls Close too,
  // and without the reset it could close a descriptor number that has since been given to
  // something else.
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Atomic because the transport's functions raise the counts on pool threads while a test thread
// reads them.
struct Counts {
  std::atomic<int> udp{0}, tcp{0};
};

// What the "direct" outbound carries: TCP and UDP straight to loopback.
std::shared_ptr<const Protocol> Direct() {
  static const Json empty = Json::object();
  OutboundSpec spec{"freedom", empty, nullptr, "outbound \"direct\"", {}};
  auto p = ParseFreedom(spec);
  EXPECT_TRUE(p.has_value());
  return *p;
}

// Both functions share one protocol object, which their copies of the pointer keep alive. The
// counter is held as a bare pointer, so it must outlive the module. It goes up before the dial, so
// a connection that fails is counted as well.
DnsTransport Loopback(Counts* n) {
  DnsTransport tr;
  auto direct = Direct();
  tr.dialTCP = [n, direct](base::Context c, Dest d) {
    n->tcp++;
    return direct->DialStream(std::move(c), std::move(d));
  };
  tr.listenUDP = [n, direct](base::Context c, Dest d) {
    n->udp++;
    return direct->ListenDatagrams(std::move(c), std::move(d));
  };
  return tr;
}

// The module's answer, asked from a strand of the core's pool as a flow
// asks it.
Task<base::Result<std::string>> AnswerOf(DnsModule* m, std::string q) {
  base::Context bg;
  // The query is this coroutine's own by-value parameter, so it stays valid for as long as the
  // lookup runs; the module is a bare pointer and must be kept alive by the caller.
  co_return co_await m->Answer(bg, q);
}
// The core's pool for the whole run, let go before the process ends so that
// its threads (and what OpenSSL keeps for each) are gone by then.
class PoolEnv : public ::testing::Environment {
 public:
  void SetUp() override { pool = IoPool::Shared(); }
  void TearDown() override { pool.reset(); }
  std::shared_ptr<IoPool> pool;
};
// Registered during static initialisation, before the tests run. GoogleTest owns and deletes the
// object, so this pointer must not be deleted. Its pool is null until SetUp, which means that Ask
// cannot be used while static objects are being built.
PoolEnv* const kPool = static_cast<PoolEnv*>(::testing::AddGlobalTestEnvironment(new PoolEnv));

// Blocks the calling thread until the answer is there. Each call gets a strand of its own, so
// several threads may ask the same module at once. A failed wait gives an empty string, which Read
// then reports as not ok.
std::string Ask(DnsModule& m, const std::string& q) {
  Executor ex = kPool->pool->Strand();
  std::string query = q;
  auto a = Await(ex, AnswerOf(&m, query));
  EXPECT_TRUE(a.has_value());
  return a ? *a : "";
}

// --- Queries and answers ----------------------------------------------------

std::string Query(uint16_t id, const std::string& name, uint16_t type, bool edns = false) {
  // The header's last count must agree with what is appended below: it is 1 exactly when the OPT
  // record follows.
  std::string q = dm::Header(id, dm::kRD, 1, 0, 0, edns ? 1 : 0);
  for (const std::string& label : base::Split(name, ".")) {
    q += static_cast<char>(label.size());
    q += label;
  }
  q += '\0';
  q += static_cast<char>(type >> 8);
  q += static_cast<char>(type & 0xff);
  // Class IN. The explicit length is needed because the literal begins with a zero byte, at which
  // the plain string constructor would stop.
  q += std::string("\x00\x01", 2);
  // An empty OPT record of 11 bytes: the root name, type 0x0029 (41), then in the class field the
  // offered UDP size 0x04d0, which is 1232, then four bytes of flags and a data length of zero.
  if (edns) q += std::string("\x00\x00\x29\x04\xd0\x00\x00\x00\x00\x00\x00", 11);
  return q;
}

// The defaults describe a message that did not parse: ok is false, and rcode is -1, which no real
// response code equals.
struct Reply {
  bool ok = false;
  uint16_t id = 0;
  int rcode = -1;
  std::vector<std::string> addrs;  // A and AAAA answers
  std::vector<uint32_t> ttls;
  size_t txt = 0;  // bytes of TXT data
  bool opt = false;
};

// Reduces a wire message to what the tests compare. An unreadable message comes back with the
// defaults, so a test that looks at rcode or the addresses fails instead of crashing.
Reply Read(const std::string& wire) {
  Reply r;
  auto m = dm::Parse(wire);
  if (!m) return r;
  r.ok = true;
  r.id = m->id;
  r.rcode = m->rcode();
  for (const dm::Record& rec : m->records) {
    // Looked for before the section filter, since OPT belongs to the additional section and would
    // be skipped by the next line.
    if (rec.type == dm::kTypeOPT) r.opt = true;
    if (rec.section != 1) continue;
    r.ttls.push_back(rec.ttl);
    char text[INET6_ADDRSTRLEN];
    // inet_ntop reads a fixed 4 or 16 bytes and knows nothing of the record's end, so the data
    // length is compared first.
    if (rec.type == dm::kTypeA && rec.rdlength == 4)
      r.addrs.push_back(inet_ntop(AF_INET, wire.data() + rec.rdataAt, text, sizeof text));
    if (rec.type == dm::kTypeAAAA && rec.rdlength == 16)
      r.addrs.push_back(inet_ntop(AF_INET6, wire.data() + rec.rdataAt, text, sizeof text));
    // Type 16 is TXT. Its data length includes one length byte for each string, so the sum is a
    // little more than the text itself.
    if (rec.type == 16) r.txt += rec.rdlength;
  }
  return r;
}

// --- Peers ------------------------------------------------------------------

// dnsmasq on a loopback port with static records only: it asks nobody.
std::unique_ptr<t::Peer> Dnsmasq(const t::TempDir& dir, const std::string& name,
                                 std::vector<std::string> records) {
  // A null result, here or when the process does not become ready, means that there is no server;
  // the fixture turns it into a skipped test.
  if (::access("/usr/sbin/dnsmasq", X_OK) != 0) return nullptr;
  int port = t::FreePort();
  std::vector<std::string> argv = {"/usr/sbin/dnsmasq",
                                   "--keep-in-foreground",
                                   "--conf-file=/dev/null",
                                   "--no-resolv",
                                   "--no-hosts",
                                   "--bind-interfaces",
                                   "--listen-address=127.0.0.1",
                                   "--port=" + std::to_string(port),
                                   "--pid-file=" + dir.path() + "/" + name + ".pid",
                                   "--log-facility=-",
                                   "--log-queries",
                                   "--local-ttl=300",
                                   "--user=" + std::string(::getuid() == 0 ? "root" : "")};
  // Drops the --user option for an ordinary user. It works by position, so --user must stay the
  // last entry of the list and the records must be added after this step.
  if (::getuid() != 0) argv.pop_back();
  argv.insert(argv.end(), records.begin(), records.end());
  auto p = std::make_unique<t::Peer>(argv, port, dir.path() + "/" + name + ".log");
  if (!p->ready()) return nullptr;
  return p;
}

// The TXT record holds eight strings of 250 characters, each below the 255 that one string can
// hold. With their length bytes that makes 8 * 251 = 2008 bytes of data, too much for a 512-byte
// UDP answer. The --address entry without an address makes dnsmasq deny nx.example.test and the
// names below it.
std::vector<std::string> Records() {
  std::string big;
  for (int i = 0; i < 8; i++) big += ",\"" + std::string(250, static_cast<char>('a' + i)) + "\"";
  return {"--host-record=www.example.test,192.0.2.10,2001:db8::10",
          "--host-record=mail.example.test,192.0.2.25", "--txt-record=big.example.test" + big,
          "--address=/nx.example.test/"};
}

// A document with nothing but a "dns" object. The default strategy lets both A and AAAA questions
// through to the servers.
Json Servers(Json servers, const std::string& strategy = "UseIP") {
  return {{"dns", {{"tag", "dns"}, {"servers", std::move(servers)}, {"queryStrategy", strategy}}}};
}

// Goes through JSON text and Load, so a module here is built from the same parsed form that the
// configuration tests check. A failure is recorded and gives null, which callers must test before
// use.
std::unique_ptr<DnsModule> Module(const Json& doc, Counts* n) {
  auto cfg = Load(doc.dump());
  EXPECT_TRUE(cfg.has_value()) << cfg.error().Text();
  if (!cfg) return nullptr;
  auto m = DnsModule::Create(**cfg, Loopback(n));
  EXPECT_TRUE(m.has_value());
  return m ? std::move(*m) : nullptr;
}

// Members left at their defaults are omitted rather than written as null or false, so these
// servers also exercise the parser's handling of absent members.
Json Plain(int port, Json domains = nullptr, bool skip = false) {
  Json s = {{"address", "127.0.0.1"}, {"port", port}};
  if (!domains.is_null()) s["domains"] = std::move(domains);
  if (skip) s["skipFallback"] = true;
  return s;
}

// --- Configuration ----------------------------------------------------------

std::string Innermost(const base::Error& e) {
  // Error texts chain their contexts with " > ", outermost first. The part after the last
  // separator is returned, so "a > b > c" gives "c"; a text without a separator is returned whole.
  const std::string& s = e.Text();
  size_t at = s.rfind(" > ");
  return at == std::string::npos ? s : s.substr(at + 3);
}

// Each entry pairs a document with a piece of the innermost error. Most pieces begin with the JSON
// path, index included, so the path is checked together with the reason.
TEST(DnsConfig, RefusesMalformedServers) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"dns": []})", "dns: want object, have array"},
      {R"({"dns": {"servers": {}}})", "dns.servers: want array, have object"},
      {R"({"dns": {"servers": [""]}})", "dns.servers[0]: empty address"},
      {R"({"dns": {"servers": [7]}})", "dns.servers[0]: want string or object, have number"},
      {R"({"dns": {"servers": ["dns.example"]}})",
       "dns.servers[0]: \"dns.example\" is not an IP address or an https:// URL"},
      {R"({"dns": {"servers": ["tls://1.1.1.1"]}})",
       "dns.servers[0]: \"tls://1.1.1.1\": only plain DNS and https:// servers are supported"},
      {R"({"dns": {"servers": ["https://dns.example/dns-query"]}})",
       "the URL's host must be an IP address"},
      {R"({"dns": {"servers": ["https://1.1.1.1:0/dns-query"]}})", "has no valid port"},
      {R"({"dns": {"servers": [{"port": 53}]}})", "dns.servers[0].address: missing address"},
      {R"({"dns": {"servers": [{"address": "10.0.0.1", "port": 70000}]}})",
       "dns.servers[0].port: 70000 is not a port"},
      {R"({"dns": {"servers": [{"address": "10.0.0.1", "domains": [1]}]}})",
       "dns.servers[0].domains[0]: want string, have number"},
      {R"({"dns": {"servers": [{"address": "10.0.0.1", "domains": ["regexp:("]}]}})",
       "dns.servers[0].domains[0]: invalid regular expression"},
      {R"({"dns": {"servers": [{"address": "10.0.0.1", "skipFallback": "yes"}]}})",
       "dns.servers[0].skipFallback: want boolean, have string"},
      {R"({"dns": {"queryStrategy": "UseIPv5"}})", "unknown strategy \"UseIPv5\""},
  };
  for (const auto& [json, want] : cases) {
    auto cfg = Load(json);
    ASSERT_FALSE(cfg.has_value()) << json;
    // A search rather than an equality, because some expected texts are just the telling part of a
    // longer message.
    EXPECT_NE(Innermost(cfg.error()).find(want), std::string::npos)
        << json << ": " << cfg.error().Text();
  }
}

TEST(DnsConfig, ReadsEveryFormOfServerAndIgnoresUnknownMembers) {
  // "hosts" and "expectIPs" stand for members the loader does not know. The list also mixes bare
  // strings with objects, "domains" given as a single string instead of an array, and a port
  // written as a string.
  auto cfg = Load(R"({"dns": {"tag": "dns", "hosts": {"a.test": "10.0.0.1"}, "servers": [
      "192.0.2.53", "2001:db8::53", "https://[2001:db8::1]:8443/q?x=1",
      {"address": "https://1.1.1.1", "port": 99, "domains": "full:a.test", "expectIPs": []},
      {"address": "192.0.2.54", "port": "5353", "skipFallback": false}]}})");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  const auto& sv = (*cfg)->dns->servers;
  ASSERT_EQ(sv.size(), 5u);
  EXPECT_EQ((*cfg)->dns->tag, "dns");
  EXPECT_EQ((*cfg)->dns->strategy, "");
  EXPECT_FALSE(sv[0].doh);
  EXPECT_EQ(sv[0].ip, "192.0.2.53");
  EXPECT_EQ(sv[0].port, 53);
  EXPECT_EQ(sv[1].ip, "2001:db8::53");
  EXPECT_TRUE(sv[2].doh);
  EXPECT_EQ(sv[2].ip, "2001:db8::1");
  EXPECT_EQ(sv[2].port, 8443);
  // The authority keeps the brackets and the port as the URL has them, whereas ip above is bare;
  // the query string stays part of the path.
  EXPECT_EQ(sv[2].authority, "[2001:db8::1]:8443");
  EXPECT_EQ(sv[2].path, "/q?x=1");
  // A DoH server's port is the URL's.
  EXPECT_EQ(sv[3].port, 443);
  EXPECT_EQ(sv[3].path, "/dns-query");
  ASSERT_EQ(sv[3].domains.size(), 1u);
  // "full:" takes the exact name and not the names below it, which is why b.a.test must fail.
  EXPECT_TRUE(sv[3].domains[0].Match("a.test"));
  EXPECT_FALSE(sv[3].domains[0].Match("b.a.test"));
  EXPECT_EQ(sv[4].port, 5353);
  EXPECT_TRUE(sv[4].domains.empty());
  // A document without "dns" leaves the optional empty, so it can be told apart from one whose
  // object is there.
  EXPECT_FALSE((*Load("{}"))->dns.has_value());
}

TEST(DnsConfig, ReadsTheBuildersThreeCases) {
  t::TempDir dir;
  // A category file holding one category, in the category list's wire form.
  auto field = [](int n, const std::string& b) {
    // One length-delimited protobuf field: the tag byte is n << 3 | 2, so field 1 gives 0x0a and
    // field 2 gives 0x12. The length is a single byte, which holds only for bodies under 128
    // bytes; the longest one here has 28.
    return std::string(1, static_cast<char>(n << 3 | 2)) + static_cast<char>(b.size()) + b;
  };
  // A domain entry: field 1 as a varint of value 2, then the name in field 2. The second case
  // below expects a name under this domain to match, so the entry must cover subdomains.
  std::string entry = field(2, std::string(1, 1 << 3) + '\x02' + field(2, "yandex.ru"));
  // The category is stored in capitals while the route names it in small letters, so finding it
  // depends on a lookup that ignores case.
  dir.File("dlc.dat", field(1, field(1, "CATEGORY-RU") + entry));
  ::setenv(kAssetEnv, dir.path().c_str(), 1);

  // One placeholder proxy is enough to build a document; nothing in this test connects to it.
  auto servers = corecfg::ParseServers(
      R"([{"remarks": "A", "outbounds": [{"tag": "proxy", "protocol": "socks", "settings": {"servers": [{"address": "127.0.0.1", "port": 1}]}}]}])");
  ASSERT_TRUE(servers.has_value());
  corecfg::Options o;
  o.DNS = {"192.0.2.53"};
  o.Routes = {
      {{"domain:direct.example", "ext:dlc.dat:category-ru"}, {}, {}, corecfg::Action::Direct},
      {{"domain:proxied.example"}, {}, {}, corecfg::Action::Proxy}};
  struct Case {
    corecfg::Action def;
    std::vector<std::string> addresses;
    std::vector<bool> skip;
    const char* matching;  // a name the first server's domains take
  };
  // With traffic direct by default, the DoH servers come first but serve their listed names alone,
  // and the plain server takes the rest. With traffic proxied by default the order turns round:
  // the plain server comes first for the direct names and is skipped for others. With no plain
  // server configured, two DoH servers remain, without domains.
  const Case cases[] = {
      {corecfg::Action::Direct,
       {"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query", "192.0.2.53"},
       {true, true, false},
       "www.proxied.example"},
      {corecfg::Action::Proxy,
       {"192.0.2.53", "https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"},
       {true, false, false},
       "mail.yandex.ru"},
      {corecfg::Action::Proxy,
       {"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"},
       {false, false},
       nullptr},
  };
  for (const Case& c : cases) {
    o.Default = c.def;
    // A null name marks the case without a plain server, so the option is emptied for it; the loop
    // further down uses the same mark.
    o.DNS = c.matching ? std::vector<std::string>{"192.0.2.53"} : std::vector<std::string>{};
    auto doc = corecfg::Build(*servers, o);
    ASSERT_TRUE(doc.has_value());
    auto cfg = Load(*doc);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    ASSERT_TRUE((*cfg)->dns.has_value());
    const DnsCfg& d = *(*cfg)->dns;
    EXPECT_EQ(d.strategy, "UseIPv4");
    ASSERT_EQ(d.servers.size(), c.addresses.size());
    for (size_t i = 0; i < d.servers.size(); i++) {
      EXPECT_EQ(d.servers[i].address, c.addresses[i]);
      EXPECT_EQ(d.servers[i].skipFallback, c.skip[i]);
      EXPECT_EQ(d.servers[i].doh, c.addresses[i].starts_with("https://"));
    }
    const auto& first = d.servers[0].domains;
    if (!c.matching) {
      EXPECT_TRUE(first.empty());
      continue;
    }
    // The first server may carry several matchers, one for each rule, and it is enough that one of
    // them takes the name.
    EXPECT_TRUE(std::any_of(first.begin(), first.end(), [&](const DomainMatcher& m) {
      return m.Match(c.matching);
    })) << c.matching;
  }
  // The loop ended with the proxied default and no plain server. Putting the server back recreates
  // the second case, in which index 1 is the first DoH server.
  o.DNS = {"192.0.2.53"};
  auto last = Load(*corecfg::Build(*servers, o));
  ASSERT_TRUE(last.has_value());
  const DnsServerCfg& doh = (*last)->dns->servers[1];
  EXPECT_EQ(doh.ip, "1.1.1.1");
  EXPECT_EQ(doh.port, 443);
  EXPECT_EQ(doh.path, "/dns-query");
  // The URL names no port, so the authority has none either, although port above is filled in as
  // 443.
  EXPECT_EQ(doh.authority, "1.1.1.1");
  ::unsetenv(kAssetEnv);
}

// --- Behaviour against dnsmasq -----------------------------------------------

class DnsPlain : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests may use up_ without a check of
  // their own.
  void SetUp() override {
    up_ = Dnsmasq(dir_, "main", Records());
    if (!up_) GTEST_SKIP() << "dnsmasq (Debian's dnsmasq-base) is not installed or did not start";
  }
  // Members are destroyed in reverse order, so the dnsmasq process, whose log and pid file are in
  // this directory, goes before the directory does. Modules are locals of the test bodies and
  // therefore go before n_, which their transports point to.
  t::TempDir dir_;
  std::unique_ptr<t::Peer> up_;
  Counts n_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(DnsPlain, AnswersFromTheServerThenFromTheCache) {
  auto m = Module(Servers({Plain(up_->port())}), &n_);
  ASSERT_TRUE(m);
  Reply a = Read(Ask(*m, Query(0x1234, "WWW.example.test", dm::kTypeA)));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.id, 0x1234);
  EXPECT_EQ(a.rcode, dm::kNoError);
  EXPECT_EQ(a.addrs, std::vector<std::string>{"192.0.2.10"});
  EXPECT_FALSE(a.opt);  // the query had no OPT record
  ASSERT_EQ(a.ttls.size(), 1u);
  EXPECT_LE(a.ttls[0], 300u);
  // Taken as a starting point so that the checks below measure what later queries add, whatever
  // the first lookup needed.
  int asked = n_.udp;

  // The same name in another case and with another id comes from the cache,
  // with a TTL that never grows.
  Reply b = Read(Ask(*m, Query(0x4321, "www.EXAMPLE.test", dm::kTypeA, true)));
  EXPECT_EQ(b.id, 0x4321);
  EXPECT_EQ(b.addrs, a.addrs);
  EXPECT_TRUE(b.opt);
  ASSERT_EQ(b.ttls.size(), 1u);
  EXPECT_LE(b.ttls[0], a.ttls[0]);
  EXPECT_EQ(n_.udp, asked);

  // Another type is another question.
  Reply six = Read(Ask(*m, Query(7, "www.example.test", dm::kTypeAAAA)));
  EXPECT_EQ(six.addrs, std::vector<std::string>{"2001:db8::10"});
  EXPECT_EQ(n_.udp, asked + 1);

  // The name lies below the one that dnsmasq denies, so NXDOMAIN must reach the client as an
  // answer and not become SERVFAIL.
  Reply nx = Read(Ask(*m, Query(8, "a.nx.example.test", dm::kTypeA)));
  EXPECT_EQ(nx.rcode, dm::kNXDomain);
  EXPECT_EQ(nx.id, 8);
}

TEST_F(DnsPlain, RetriesOverTcpWhenTheUdpAnswerIsCut) {
  auto m = Module(Servers({Plain(up_->port())}), &n_);
  ASSERT_TRUE(m);
  Reply r = Read(Ask(*m, Query(9, "big.example.test", 16)));
  EXPECT_EQ(r.rcode, dm::kNoError);
  // The comparison is with 2000, and the whole record counts as 2008 because of the eight length
  // bytes, so losing even one string would fail it.
  EXPECT_GT(r.txt, 8u * 250);  // all of it, far above what one UDP answer here holds
  EXPECT_EQ(n_.tcp, 1);
}

// What a client over UDP gets: at most 512 bytes without EDNS, at most what
// its OPT record offers with it, cut to whole records with TC set; over TCP
// the answer goes whole. dnsmasq, asked the same by the same clients, is the
// reference: it sets TC too, and the module keeps at least the records it
// keeps.
Task<base::Result<std::string>> OverUdp(const DnsAnswer* answer, std::string q) {
  auto udp = DnsDatagrams(co_await asio::this_coro::executor, *answer);
  // The destination stays at its defaults: the datagrams are answered by the functions in
  // DnsAnswer, not by a peer at an address.
  Dest to, from;
  if (auto e = co_await udp->WriteTo(q, to)) co_return base::Unexpected(e);
  // Large enough for any UDP payload, so if the answer is short it was cut to the client's limit
  // and not by this buffer.
  std::string buf(65535, '\0');
  auto n = co_await udp->ReadFrom(std::span<char>(buf.data(), buf.size()), &from);
  // Closed before the result is looked at, so a failed read leaves nothing open either.
  udp->Close();
  if (!n) co_return base::Unexpected(n.error());
  buf.resize(*n);
  co_return buf;
}

// The answer over TCP, without its length.
Task<base::Result<std::string>> OverTcp(const DnsAnswer* answer, std::string q) {
  auto tcp = DnsStream(co_await asio::this_coro::executor, *answer);
  std::string framed(2, '\0');
  // DNS over TCP puts a two-byte length, high byte first, before each message: a query of 300
  // bytes starts with 0x01 0x2c. The second cast keeps the low eight bits.
  framed[0] = static_cast<char>(q.size() >> 8);
  framed[1] = static_cast<char>(q.size());
  framed += q;
  if (auto e = co_await tcp->Write(framed)) co_return base::Unexpected(e);
  // Ends the client's side after one query. The loop below reads until the stream ends, so it
  // depends on the other side closing once it has answered.
  if (auto e = co_await tcp->CloseWrite()) co_return base::Unexpected(e);
  std::string whole;
  char buf[4096];
  for (;;) {
    auto r = co_await tcp->Read(std::span<char>(buf, sizeof buf));
    if (!r) co_return base::Unexpected(r.error());
    if (*r == 0) break;
    whole.append(buf, *r);
  }
  // Fewer than two bytes cannot even hold the length prefix, and substr(2) would throw on them.
  if (whole.size() < 2) co_return base::Unexpected(base::Error::New("no answer"));
  co_return whole.substr(2);
}

TEST_F(DnsPlain, UdpAnswersFitTheClientsSize) {
  auto pool = kPool->pool;
  constexpr int kRecords = 120;  // about 2 KB of answer
  std::string hosts;
  // The varying octet makes 120 different addresses; equal ones could be merged and spoil the
  // count. It must stay below 256, which bounds kRecords.
  for (int i = 0; i < kRecords; i++) hosts += "10.0." + std::to_string(i) + ".1 many.example.test\n";
  std::string file = dir_.File("many.hosts", hosts);
  auto many = Dnsmasq(dir_, "many", {"--addn-hosts=" + file});
  ASSERT_TRUE(many);
  auto m = Module(Servers({Plain(many->port())}), &n_);
  ASSERT_TRUE(m);
  // Both functions refer to the local module, so it must outlive each exchange made through this
  // object.
  DnsAnswer answer;
  answer.atOnce = [&](std::string_view q) { return m->AnswerAtOnce(q); };
  answer.ask = [&](base::Context c, std::string q) { return m->Answer(std::move(c), std::move(q)); };
  struct Got {
    size_t size = 0, answers = 0;
    bool tc = false, opt = false, ok = false;
  };
  auto read = [](const std::string& wire) {
    Got g;
    g.size = wire.size();
    auto msg = dm::Parse(wire);
    if (!msg) return g;
    g.ok = true;
    g.tc = msg->flags & dm::kTC;
    for (const dm::Record& r : msg->records) {
      // The condition is added as 0 or 1, so this counts the A records of the answer section.
      g.answers += r.section == 1 && r.type == dm::kTypeA;
      g.opt = g.opt || r.type == dm::kTypeOPT;
    }
    return g;
  };
  Dest server;
  server.host = "127.0.0.1";
  server.family = AF_INET;
  server.addr = {127, 0, 0, 1};
  server.port = many->port();
  char buf[65535];
  // Header and question take 35 bytes and a compressed A record 16. Without EDNS at most 29
  // records fit, 35 + 29 * 16 = 499 of 512. With it the OPT record takes 11 more and 74 fit, 46 +
  // 74 * 16 = 1230 of 1232.
  for (bool edns : {false, true}) {
    SCOPED_TRACE(edns ? "EDNS 1232" : "no EDNS");
    const size_t limit = edns ? 1232 : 512;
    std::string q = Query(21, "many.example.test", dm::kTypeA, edns);
    // Asks dnsmasq itself with the very same bytes, past the module, to get the reference.
    UdpConn direct;
    ASSERT_FALSE(direct.WriteTo(ctx_, q, server));
    Dest from;
    auto n = direct.ReadFrom(ctx_, buf, sizeof buf, &from);
    ASSERT_TRUE(n.has_value());
    Got ref = read(std::string(buf, *n));

    Executor ex = pool->Strand();
    auto k = Await(ex, OverUdp(&answer, q));
    ASSERT_TRUE(k.has_value()) << k.error().Text();
    Got ours = read(*k);
    ASSERT_TRUE(ref.ok && ours.ok);
    // Confirms that the answer really was too big for this client; otherwise the comparison of
    // record counts would show nothing.
    EXPECT_TRUE(ref.tc);
    EXPECT_TRUE(ours.tc);
    EXPECT_LE(ref.size, limit);
    EXPECT_LE(ours.size, limit);
    EXPECT_GT(ours.answers, 0u);
    EXPECT_GE(ours.answers, ref.answers) << "dnsmasq's " << ref.size << " bytes, ours " << ours.size;
    EXPECT_EQ(ours.opt, edns);

    // The same query over TCP must bring every record, which also shows that the cut made for UDP
    // did not reach what the module keeps.
    auto whole = Await(ex, OverTcp(&answer, q));
    ASSERT_TRUE(whole.has_value()) << whole.error().Text();
    Got all = read(*whole);
    EXPECT_FALSE(all.tc);
    EXPECT_EQ(all.answers, static_cast<size_t>(kRecords));
    EXPECT_GT(all.size, limit);
  }
}

// The cut itself, on messages made here: whole records only, pointers
// still inside what is kept, the OPT record last, and TC only when an
// answer or authority record is left out.
TEST(DnsMessage, FitUdpKeepsWholeRecords) {
  auto a_record = [](int i) {
    // Twelve bytes: a pointer to offset 12, type A, class IN, a TTL of 0x12c (300) and a data
    // length of 4. The address follows, with the record's number in its third octet so that
    // records can be told apart.
    std::string r("\xc0\x0c\x00\x01\x00\x01\x00\x00\x01\x2c\x00\x04", 12);
    r += std::string{10, 0, static_cast<char>(i), 1};
    return r;  // 16 bytes, its name a pointer to the question's
  };
  std::string opt("\x00\x00\x29\x04\xd0\x00\x00\x00\x00\x00\x00", 11);
  // A query without its 12-byte header is just the question, which then starts at offset 12, where
  // the records' pointers lead.
  std::string question = Query(5, "fit.example.test", dm::kTypeA).substr(12);
  auto message = [&](int an, int ar, bool with_opt) {
    std::string m = dm::Header(5, dm::kQR | dm::kRD | dm::kRA, 1, static_cast<uint16_t>(an), 0,
                               static_cast<uint16_t>(ar + (with_opt ? 1 : 0)));
    m += question;
    // Answers and additional records are numbered in one run: with 20 of each, the first
    // additional record is number 20. The check of the kept bytes relies on this.
    for (int i = 0; i < an + ar; i++) m += a_record(i);
    if (with_opt) m += opt;
    return m;
  };
  // The header and the 22-byte question make 34, the part that is kept before any record.
  const size_t base = 12 + question.size();
  struct Case {
    int an, ar;
    bool opt;
    size_t limit;
    int want_an, want_ar;
    bool tc;
  };
  // Worked through with base at 34: 40 answers in 512 bytes leave (512 - 34) / 16 = 29, and with
  // the OPT's 11 bytes set aside (512 - 34 - 11) / 16 is still 29. A limit of 434 holds 25
  // records, so 20 answers stay and 5 of the additional ones. A limit of 97 leaves 63 bytes, room
  // for 3 records and not for 4.
  const Case cases[] = {
      {10, 0, false, 512, 10, 0, false},                // fits: as it is
      {40, 0, false, 512, int((512 - base) / 16), 0, true},
      {40, 0, true, 512, int((512 - base - 11) / 16), 0, true},
      {20, 20, false, base + 16 * 25, 20, 5, false},    // additional records alone: no TC
      {40, 0, false, base + 16 * 3 + 15, 3, 0, true},   // one byte short of a fourth
  };
  for (const Case& c : cases) {
    std::string in = message(c.an, c.ar, c.opt);
    std::string out = dm::FitUdp(in, c.limit);
    auto m = dm::Parse(out);
    ASSERT_TRUE(m.has_value()) << c.an << "/" << c.ar << " in " << c.limit;
    EXPECT_LE(out.size(), std::max(c.limit, in.size() <= c.limit ? in.size() : 0));
    int an = 0, ar = 0;
    bool opt_last = false;
    for (const dm::Record& r : m->records) {
      // Overwritten by each record, so after the loop it tells whether the very last one was the
      // OPT.
      opt_last = r.type == dm::kTypeOPT;
      if (r.type == dm::kTypeOPT) continue;
      (r.section == 1 ? an : ar)++;
      // The counter was raised on the line before, hence the - 1. Comparing bytes with the record
      // of that number shows that records are kept from the front, in order and unchanged.
      EXPECT_EQ(out.substr(r.start, r.end - r.start), a_record(r.section == 1 ? an - 1 : c.an + ar - 1));
    }
    EXPECT_EQ(an, c.want_an) << c.an << "/" << c.ar << " in " << c.limit;
    EXPECT_EQ(ar, c.want_ar) << c.an << "/" << c.ar << " in " << c.limit;
    EXPECT_EQ(opt_last, c.opt);
    EXPECT_EQ((m->flags & dm::kTC) != 0, c.tc) << c.an << "/" << c.ar << " in " << c.limit;
    EXPECT_EQ(m->questions.size(), 1u);
    // The parsed name must survive the cut, since the kept records point to it.
    EXPECT_EQ(m->questions[0].name, "fit.example.test");
  }
  // The client's size: 512 without EDNS, and never less.
  EXPECT_EQ(dm::UdpLimit(Query(1, "a.test", dm::kTypeA)), 512u);
  EXPECT_EQ(dm::UdpLimit(Query(1, "a.test", dm::kTypeA, true)), 1232u);
  std::string small = Query(1, "a.test", dm::kTypeA, true);
  // The OPT is the last 11 bytes, so eight from the end is the high byte of its size field: 0x04d0
  // becomes 0x01d0, or 464, which is below the minimum and is raised to 512.
  small[small.size() - 8] = 1;  // an OPT that offers 256 + 208 bytes
  EXPECT_EQ(dm::UdpLimit(small), 512u);
  EXPECT_EQ(dm::UdpLimit("garbage"), 512u);
}

// The reply is NOERROR without records and not NXDOMAIN, since the name does exist for A. The A
// query afterwards shows that the strategy holds back the type and not the name.
TEST_F(DnsPlain, UseIPv4AnswersAaaaEmptyWithoutAsking) {
  auto m = Module(Servers({Plain(up_->port())}, "UseIPv4"), &n_);
  ASSERT_TRUE(m);
  Reply r = Read(Ask(*m, Query(10, "www.example.test", dm::kTypeAAAA)));
  EXPECT_EQ(r.id, 10);
  EXPECT_EQ(r.rcode, dm::kNoError);
  EXPECT_TRUE(r.addrs.empty());
  EXPECT_EQ(n_.udp, 0);
  EXPECT_EQ(Read(Ask(*m, Query(11, "www.example.test", dm::kTypeA))).addrs,
            std::vector<std::string>{"192.0.2.10"});
}

TEST_F(DnsPlain, ChoosesServersByDomainsAndSkipFallback) {
  // "/#/" matches any name, so each process answers everything with its own address, and the
  // address in the reply tells which server was chosen.
  auto corp = Dnsmasq(dir_, "corp", {"--address=/#/192.0.2.1"});
  auto other = Dnsmasq(dir_, "other", {"--address=/#/192.0.2.2"});
  ASSERT_TRUE(corp && other);
  struct Case {
    bool skip;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      // The server for the domain comes first for its names...
      {true, "host.corp.test", "192.0.2.1"},
      {false, "host.corp.test", "192.0.2.1"},
      // ...and other names skip it, or meet it in its place in the list.
      {true, "www.example.test", "192.0.2.2"},
      {false, "www.example.test", "192.0.2.1"},
      // A keyword matches anywhere in the name.
      {true, "corpus.example", "192.0.2.1"},
  };
  for (const Case& c : cases) {
    // A fresh counter and module for each case, so that no cached answer from an earlier case
    // hides the choice of server. The counter is declared first and thus outlives the module.
    Counts n;
    auto m = Module(Servers({Plain(corp->port(), {"domain:corp.test", "keyword:corpus"}, c.skip),
                             Plain(other->port())}),
                    &n);
    ASSERT_TRUE(m);
    Reply r = Read(Ask(*m, Query(1, c.name, dm::kTypeA)));
    EXPECT_EQ(r.addrs, std::vector<std::string>{c.want}) << c.name << " skip=" << c.skip;
  }
}

TEST_F(DnsPlain, DeadServersLeadOnAndEndInServfail) {
  // A port on which nothing is meant to listen, standing for a server that is down.
  int dead = t::FreePort();
  auto m = Module(Servers({Plain(dead), Plain(up_->port())}), &n_);
  ASSERT_TRUE(m);
  Reply r = Read(Ask(*m, Query(12, "mail.example.test", dm::kTypeA)));
  EXPECT_EQ(r.addrs, std::vector<std::string>{"192.0.2.25"});

  auto gone = Module(Servers({Plain(dead), Plain(t::FreePort())}), &n_);
  ASSERT_TRUE(gone);
  Reply f = Read(Ask(*gone, Query(13, "mail.example.test", dm::kTypeA)));
  EXPECT_EQ(f.id, 13);
  EXPECT_EQ(f.rcode, dm::kServFail);
  // A failure is not remembered: a later query asks again.
  int before = n_.udp;
  Ask(*gone, Query(14, "mail.example.test", dm::kTypeA));
  EXPECT_GT(n_.udp, before);
}

// A UDP server on loopback that answers each query with what the handler
// makes of it (nothing, or several datagrams), for answers that a real server
// gives only in circumstances a test cannot set up.
class FakeDns {
 public:
  using Handler = std::function<std::vector<std::string>(const std::string& query)>;
  // Binds with the port left at zero, so the kernel picks a free one, and reads it back with
  // getsockname. The thread starts last, when the socket and port are set. The handler runs on
  // that thread, not on the test's.
  explicit FakeDns(Handler h) : h_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    loop_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The wait is cut into 50 ms pieces so that the thread sees stop_ soon after the
        // destructor sets it.
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n <= 0) continue;
        // Counted before the reply goes out, so a test that has its answer also sees the query in
        // the count.
        queries_++;
        for (const std::string& out : h_(std::string(buf, static_cast<size_t>(n))))
          ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  // The thread is joined before the socket is closed, so it never polls a descriptor that has been
  // closed or given out again.
  ~FakeDns() {
    stop_ = true;
    loop_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int queries() const { return queries_; }

 private:
  Handler h_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread loop_;
};

// An answer to q with this rcode and these records (owner names may point at
// the question's name, offset 12).
std::string Respond(const std::string& q, int rcode, uint16_t an, uint16_t ns,
                    const std::string& records) {
  // The query must be one that parses, as the result is used without a check.
  auto m = dm::Parse(q);
  std::string out =
      dm::Header(m->id, static_cast<uint16_t>(dm::kQR | dm::kRD | dm::kRA | rcode), 1, an, ns, 0);
  // Copies the question byte for byte and leaves out whatever followed it, such as an OPT record.
  // That keeps the name at offset 12 for the records' pointers and agrees with the zero additional
  // count in the header.
  out += q.substr(12, m->questionsEnd - 12);
  return out + records;
}

std::string Be32(uint32_t v) {
  // High byte first, as DNS sends its numbers: 300 gives 00 00 01 2c.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A record of the question's name.
std::string Rr(uint16_t type, uint32_t ttl, const std::string& data) {
  // The two top bits of 0xc0 mark a compression pointer and the rest gives offset 12, the first
  // byte after the header, so the record belongs to the name that was asked.
  std::string r("\xc0\x0c", 2);
  r += static_cast<char>(type >> 8);
  r += static_cast<char>(type & 0xff);
  r += std::string("\x00\x01", 2) + Be32(ttl);
  r += static_cast<char>(data.size() >> 8);
  r += static_cast<char>(data.size() & 0xff);
  return r + data;
}

std::string Soa(uint32_t ttl, uint32_t minimum) {
  // Two names of five bytes, each one label and a pointer to the question's name. The five numbers
  // after them are serial, refresh, retry, expire and minimum, which makes 30 bytes of data in
  // all.
  std::string names("\x02ns\xc0\x0c\x02hm\xc0\x0c", 10);
  return Rr(dm::kTypeSOA, ttl, names + Be32(1) + Be32(60) + Be32(60) + Be32(600) + Be32(minimum));
}

// A server that holds every question until the test lets it answer, and
// counts how many wait at once.
struct Held {
  // Guards the counters and the flag below, which the pool's threads and the test's thread share.
  std::mutex mu;
  std::condition_variable cv;
  int open = 0, most = 0;
  bool release = false;
};

// A server that holds every query until the test lets them all go.
class HeldConn : public Datagrams {
 public:
  explicit HeldConn(Held* h) : h_(h) {}
  Task<base::Error> WriteTo(std::string_view q, const Dest&) override {
    // Only kept here; ReadFrom builds its answer from it, so the write must come first.
    query_ = std::string(q);
    co_return base::Error{};
  }
  Task<base::Result<size_t>> ReadFrom(std::span<char> buf, Dest* from) override {
    {
      // The lock has a scope of its own that ends before the first co_await. Held across a
      // suspension, it would block the other lookups and might be released on another thread.
      std::lock_guard l(h_->mu);
      h_->most = std::max(h_->most, ++h_->open);
      h_->cv.notify_all();
    }
    // Polls with a timer instead of waiting on the condition variable, which would block a pool
    // thread and keep the remaining lookups from getting as far as this point.
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard l(h_->mu);
        if (h_->release || closed_) {
          // Lowered on both ways out, release or close, so open stays the number of lookups that
          // are waiting right now.
          h_->open--;
          break;
        }
      }
      tick.expires_after(5ms);
      (void)co_await tick.async_wait(kAwait);
    }
    if (closed_) co_return base::Unexpected(base::Error::New("closed"));
    // An empty answer to the question: no records, nothing to cache.
    auto m = dm::Parse(query_);
    if (!m) co_return base::Unexpected(base::Error::New("bad query"));
    std::string a = dm::Header(m->id, dm::kQR | dm::kRD | dm::kRA, 1, 0, 0, 0);
    a += query_.substr(12, m->questionsEnd - 12);
    std::memcpy(buf.data(), a.data(), std::min(buf.size(), a.size()));
    // The sender's address and port are those of the configured server, so the answer looks as if
    // it came from where the question was sent.
    from->family = AF_INET;
    from->addr = {127, 0, 0, 1};
    from->port = 53;
    co_return std::min(buf.size(), a.size());
  }
  void Close() override { closed_ = true; }

 private:
  Held* h_;
  std::string query_;
  bool closed_ = false;
};

Task<base::Result<std::unique_ptr<Datagrams>>> ListenHeld(Held* h) {
  co_return std::unique_ptr<Datagrams>(std::make_unique<HeldConn>(h));
}

// The server withholds its answers while more lookups start than the budget allows. The peak must
// be exactly the budget, and the lookups beyond it must be answered later. Only listenUDP is set,
// as nothing here should need TCP.
TEST(DnsModule, AsksTheServersWithinItsOwnBudget) {
  Held held;
  DnsTransport tr;
  tr.listenUDP = [&held](base::Context, Dest) { return ListenHeld(&held); };
  auto cfg = Load(Servers({{{"address", "127.0.0.1"}, {"port", 53}}}).dump());
  ASSERT_TRUE(cfg.has_value());
  auto m = DnsModule::Create(**cfg, tr);
  ASSERT_TRUE(m.has_value());
  // 128 + 16 = 144 lookups. Each has a name of its own, so none can be served from another's
  // cached answer.
  const size_t n = kMaxDnsLookups + 16;
  std::vector<std::string> answers(n);
  {
    // These threads join at the end of the block, so the answers are complete before they are
    // read. Each thread writes to its own element of a vector that is already full size, so no
    // lock is needed.
    std::vector<std::jthread> askers;
    for (size_t i = 0; i < n; i++)
      askers.emplace_back([&, i] {
        answers[i] = Ask(**m, Query(static_cast<uint16_t>(i), "n" + std::to_string(i) + ".test",
                                        dm::kTypeA));
      });
    // Declared after the threads and so released before they are joined. The other way round, the
    // lookups would need this lock to finish while the join waited for them.
    std::unique_lock l(held.mu);
    held.cv.wait_for(l, 10s, [&] { return held.open >= static_cast<int>(kMaxDnsLookups); });
    // Time for the rest to go past the budget if it let them.
    held.cv.wait_for(l, 200ms, [&] { return held.open > static_cast<int>(kMaxDnsLookups); });
    // Read with the lock held, which both waits above have taken back by the time they return.
    EXPECT_EQ(held.most, static_cast<int>(kMaxDnsLookups));
    // Must come well within the roughly four seconds a lookup may wait, or the queued ones would
    // end in SERVFAIL.
    held.release = true;
    held.cv.notify_all();
  }
  for (size_t i = 0; i < n; i++) {
    Reply r = Read(answers[i]);
    EXPECT_EQ(r.id, i);
    EXPECT_EQ(r.rcode, dm::kNoError) << "lookup " << i << " waited its turn and was answered";
  }
}

TEST(DnsModule, CachesByTtlAndNegativeAnswersBySoa) {
  // Names starting with "nx" do not exist, "soa-less" ones neither but
  // without a SOA; "zero" has a TTL of 0; "short" one of 1 second.
  FakeDns srv([](const std::string& q) -> std::vector<std::string> {
    auto m = dm::Parse(q);
    const std::string& name = m->questions[0].name;
    // A negative answer lives for the smaller of the SOA's own TTL and its minimum field, here 30
    // of 600 and 30, so the second query is served from the cache.
    if (name.starts_with("nx")) return {Respond(q, dm::kNXDomain, 0, 1, Soa(600, 30))};
    if (name.starts_with("soa-less")) return {Respond(q, dm::kNXDomain, 0, 0, "")};
    uint32_t ttl = name.starts_with("zero") ? 0 : name.starts_with("short") ? 1 : 300;
    return {
        Respond(q, dm::kNoError, 1, 0, Rr(dm::kTypeA, ttl, std::string("\xc6\x33\x64\x07", 4)))};
  });
  Counts n;
  auto m = Module(Servers({Plain(srv.port())}), &n);
  ASSERT_TRUE(m);
  auto ctx = base::Context::Background();
  struct Case {
    const char* name;
    int asked;  // of the server, after two queries
  };
  // One query means that the second was answered from the cache, two that nothing was kept.
  // Without a SOA there is no lifetime for a denial, and a TTL of 0 forbids keeping the answer.
  const Case cases[] = {
      {"nx.example.test", 1},    {"soa-less.example.test", 2}, {"zero.example.test", 2},
      {"short.example.test", 1}, {"long.example.test", 1},
  };
  for (const Case& c : cases) {
    int before = srv.queries();
    Reply first = Read(Ask(*m, Query(1, c.name, dm::kTypeA)));
    Reply second = Read(Ask(*m, Query(2, c.name, dm::kTypeA)));
    EXPECT_EQ(first.rcode, second.rcode) << c.name;
    EXPECT_EQ(second.id, 2);
    EXPECT_EQ(srv.queries() - before, c.asked) << c.name;
  }
  // Past its TTL an answer is asked for again.
  int before = srv.queries();
  // Well past the one-second TTL of the "short" name, which the loop above left in the cache.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  Reply again = Read(Ask(*m, Query(3, "short.example.test", dm::kTypeA)));
  EXPECT_EQ(again.addrs, std::vector<std::string>{"198.51.100.7"});
  EXPECT_EQ(srv.queries() - before, 1);
}

TEST(DnsModule, TheCacheForgetsTheLeastRecentlyUsedBeyondItsBound) {
  FakeDns srv([](const std::string& q) -> std::vector<std::string> {
    return {
        Respond(q, dm::kNoError, 1, 0, Rr(dm::kTypeA, 300, std::string("\xc6\x33\x64\x07", 4)))};
  });
  Counts n;
  auto m = Module(Servers({Plain(srv.port())}), &n);
  ASSERT_TRUE(m);
  auto ctx = base::Context::Background();
  auto ask = [&](int i) {
    return Read(Ask(*m, Query(1, "n" + std::to_string(i) + ".example.test", dm::kTypeA)));
  };
  // One more name than the cache holds; the first is used again midway, so
  // the second is the oldest when the last comes in.
  constexpr int kNames = 4097;
  for (int i = 0; i < kNames; i++) {
    ASSERT_EQ(ask(i).addrs.size(), 1u) << i;
    if (i == 100) ask(0);
  }
  int before = srv.queries();
  ask(0);
  ask(kNames - 1);
  EXPECT_EQ(srv.queries(), before);
  ask(1);
  EXPECT_EQ(srv.queries(), before + 1);
}

TEST(DnsModule, IgnoresStrayDatagramsAndLeavesFailingServers) {
  auto ctx = base::Context::Background();
  // A forged answer with another id, and one to another question, arrive
  // before the real one.
  FakeDns spoof([](const std::string& q) -> std::vector<std::string> {
    std::string forged = Respond(q, dm::kNoError, 1, 0, Rr(dm::kTypeA, 300, "\x01\x02\x03\x04"));
    // Byte 1 is the low half of the id, so flipping one bit leaves a datagram that is right in
    // everything but its id.
    forged[1] = static_cast<char>(forged[1] ^ 1);
    std::string other = Query(dm::Parse(q)->id, "other.example.test", dm::kTypeA);
    // Sets the response bit on a query that has the right id, so that the question is what gives
    // it away.
    other[2] = static_cast<char>(other[2] | 0x80);
    return {
        forged, other,
        Respond(q, dm::kNoError, 1, 0, Rr(dm::kTypeA, 300, std::string("\xc6\x33\x64\x08", 4)))};
  });
  FakeDns failing([](const std::string& q) -> std::vector<std::string> {
    return {Respond(q, dm::kServFail, 0, 0, "")};
  });
  FakeDns refusing([](const std::string& q) -> std::vector<std::string> {
    return {Respond(q, dm::kRefused, 0, 0, "")};
  });
  Counts n;
  // The order matters: the servers that fail come first, so a good answer shows that SERVFAIL and
  // REFUSED each led on to the next server, after one query apiece.
  auto m =
      Module(Servers({Plain(failing.port()), Plain(refusing.port()), Plain(spoof.port())}), &n);
  ASSERT_TRUE(m);
  Reply r = Read(Ask(*m, Query(5, "www.example.test", dm::kTypeA)));
  EXPECT_EQ(r.rcode, dm::kNoError);
  EXPECT_EQ(r.addrs, std::vector<std::string>{"198.51.100.8"});
  EXPECT_EQ(failing.queries(), 1);
  EXPECT_EQ(refusing.queries(), 1);
}

TEST(DnsModule, AnswersEveryMalformedQueryWithItsId) {
  Counts n;
  // An empty server list: whatever is answered here comes from the module itself.
  auto m = Module(Servers(Json::array()), &n);
  ASSERT_TRUE(m);
  auto ctx = base::Context::Background();
  std::string good = Query(0xbeef, "www.example.test", dm::kTypeA);
  std::string two = good;
  // Byte 5 is the low half of the question count.
  two[5] = 2;  // two questions, one present
  std::string answer = good;
  // The top bit of byte 2 marks a response, which a client has no reason to send.
  answer[2] = static_cast<char>(answer[2] | 0x80);
  std::string notify = good;
  // The opcode takes bits 3 to 6 of byte 2 and the lowest bit is "recursion desired", so this is
  // 0x21.
  notify[2] = static_cast<char>((4 << 3) | 1);  // opcode NOTIFY
  std::string chaos = good;
  // The last byte is the low half of the question's class; 3 is CHAOS in place of IN.
  chaos[chaos.size() - 1] = 3;
  // The name at offset 12 is a pointer to offset 12, that is, to itself. A parser that followed it
  // without a bound would never come back.
  std::string loop =
      dm::Header(0xbeef, dm::kRD, 1, 0, 0, 0) + std::string("\xc0\x0c\x00\x01\x00\x01", 6);
  const std::pair<std::string, int> cases[] = {
      {good.substr(0, 12), dm::kFormErr},  // no question
      {good.substr(0, good.size() - 2), dm::kFormErr},
      {two, dm::kFormErr},
      {answer, dm::kFormErr},
      {notify, dm::kNotImp},
      {chaos, dm::kNotImp},
      {loop, dm::kFormErr},
      {good, dm::kServFail},  // no servers at all
  };
  for (const auto& [q, rcode] : cases) {
    Reply r = Read(Ask(*m, q));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.id, 0xbeef);
    EXPECT_EQ(r.rcode, rcode);
  }
  // One byte less than a header. There is nothing sound to answer to, so the result is empty.
  EXPECT_EQ(Ask(*m, good.substr(0, 11)), "");
  EXPECT_EQ(n.udp + n.tcp, 0);
}

// --- DNS over HTTPS ---------------------------------------------------------

// A DoH stand-in: TLS with a certificate made for the test, HTTP/1.1 POST
// with keep-alive, each query passed to a dnsmasq over UDP.
class DohServer {
 public:
  DohServer(const std::string& cert, const std::string& key, int upstream) : up_(upstream) {
    tls_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(tls_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(tls_, key.c_str(), SSL_FILETYPE_PEM);
    // Started last, since connections may come in at once and their handlers use tls_.
    server_ = std::make_unique<t::Server>(
        [this](int fd, const std::atomic<bool>& stop) { Serve(fd, stop); });
  }
  ~DohServer() {
    // Stops the server before the TLS context is freed, because its handlers create their sessions
    // from that context.
    server_.reset();
    SSL_CTX_free(tls_);
  }
  int port() const { return server_->port(); }
  int connections() const { return server_->accepted(); }
  int requests() const { return requests_; }

 private:
  // Waits in 50 ms pieces so that a stop is noticed. It also returns true when the peer has hung
  // up; the SSL call that follows then reports it.
  static bool Wait(int fd, const std::atomic<bool>& stop) {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  void Serve(int fd, const std::atomic<bool>& stop) {
    SSL* ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    // A client that turns down the certificate breaks off the handshake here, so it never adds to
    // requests_.
    if (Wait(fd, stop) && SSL_accept(ssl) == 1) {
      // Lives across the requests of one connection, so bytes read beyond one request are there
      // for the next.
      std::string in;
      char buf[4096];
      for (;;) {
        size_t head;
        while ((head = in.find("\r\n\r\n")) == std::string::npos) {
          // OpenSSL may hold bytes it has already decrypted, which poll on the socket cannot see.
          // Waiting without asking it first could stall with a complete request at hand.
          if (SSL_pending(ssl) == 0 && !Wait(fd, stop)) break;
          int r = SSL_read(ssl, buf, sizeof buf);
          if (r <= 0) break;
          in.append(buf, static_cast<size_t>(r));
        }
        if (head == std::string::npos) break;
        // Header names may come in any case, so the head is compared in small letters; this is
        // also why the expected request line below is written that way.
        std::string h = base::ToLower(in.substr(0, head));
        size_t cl = h.find("content-length:");
        // 15 is the length of "content-length:". stoul skips the space after it and stops at the
        // line's end. Without the header the body counts as empty.
        size_t len = cl == std::string::npos ? 0 : std::stoul(h.substr(cl + 15));
        bool ok = h.starts_with("post /dns-query http/1.1") &&
                  h.find("content-type: application/dns-message") != std::string::npos;
        // The body starts four bytes past head, after the blank line, and may take several reads
        // to arrive.
        while (in.size() < head + 4 + len) {
          if (SSL_pending(ssl) == 0 && !Wait(fd, stop)) break;
          int r = SSL_read(ssl, buf, sizeof buf);
          if (r <= 0) break;
          in.append(buf, static_cast<size_t>(r));
        }
        if (in.size() < head + 4 + len) break;
        std::string body = in.substr(head + 4, len);
        // Removes exactly this request, leaving the start of a following one in place.
        in.erase(0, head + 4 + len);
        requests_++;
        // This is the member function below, which relays to dnsmasq, and not the free function
        // that asks a module.
        std::string answer = ok ? Ask(body) : "";
        std::string out = answer.empty() ? "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"
                                         : "HTTP/1.1 200 OK\r\nContent-Type: "
                                           "application/dns-message\r\nContent-Length: " +
                                               std::to_string(answer.size()) + "\r\n\r\n" + answer;
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
      }
    }
    SSL_free(ssl);
  }
  std::string Ask(const std::string& q) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(up_));
    ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{fd, POLLIN, 0};
    std::string out(65535, '\0');
    // Waits three seconds at most. A timeout or a failed read gives -1, hence an empty string,
    // which Serve turns into a 400.
    ssize_t n = ::poll(&p, 1, 3000) == 1 ? ::recv(fd, out.data(), out.size(), 0) : -1;
    ::close(fd);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  int up_;
  SSL_CTX* tls_;
  std::atomic<int> requests_{0};
  std::unique_ptr<t::Server> server_;
};

// Makes a self-signed certificate that is valid for one day for the given alternative name. The
// arguments go into a shell command unquoted, so they must hold no spaces or shell characters.
bool MakeCert(const t::TempDir& dir, const std::string& name, const std::string& san) {
  std::string key = dir.path() + "/" + name + ".key", cert = dir.path() + "/" + name + ".pem";
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-days 1 -subj /CN=" +
      name + " -addext subjectAltName=" + san + " -keyout " + key + " -out " + cert +
      " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST_F(DnsPlain, AsksDohServersOverOneKeptAliveStream) {
  ASSERT_TRUE(MakeCert(dir_, "doh", "IP:127.0.0.1"));
  ASSERT_TRUE(MakeCert(dir_, "wrongip", "IP:127.0.0.2"));
  ASSERT_TRUE(MakeCert(dir_, "stranger", "IP:127.0.0.1"));
  // The process trusts the first two certificates and nothing else.
  std::string trust = dir_.File("trust.pem", "");
  ASSERT_EQ(
      std::system(
          ("cat " + dir_.path() + "/doh.pem " + dir_.path() + "/wrongip.pem > " + trust).c_str()),
      0);
  ::setenv("SSL_CERT_FILE", trust.c_str(), 1);
  auto doh =
      std::make_unique<DohServer>(dir_.path() + "/doh.pem", dir_.path() + "/doh.key", up_->port());
  auto wrong = std::make_unique<DohServer>(dir_.path() + "/wrongip.pem",
                                           dir_.path() + "/wrongip.key", up_->port());
  auto stranger = std::make_unique<DohServer>(dir_.path() + "/stranger.pem",
                                              dir_.path() + "/stranger.key", up_->port());
  auto url = [](int port) { return "https://127.0.0.1:" + std::to_string(port) + "/dns-query"; };

  auto m = Module(Servers({url(doh->port())}), &n_);
  ASSERT_TRUE(m);
  Reply a = Read(Ask(*m, Query(21, "www.example.test", dm::kTypeA)));
  EXPECT_EQ(a.id, 21);
  EXPECT_EQ(a.addrs, std::vector<std::string>{"192.0.2.10"});
  Reply b = Read(Ask(*m, Query(22, "mail.example.test", dm::kTypeA)));
  EXPECT_EQ(b.addrs, std::vector<std::string>{"192.0.2.25"});
  // Two requests over one connection show that the stream was kept and used again.
  EXPECT_EQ(doh->requests(), 2);
  EXPECT_EQ(doh->connections(), 1);
  // Counts the module's own sockets; the DoH server's UDP queries to dnsmasq do not pass through
  // this transport.
  EXPECT_EQ(n_.udp, 0);

  // Many lookups at once share the kept streams and the cache.
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&, i] {
      auto id = static_cast<uint16_t>(100 + i);
      // The two A questions were answered above and can come from the cache; the AAAA one is new,
      // and several threads may ask it at the same time.
      const std::pair<const char*, uint16_t> qs[] = {{"www.example.test", dm::kTypeA},
                                                     {"mail.example.test", dm::kTypeA},
                                                     {"www.example.test", dm::kTypeAAAA}};
      for (const auto& [name, type] : qs) {
        Reply r = Read(Ask(*m, Query(id, name, type)));
        if (r.id == id && r.rcode == dm::kNoError && r.addrs.size() == 1) good++;
      }
    });
  }
  for (auto& th : ts) th.join();
  // Eight threads with three questions each. One wrong id, code or number of addresses would leave
  // the count short.
  EXPECT_EQ(good, 24);

  // A certificate for another address, or one nobody trusts, is refused; the
  // next server answers, and without one the answer is SERVFAIL.
  for (DohServer* bad : {wrong.get(), stranger.get()}) {
    Counts n;
    auto alone = Module(Servers({url(bad->port())}), &n);
    ASSERT_TRUE(alone);
    EXPECT_EQ(Read(Ask(*alone, Query(23, "www.example.test", dm::kTypeA))).rcode,
              dm::kServFail);
    auto fallback = Module(Servers({url(bad->port()), Plain(up_->port())}), &n);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(Read(Ask(*fallback, Query(24, "www.example.test", dm::kTypeA))).addrs,
              std::vector<std::string>{"192.0.2.10"});
    // The query itself must not have gone out to a server whose certificate was refused.
    EXPECT_EQ(bad->requests(), 0);
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace stavel::core
