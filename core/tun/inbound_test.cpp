/*
 * Plays both ends of a TUN adapter: hand-made IP packets go in as a program would send them, and
 * the packets the stack writes back are parsed and checked. A TunEnv of lambdas chooses the
 * outbound and opens it, StartManual starts the inbound without its thread, and Input feeds it.
 * Flows run on the core's I/O pool meanwhile, so what depends on a dial or a stream is polled with
 * a deadline, for TCP with RunPending between looks. The lambdas and the device refer to locals of
 * the test or members of the fixture, which are declared before the inbound and so outlive it.
 */
#include "core/tun/inbound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/dns/dnsout.h"
#include "core/route/rules.h"
#include "core/transport/sock.h"
#include "core/tun/packet.h"

namespace stavel::core {
namespace {

// Keeps what the inbound writes to the adapter.
class FakeDevice : public TunDevice {
 public:
  // The vector is borrowed, not owned: it has to outlive the device, and so the inbound that owns
  // the device.
  explicit FakeDevice(std::vector<std::string>* out) : out_(out) {}
  TunHandle WaitHandle() const override { return kNoTunHandle; }
  // Never yields a packet: the tests pass theirs straight to Input.
  base::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  // The parts are pieces of one packet, so they are joined into a single entry; a test can then
  // count packets by the size of the vector. The joining needs no lock, only the append does.
  base::Error Write(std::span<const std::string_view> parts, const TxOffload&) override {
    std::string p;
    for (std::string_view s : parts) p += s;
    std::lock_guard l(mu_);
    out_->push_back(std::move(p));
    return {};
  }
  bool Offloads() const override { return true; }
  int Mtu() const override { return 1500; }
  // What was written so far, also by the flows' own threads.
  std::vector<std::string> Written() {
    std::lock_guard l(mu_);
    // Returns a copy made under the lock, so the caller can go through it while flows write more.
    return *out_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string>* out_;
};

Endpoint Ep(const char* a, uint16_t port) {
  Endpoint e;
  e.family = std::string_view(a).find(':') == std::string_view::npos ? 4 : 6;
  inet_pton(e.family == 4 ? AF_INET : AF_INET6, a, e.addr.data());
  e.port = port;
  return e;
}

// A TCP SYN with an MSS option of 1460.
std::string Syn(const Endpoint& src, const Endpoint& dst, uint32_t seq) {
  std::string tcp(24, '\0');
  tcp[0] = static_cast<char>(src.port >> 8);
  tcp[1] = static_cast<char>(src.port);
  tcp[2] = static_cast<char>(dst.port >> 8);
  tcp[3] = static_cast<char>(dst.port);
  // Most significant byte first: 1000 (0x3e8) becomes 00 00 03 e8.
  for (int i = 0; i < 4; i++) tcp[4 + i] = static_cast<char>(seq >> (24 - 8 * i));
  // The upper four bits are the header length in 32-bit words: 6 * 4 = 24 bytes, 20 fixed and 4 of
  // options.
  tcp[12] = 0x60;
  // The SYN flag alone. The two bytes after it are the window, 65535, and the TCP checksum stays
  // zero.
  tcp[13] = 0x02;
  tcp[14] = static_cast<char>(0xff);
  tcp[15] = static_cast<char>(0xff);
  // The option: kind 2 (MSS), length 4, value 0x05b4 = 1460.
  tcp[20] = 2;
  tcp[21] = 4;
  tcp[22] = 0x05;
  tcp[23] = static_cast<char>(0xb4);
  size_t al = src.family == 4 ? 4 : 16;
  std::string ip;
  if (src.family == 4) {
    ip.assign(20, '\0');
    ip[0] = 0x45;
    // The total length is 20 + 24 = 44, so the low byte is enough.
    ip[3] = static_cast<char>(20 + tcp.size());
    ip[8] = 64;
    ip[9] = IPPROTO_TCP;
    std::memcpy(&ip[12], src.addr.data(), al);
    std::memcpy(&ip[16], dst.addr.data(), al);
    // Summed while the checksum field is still zero, as the IPv4 rule wants; the XOR takes the
    // ones' complement of the folded sum. A later change to the IP header would need a new sum, a
    // change to the TCP part does not.
    uint16_t s = FoldSum(SumBytes(ip)) ^ 0xffff;
    ip[10] = static_cast<char>(s >> 8);
    ip[11] = static_cast<char>(s);
  } else {
    ip.assign(40, '\0');
    ip[0] = 0x60;
    // IPv6 counts only what follows its fixed 40-byte header, here 24, and has no header checksum.
    ip[5] = static_cast<char>(tcp.size());
    ip[6] = IPPROTO_TCP;
    ip[7] = 64;
    std::memcpy(&ip[8], src.addr.data(), al);
    std::memcpy(&ip[24], dst.addr.data(), al);
  }
  return ip + tcp;
}

// An IPv4 TCP segment without options.
std::string Segment(const Endpoint& src, const Endpoint& dst, uint32_t seq, uint32_t ack,
                    uint8_t flags, std::string_view data = {}) {
  std::string tcp(20, '\0');
  tcp[0] = static_cast<char>(src.port >> 8);
  tcp[1] = static_cast<char>(src.port);
  tcp[2] = static_cast<char>(dst.port >> 8);
  tcp[3] = static_cast<char>(dst.port);
  for (int i = 0; i < 4; i++) {
    tcp[4 + i] = static_cast<char>(seq >> (24 - 8 * i));
    tcp[8 + i] = static_cast<char>(ack >> (24 - 8 * i));
  }
  // Five words, 20 bytes: the data begins right after the fixed header.
  tcp[12] = 0x50;
  tcp[13] = static_cast<char>(flags);
  tcp[14] = static_cast<char>(0xff);
  tcp[15] = static_cast<char>(0xff);
  // Has to come before the IP header is filled in, because its total length is taken from
  // tcp.size().
  tcp += data;
  std::string ip(20, '\0');
  ip[0] = 0x45;
  // Both bytes are set, since data can push the total past 255. A segment of 35 data bytes gives
  // 20 + 20 + 35 = 75.
  ip[2] = static_cast<char>((20 + tcp.size()) >> 8);
  ip[3] = static_cast<char>(20 + tcp.size());
  ip[8] = 64;
  ip[9] = IPPROTO_TCP;
  std::memcpy(&ip[12], src.addr.data(), 4);
  std::memcpy(&ip[16], dst.addr.data(), 4);
  uint16_t s = FoldSum(SumBytes(ip)) ^ 0xffff;
  ip[10] = static_cast<char>(s >> 8);
  ip[11] = static_cast<char>(s);
  return ip + tcp;
}

// A server that speaks first: its banner is there to read at once, then
// nothing until it is closed.
// A server that speaks first: its banner, then nothing until it is closed.
class BannerStream : public Stream {
 public:
  BannerStream(Executor ex, std::string banner) : wake_(ex), banner_(std::move(banner)) {}
  // Hands out the banner in pieces if the buffer is small: with 4 bytes of room an 11-byte banner
  // leaves 7 for the next call. Once it is used up, a read is held until Close and then fails, so
  // the server never seems to finish by itself.
  Task<base::Result<size_t>> Read(std::span<char> buf) override {
    if (!banner_.empty()) {
      size_t k = std::min(buf.size(), banner_.size());
      std::memcpy(buf.data(), banner_.data(), k);
      banner_.erase(0, k);
      co_return k;
    }
    while (!closed_) co_await wake_.Wait();
    co_return base::Unexpected(base::Error::New("closed"));
  }
  Task<base::Error> Write(std::string_view) override { co_return base::Error{}; }
  Task<base::Error> CloseWrite() override { co_return base::Error{}; }
  void Close() override {
    // Set before the wake-up, as the reader checks the flag again when it wakes and would
    // otherwise go back to waiting.
    closed_ = true;
    wake_.Notify();
  }

 private:
  Wakeup wake_;
  std::string banner_;
  bool closed_ = false;
};

// An inbound whose only outbound fails every dial. Members are destroyed in reverse order, so the
// inbound ends its flows and frees its device before block and out go. The pick lambda holds this,
// so a fixture must stay where it was built.
struct Fixture {
  std::vector<std::string> out;
  Outbound block;
  std::unique_ptr<TunInbound> in;
  explicit Fixture(TunLimits lim = {}) {
    block.tag = "block";
    block.protocol = "blackhole";
    TunCfg cfg;
    cfg.tag = "tun";
    cfg.name = "test";
    TunEnv env;
    env.pick = [this](FlowInfo&, bool, const Endpoint&) -> base::Result<const Outbound*> {
      return &block;
    };
    env.dial = [](base::Context, const Outbound*,
                  Dest) -> Task<base::Result<std::unique_ptr<Stream>>> {
      co_return base::Unexpected(base::Error::New("blocked"));
    };
    auto i = TunInbound::StartManual(cfg, std::make_unique<FakeDevice>(&out), env, lim);
    EXPECT_TRUE(i.has_value());
    in = std::move(*i);
  }
};

// Only the SYN is sent, so this is about the stack's own answer; it is there as soon as Input
// returns, without RunPending. The port moves too (80, 81, 82), which shows that no port has to be
// set up beforehand.
TEST(TunInbound, TakesConnectionsToAnyAddressAndPort) {
  Fixture f;
  const char* dests[] = {"198.51.100.10", "203.0.113.7", "8.8.4.4"};
  uint16_t port = 80;
  for (const char* d : dests) {
    // Emptied each time round so that the count of one below is about this SYN alone.
    f.out.clear();
    Endpoint src = Ep("172.19.0.1", 40000), dst = Ep(d, port++);
    f.in->Input(Syn(src, dst, 1000));
    ASSERT_EQ(f.out.size(), 1u) << d;
    auto p = ParsePacket(f.out[0]);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->src, dst) << "the answer comes from the address the program called";
    EXPECT_EQ(p->dst, src);
    // 0x12 is SYN (0x02) with ACK (0x10).
    EXPECT_EQ(p->tcpFlags, 0x12) << "SYN, ACK";
  }
}

// Covers destinations no single host can answer for (unspecified, broadcast, multicast) and
// malformed packets. Being dropped means that nothing at all is written, not even a reset.
TEST(TunInbound, DropsWhatItCannotTerminate) {
  Fixture f;
  Endpoint src = Ep("172.19.0.1", 40000);
  for (const char* d : {"0.0.0.0", "255.255.255.255", "224.0.0.251", "239.1.2.3"}) {
    f.in->Input(Syn(src, Ep(d, 80), 1));
    EXPECT_TRUE(f.out.empty()) << d;
  }
  // A header that claims more than the packet holds, and one cut inside the
  // TCP header.
  std::string syn = Syn(src, Ep("198.51.100.10", 80), 1);
  // 43 bytes under a header that says 44.
  f.in->Input(syn.substr(0, syn.size() - 1));
  std::string cut = syn.substr(0, 30);
  // The total length now agrees with the 30 bytes present, so what is left short is the TCP
  // header: 10 bytes of at least 20.
  cut[3] = 30;
  f.in->Input(cut);
  EXPECT_TRUE(f.out.empty());
  // Options whose last byte is a kind without its length (lwIP itself would
  // read past the segment), or whose length runs past the header.
  for (std::string_view opts : {std::string_view("\x01\x01\x01\xb4", 4),
                                std::string_view("\x02\x04\x05\xb4\x08\x0a\x00\x00", 8)}) {
    std::string bad = Syn(src, Ep("198.51.100.10", 81), 1);
    // Offset 40 is 20 bytes of IP and 20 of fixed TCP header, where the MSS option was. The second
    // set is 8 bytes long, so the packet grows from 44 to 48.
    bad.replace(40, 4, opts);
    // The header length must cover the new options for them to be parsed: 24 / 4 = 6 gives 0x60,
    // and 28 / 4 = 7 gives 0x70.
    bad[32] = static_cast<char>((20 + opts.size()) / 4 << 4);
    bad[3] = static_cast<char>(40 + opts.size());
    f.in->Input(bad);
    EXPECT_TRUE(f.out.empty());
  }
}

// A refusal must be an answer, so that a program need not wait for a timeout: a reset for TCP, an
// ICMPv6 message for UDP. Both are there when Input returns.
TEST(TunInbound, RefusesIpv6AtOnce) {
  Fixture f;
  Endpoint src = Ep("fdfe:dcba:9876::1", 40000), dst = Ep("2001:db8::1", 443);
  f.in->Input(Syn(src, dst, 7));
  ASSERT_EQ(f.out.size(), 1u);
  auto rst = ParsePacket(f.out[0]);
  ASSERT_TRUE(rst.has_value());
  // 0x14 is RST (0x04) with ACK (0x10).
  EXPECT_EQ(rst->tcpFlags, 0x14);
  // The reset has to seem to come from the address the program called.
  EXPECT_EQ(rst->src, dst);
  f.out.clear();
  f.in->Input(BuildUdp(src, dst, "quic?"));
  ASSERT_EQ(f.out.size(), 1u);
  auto icmp = ParsePacket(f.out[0]);
  ASSERT_TRUE(icmp.has_value());
  EXPECT_EQ(icmp->proto, IPPROTO_ICMPV6);
}

// The handshake is finished before the outbound is dialled, so a failed dial can only be told to
// the program by a reset on a connection it already takes for open.
TEST(TunInbound, ResetsAFlowWhoseDialFails) {
  Fixture f;
  Endpoint src = Ep("172.19.0.1", 40001), dst = Ep("198.51.100.66", 80);
  f.in->Input(Syn(src, dst, 5000));
  ASSERT_EQ(f.out.size(), 1u);
  auto synack = ParsePacket(f.out[0]);
  ASSERT_TRUE(synack.has_value());
  // The program's ACK completes the handshake; the flow is routed, its
  // dial fails and the program gets a reset.
  std::string ack = Syn(src, dst, 5001);
  // Where TCP starts behind an IPv4 header without options. The packet is a SYN turned into an ACK
  // by changing TCP bytes only, so the IP checksum still holds. Its number is 5001 because the SYN
  // at 5000 used up one.
  size_t t = 20;
  ack[t + 13] = 0x10;
  std::string_view l4(f.out[0]);
  l4.remove_prefix(20);
  // The stack's own sequence number, read from bytes 4 to 7 of its SYN-ACK. Going through uint8_t
  // keeps a byte of 0x80 or more from being sign-extended.
  uint32_t their = (static_cast<uint8_t>(l4[4]) << 24) | (static_cast<uint8_t>(l4[5]) << 16) |
                   (static_cast<uint8_t>(l4[6]) << 8) | static_cast<uint8_t>(l4[7]);
  // The stack's SYN takes up one number as well, so the next one expected is acknowledged.
  for (int i = 0; i < 4; i++) ack[t + 8 + i] = static_cast<char>((their + 1) >> (24 - 8 * i));
  f.in->Input(ack);
  bool reset = false;
  // The dial fails on another thread at a time of its own, and RunPending lets the stack act on it
  // here. Gives up after 200 * 5 ms, about a second.
  for (int i = 0; i < 200 && !reset; i++) {
    f.in->RunPending();
    for (const std::string& o : f.out)
      if (auto p = ParsePacket(o); p && (p->tcpFlags & 0x04)) reset = true;
    if (!reset) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(reset);
}

// A flow waits for its first bytes only when they could change its route:
// the banner of a server that speaks first reaches the program before it has
// sent anything, as does any server's when no rule looks at names. The wait
// is made far longer than the test may take, so a banner that comes means
// there was none.
TEST(TunInbound, WaitsForANameOnlyWhereItCouldChangeTheRoute) {
  const char* with_domain =
      R"({"outbounds": [{"tag": "a", "protocol": "freedom"}, {"tag": "b", "protocol": "freedom"}],
          "routing": {"rules": [{"domain": ["x.example"], "outboundTag": "b"}]}})";
  const char* without_domain =
      R"({"outbounds": [{"tag": "a", "protocol": "freedom"}],
          "routing": {"rules": [{"ip": ["10.0.0.0/8"], "outboundTag": "a"}]}})";
  struct Case {
    const char* config;
    uint16_t port;
    bool waits;
  };
  // A domain rule alone does not make a flow wait: with the same rules port 80 waits, while 22, 25
  // and 3306 do not. Without such a rule 80 and 8443 go ahead as well.
  const Case cases[] = {
      {with_domain, 22, false},   {with_domain, 25, false},    {with_domain, 3306, false},
      {without_domain, 80, false}, {without_domain, 8443, false}, {with_domain, 80, true},
  };
  const std::string request = "GET / HTTP/1.1\r\nHost: x.example\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.port) + (c.config == with_domain ? " with" : " without") +
                 " a domain rule");
    auto cfg = Load(c.config);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    std::vector<std::string> out;
    std::mutex mu;
    std::vector<std::string> picked;  // the sniffed name of each routed flow
    Outbound ob;
    ob.tag = "a";
    ob.protocol = "freedom";
    TunEnv env;
    env.nameCanRoute = [&](FlowInfo& f, const Endpoint&) {
      return NameCanRoute((*cfg)->rules, f);
    };
    env.pick = [&](FlowInfo& f, bool, const Endpoint&) -> base::Result<const Outbound*> {
      // The flow calls this from its own thread while the test reads the list.
      std::lock_guard l(mu);
      picked.push_back(f.domain);
      return &ob;
    };
    env.dial = [](base::Context, const Outbound*,
                  Dest) -> Task<base::Result<std::unique_ptr<Stream>>> {
      auto ex = co_await asio::this_coro::executor;
      co_return std::make_unique<BannerStream>(ex, "220 ready\r\n");
    };
    TunCfg tc;
    tc.tag = "tun";
    tc.name = "test";
    // Sniffing is fully on in every case, so a flow that does not wait owes that to nameCanRoute
    // and not to the settings.
    tc.sniff = tc.sniffHTTP = tc.sniffTLS = tc.sniffQuic = tc.routeOnly = true;
    TunLimits lim;
    lim.sniffWait = std::chrono::hours(1);
    auto in = TunInbound::StartManual(tc, std::make_unique<FakeDevice>(&out), env, lim);
    ASSERT_TRUE(in.has_value());

    Endpoint src = Ep("172.19.0.1", 40100), dst = Ep("198.51.100.20", c.port);
    (*in)->Input(Syn(src, dst, 1000));
    ASSERT_EQ(out.size(), 1u);
    auto synack = ParsePacket(out[0]);
    ASSERT_TRUE(synack.has_value());
    // One past the SYN-ACK's number, since a SYN counts as one.
    uint32_t server_seq = synack->tcpSeq + 1;
    (*in)->Input(Segment(src, dst, 1001, server_seq, 0x10));
    // Gives the flow a chance to be routed too early, and only then sends the request that names
    // the host. The request starts at 1001 like the bare ACK before it, because an ACK without
    // data uses up no numbers. In the other cases the program sends nothing more.
    if (c.waits) {
      (*in)->RunPending();
      {
        std::lock_guard l(mu);
        EXPECT_TRUE(picked.empty()) << "routed before the program's first bytes";
      }
      (*in)->Input(Segment(src, dst, 1001, server_seq, 0x18, request));
    }
    std::string banner;
    // At most about five seconds, far below the hour of sniffWait, so running into that wait fails
    // the test.
    for (int i = 0; i < 1000 && banner.empty(); i++) {
      (*in)->RunPending();
      for (const std::string& o : out)
        if (auto p = ParsePacket(o); p && p->proto == IPPROTO_TCP) banner += p->payload;
      if (banner.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(banner, "220 ready\r\n");
    std::lock_guard l(mu);
    // Exactly one entry: the flow is routed once, and not again when a name turns up.
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0], c.waits ? "x.example" : "") << "the name the flow was routed by";
  }
}


// Past the TCP budget the flow idle the longest makes room for a newcomer;
// when none has been idle long enough, the newcomer is refused instead.
TEST(TunInbound, TheFlowIdleTheLongestGoesAtTheCap) {
  struct Case {
    std::chrono::milliseconds evictIdle;
    bool oldest_goes;
  };
  // With a threshold of zero any flow counts as idle; with an hour none can within the test.
  for (const Case& c : {Case{std::chrono::milliseconds(0), true},
                        Case{std::chrono::hours(1), false}}) {
    SCOPED_TRACE(c.oldest_goes ? "idle flows" : "busy flows");
    std::vector<std::string> out;
    Outbound ob;
    ob.tag = "a";
    ob.protocol = "freedom";
    TunEnv env;
    env.pick = [&](FlowInfo&, bool, const Endpoint&) -> base::Result<const Outbound*> {
      return &ob;
    };
    env.dial = [](base::Context, const Outbound*,
                  Dest) -> Task<base::Result<std::unique_ptr<Stream>>> {
      auto ex = co_await asio::this_coro::executor;
      // This side never ends by itself, so each flow keeps its place in the budget until the
      // inbound closes it.
      co_return std::make_unique<BannerStream>(ex, "");
    };
    TunCfg tc;
    tc.tag = "tun";
    tc.name = "test";
    TunLimits lim;
    // Two flows fill the budget, so the third connection forces the choice.
    lim.maxTCP = 2;
    lim.evictIdle = c.evictIdle;
    auto dev = std::make_unique<FakeDevice>(&out);
    // The inbound takes over the device; this pointer stays good as long as the inbound lives.
    FakeDevice* device = dev.get();
    auto in = TunInbound::StartManual(tc, std::move(dev), env, lim);
    ASSERT_TRUE(in.has_value());
    Endpoint dst = Ep("198.51.100.40", 80);
    // Three programs connect one after another; the third is one too many.
    auto connect = [&](uint16_t port) {
      Endpoint src = Ep("172.19.0.1", port);
      size_t before = device->Written().size();
      (*in)->Input(Syn(src, dst, 1000));
      auto w = device->Written();
      // Exactly one new packet is expected from a SYN. True from this lambda means only that the
      // handshake went through, not that the flow was kept.
      if (w.size() != before + 1) return false;
      auto synack = ParsePacket(w.back());
      if (!synack || synack->tcpFlags != 0x12) return false;
      (*in)->Input(Segment(src, dst, 1001, synack->tcpSeq + 1, 0x10));
      (*in)->RunPending();
      return true;
    };
    ASSERT_TRUE(connect(41001));
    // Sets the flows apart in idle time: when the third connects, the first has been quiet for
    // some 40 ms and the second for some 20.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(connect(41002));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // lwIP answers every SYN; the budget decides once the handshake is done.
    ASSERT_TRUE(connect(41003));
    // Looks for a reset sent to the program's port, which is the destination of packets written to
    // the adapter. Where none is expected, the answer false costs the full second of polling.
    auto reset = [&](uint16_t port) {
      for (int i = 0; i < 200; i++) {
        (*in)->RunPending();
        for (const std::string& o : device->Written())
          if (auto p = ParsePacket(o); p && p->dst.port == port && (p->tcpFlags & 0x04))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return false;
    };
    EXPECT_EQ(reset(41001), c.oldest_goes) << "the oldest flow";
    EXPECT_FALSE(reset(41002)) << "the younger flow stays";
    EXPECT_EQ(reset(41003), !c.oldest_goes) << "the newcomer";
  }
}

#ifndef _WIN32
// Thousands of sessions are for Linux, not Wine.

// A UDP outbound that takes every datagram and never answers.
class SilentDatagrams : public Datagrams {
 public:
  // Taking datagrams without ever answering keeps a session open and its place in the budget
  // taken.
  explicit SilentDatagrams(Executor ex) : wake_(ex) {}
  Task<base::Error> WriteTo(std::string_view, const Dest&) override { co_return base::Error{}; }
  Task<base::Result<size_t>> ReadFrom(std::span<char>, Dest*) override {
    while (!closed_) co_await wake_.Wait();  // until the session ends
    co_return base::Unexpected(base::Error::New("closed"));
  }
  void Close() override {
    // The flag goes first, so that the woken ReadFrom finds it set and leaves its loop.
    closed_ = true;
    wake_.Notify();
  }

 private:
  Wakeup wake_;
  bool closed_ = false;
};

// The adapter's DNS has a budget of its own: with every other UDP session
// taken the DNS module still answers, and past its own budget the DNS
// session idle the longest makes room for the new one.
TEST(TunInbound, DnsIsAnsweredWhileEveryUdpSessionIsTaken) {
  std::vector<std::string> out;
  Outbound other, dns;
  other.tag = "other";
  other.protocol = "freedom";
  dns.tag = "dns-out";
  dns.protocol = "dns";
  // Counts the associations opened for flows not bound for port 53. It is atomic because listen
  // runs on the flows' executors.
  std::atomic<int> others{0};
  TunEnv env;
  env.pick = [&](FlowInfo& f, bool, const Endpoint&) -> base::Result<const Outbound*> {
    return f.dest.port == 53 ? &dns : &other;
  };
  env.listen = [&](base::Context, const Outbound* ob,
                   Dest) -> Task<base::Result<std::unique_ptr<Datagrams>>> {
    if (ob->protocol == "dns") {
      auto ex = co_await asio::this_coro::executor;
      // Each query gets a SERVFAIL at once, so no resolver is needed: the test asks whether an
      // answer comes, not what it says.
      DnsAnswer servfail;
      servfail.atOnce = [](std::string_view q) { return DnsServfail(q); };
      co_return DnsDatagrams(ex, servfail);
    }
    others++;
    auto ex = co_await asio::this_coro::executor;
    co_return std::make_unique<SilentDatagrams>(ex);
  };
  TunCfg tc;
  tc.tag = "tun";
  tc.name = "test";
  auto dev = std::make_unique<FakeDevice>(&out);
  FakeDevice* device = dev.get();
  auto in = TunInbound::StartManual(tc, std::move(dev), env);
  ASSERT_TRUE(in.has_value());

  Endpoint far = Ep("198.51.100.30", 9999), resolver = Ep("172.19.0.2", 53);
  // Source ports 10000 to 14096 make 4097 separate sessions to one destination.
  for (size_t i = 0; i <= kMaxUdpSessions; i++)  // one more than the budget
    (*in)->Input(BuildUdp(Ep("172.19.0.1", static_cast<uint16_t>(10000 + i)), far, "x"));
  // Input does not wait for listen, so the count is given up to about ten seconds to reach 4096.
  for (int i = 0; i < 2000 && others < static_cast<int>(kMaxUdpSessions); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Equality also shows that the one session too many never reached an outbound.
  EXPECT_EQ(others, static_cast<int>(kMaxUdpSessions));

  // Lookups from ports of their own, as resolvers make them, beyond the
  // DNS budget: each is answered.
  for (size_t j = 0; j < kMaxDnsSessions + 20; j++) {
    // Ports 30000 to 30275, clear of those used above, so that each lookup is a new session.
    uint16_t port = static_cast<uint16_t>(30000 + j);
    // A question for the A record of x.test. The id in its first two bytes is replaced for each
    // lookup.
    static constexpr char kQuery[] =
        "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x01x\x04test\x00\x00\x01\x00\x01";
    // The length is given because the query holds zero bytes; the 1 leaves out the literal's
    // terminator.
    std::string query(kQuery, sizeof kQuery - 1);
    // The lookup's number becomes its id: 275 is sent as 01 13.
    query[0] = static_cast<char>(j >> 8);
    query[1] = static_cast<char>(j);
    (*in)->Input(BuildUdp(Ep("172.19.0.1", port), resolver, query));
    bool answered = false;
    for (int i = 0; i < 2000 && !answered; i++) {
      for (const std::string& o : device->Written()) {
        auto p = ParsePacket(o);
        // An answer counts only if it comes from the resolver's address to this lookup's port, has
        // room for the 12-byte DNS header and repeats the id. Answers to earlier lookups are still
        // in the list and must not match.
        answered = answered || (p && p->proto == IPPROTO_UDP && p->src == resolver &&
                                p->dst.port == port && p->payload.size() >= 12 &&
                                p->payload.substr(0, 2) == std::string_view(query).substr(0, 2));
      }
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Stops at the first lookup left without an answer, rather than waiting about four seconds for
    // each one after it.
    ASSERT_TRUE(answered) << "lookup " << j;
  }
  // The lookups neither opened nor replaced a session of the other budget.
  EXPECT_EQ(others, static_cast<int>(kMaxUdpSessions)) << "the other budget stays full";
}
#endif

}  // namespace
}  // namespace stavel::core
