/*
 * Checks the packet code mostly by feeding what the builders make back into ParsePacket, then
 * checks the DNS answerer and the datagram side of several outbound protocols. The asynchronous
 * cases are coroutines that Await runs to their end on a strand of the shared pool. The outbound
 * cases build a protocol with Parse and, where datagrams are supported, send them through
 * EchoThrough to a local echo server.
 */
#include "core/tun/packet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "core/dns/dnsout.h"
#include "core/loop/loop.h"
#include "core/outbound/outbound.h"
#include "core/testing/interop_peers.h"
#include "internal/base/json.h"

namespace stavel::core {
namespace {

// Only the first 4 address bytes are written and the other 12 stay zero, as in ParsePacket.
// Endpoint compares all 16, so the equality checks depend on this. The result of inet_pton is not
// looked at, so the text must be a valid address.
Endpoint V4(const char* a, uint16_t port) {
  Endpoint e;
  e.family = 4;
  inet_pton(AF_INET, a, e.addr.data());
  e.port = port;
  return e;
}

Endpoint V6(const char* a, uint16_t port) {
  Endpoint e;
  e.family = 6;
  inet_pton(AF_INET6, a, e.addr.data());
  e.port = port;
  return e;
}

// The transport checksum of a built packet sums to all ones with its
// pseudo header.
bool ChecksumHolds(const std::string& pkt) {
  auto p = ParsePacket(pkt);
  if (!p) return false;
  std::string_view l4 = std::string_view(pkt).substr(p->ipHlen);
  // The sum includes the stored checksum, which is the complement of everything else, so a correct
  // packet gives 0xffff. The transport part is taken up to the end of the string, so pkt must have
  // no trailing bytes.
  return FoldSum(SumBytes(l4, PseudoSum(p->src, p->dst, p->proto, l4.size()))) == 0xffff;
}

TEST(Packet, UdpRoundTripsInBothFamilies) {
  // The 5-byte payload makes the segment 13 bytes long, which exercises the odd last byte in
  // SumBytes. Port 40000 is 0x9c40, whose high byte would show a sign-extension mistake.
  for (auto [src, dst] : {std::pair{V4("198.51.100.10", 7), V4("172.19.0.1", 40000)},
                          std::pair{V6("2001:db8::1", 53), V6("fdfe:dcba:9876::1", 5353)}}) {
    std::string pkt = BuildUdp(src, dst, "hello");
    auto p = ParsePacket(pkt);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->proto, IPPROTO_UDP);
    EXPECT_EQ(p->src, src);
    EXPECT_EQ(p->dst, dst);
    EXPECT_EQ(p->payload, "hello");
    EXPECT_FALSE(p->fragment);
    EXPECT_TRUE(ChecksumHolds(pkt));
  }
  EXPECT_EQ(BuildUdp(V4("1.2.3.4", 1), V4("5.6.7.8", 2), std::string(70000, 'x')), "");
}

TEST(Packet, MalformedPacketsAreRefused) {
  // 20 + 8 + 7 = 35 bytes. Each case below spoils one property of this packet, apart from the
  // empty and IPv6 ones, which are made from scratch.
  std::string good = BuildUdp(V4("198.51.100.10", 7), V4("172.19.0.1", 40000), "payload");
  ASSERT_TRUE(ParsePacket(good).has_value());
  struct Case {
    const char* what;
    std::string pkt;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"version 5", std::string("\x50", 1) + good.substr(1)},
      {"cut inside the IPv4 header", good.substr(0, 19)},
      {"header length below 20", std::string("\x44", 1) + good.substr(1)},
      {"total length beyond the bytes", good.substr(0, good.size() - 1)},
      {"cut inside the UDP header",
       [&] {
         std::string s = good.substr(0, 24);
         // The total length is lowered to the 24 bytes left, so the IPv4 checks pass and the
         // 4-byte UDP remainder is what gets refused.
         s[2] = 0;
         s[3] = 24;
         return s;
       }()},
      {"UDP length beyond the packet",
       [&] {
         std::string s = good;
         // Offset 24 is the high byte of the UDP length, which turns 15 into 0x7f0f.
         s[24] = 0x7f;
         return s;
       }()},
      {"cut IPv6 header", std::string(39, '\x60')},
  };
  for (const Case& c : cases) EXPECT_FALSE(ParsePacket(c.pkt).has_value()) << c.what;
  // A TCP header whose data offset points past the segment.
  std::string tcp = BuildTcpReset(*ParsePacket(good));
  // The offset nibble 15 claims a 60-byte header where the segment has 20 bytes.
  tcp[20 + 12] = static_cast<char>(0xf0);
  EXPECT_FALSE(ParsePacket(tcp).has_value());
}

TEST(Packet, ResetAnswersAnIpv6Syn) {
  // A SYN from the program: what a refused IPv6 connection answers.
  Packet syn;
  syn.family = 6;
  syn.proto = IPPROTO_TCP;
  syn.src = V6("fdfe:dcba:9876::1", 43210);
  syn.dst = V6("2001:db8::1", 80);
  syn.tcpFlags = 0x02;
  // With the SYN's length of 1, the acknowledgement comes to 0xffffffff, the last value before the
  // wrap. The length is set by hand because this packet was not parsed.
  syn.tcpSeq = 0xfffffffe;
  syn.tcpLen = 1;
  std::string rst = BuildTcpReset(syn);
  auto p = ParsePacket(rst);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->src, syn.dst);
  EXPECT_EQ(p->dst, syn.src);
  EXPECT_EQ(p->tcpFlags, 0x14);  // RST, ACK
  std::string_view l4 = std::string_view(rst).substr(40);
  uint32_t ack = (static_cast<uint8_t>(l4[8]) << 24) | (static_cast<uint8_t>(l4[9]) << 16) |
                 (static_cast<uint8_t>(l4[10]) << 8) | static_cast<uint8_t>(l4[11]);
  EXPECT_EQ(ack, 0xffffffffu);
  EXPECT_TRUE(ChecksumHolds(rst));
}

TEST(Packet, UnreachableQuotesTheOffendingPacket) {
  std::string big =
      BuildUdp(V6("fdfe:dcba:9876::1", 5000), V6("2001:db8::1", 443), std::string(3000, 'q'));
  // The packet is 3048 bytes, so the quote is cut to 1232 and the answer is exactly 1280 bytes
  // long.
  auto p = ParsePacket(big);
  ASSERT_TRUE(p.has_value());
  std::string icmp = BuildUnreachable(big, *p);
  auto q = ParsePacket(icmp);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->proto, IPPROTO_ICMPV6);
  EXPECT_EQ(q->src.addr, p->dst.addr);
  // It fits the minimum IPv6 MTU.
  EXPECT_LE(icmp.size(), 1280u);
  // For ICMPv6 the payload starts at the ICMP header itself, so its first byte is the type.
  EXPECT_EQ(static_cast<uint8_t>(q->payload[0]), 1);
  EXPECT_EQ(
      FoldSum(SumBytes(q->payload, PseudoSum(q->src, q->dst, IPPROTO_ICMPV6, q->payload.size()))),
      0xffff);
}

TEST(Packet, ServfailKeepsTheIdAndQuestion) {
  // id 0xabcd, RD, one question example.com A.
  std::string q("\xab\xcd\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  // The literal is broken after \x07 and \x03 because the next letters, e and c, are hex digits
  // and would join the escape. The explicit length keeps the zero bytes: 8 + 4 + 1 + 4 = 17.
  q += std::string(
      "\x07"
      "example\x03"
      "com\x00\x00\x01\x00\x01",
      17);
  std::string a = DnsServfail(q);
  // The sizes match only because the query has nothing after its question; further records would
  // not be copied.
  ASSERT_EQ(a.size(), q.size());
  EXPECT_EQ(a.substr(0, 2), "\xab\xcd");
  EXPECT_EQ(static_cast<uint8_t>(a[2]) & 0x80, 0x80);  // an answer
  EXPECT_EQ(static_cast<uint8_t>(a[3]) & 0x0f, 2);     // SERVFAIL
  EXPECT_EQ(a.substr(12), q.substr(12));
  EXPECT_EQ(DnsServfail(q.substr(0, 11)), "");
  // A question that runs past the end is left out, and the counts say so.
  std::string cut = DnsServfail(q.substr(0, 20));
  // The first 20 bytes end right after the label "example", so the walk reaches the end without
  // finding the closing zero.
  ASSERT_EQ(cut.size(), 12u);
  EXPECT_EQ(cut[5], 0);
}

Task<std::string> Echoed(base::Context, std::string q) { co_return "re:" + q; }

// An answer that comes only when its context ends.
Task<std::string> Never(base::Context ctx, std::string) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  // Checks the context every 5 ms; the outcome of the wait does not matter, since only the context
  // ends the loop.
  while (!ctx.Err()) {
    tick.expires_after(std::chrono::milliseconds(5));
    (void)co_await tick.async_wait(kAwait);
  }
  co_return "";
}

// What a DNS stream answers to parts written one after the other, then its
// end.
Task<base::Result<std::string>> ThroughStream(std::vector<std::string> parts) {
  auto ex = co_await asio::this_coro::executor;
  DnsAnswer answer;
  answer.ask = Echoed;
  auto s = DnsStream(ex, answer);
  for (const std::string& p : parts)
    if (auto e = co_await s->Write(p)) co_return base::Unexpected(e);
  // The writing side is closed before any read, so that the loop below can run until a read of 0
  // marks the end.
  if (auto e = co_await s->CloseWrite()) co_return base::Unexpected(e);
  std::string got;
  char buf[64];
  for (;;) {
    auto r = co_await s->Read(std::span<char>(buf, sizeof buf));
    if (!r) co_return base::Unexpected(r.error());
    if (*r == 0) break;
    got.append(buf, *r);
  }
  co_return got;
}

TEST(DnsOut, StreamFramesEveryQueryAndAnswersInOrder) {
  auto pool = IoPool::Shared();
  Executor ex = pool->Strand();
  // Each query follows its length in two bytes. The explicit size 5 is needed because the text
  // starts with a zero byte, where a plain C string would end.
  std::string two = std::string("\x00\x03one", 5) + std::string("\x00\x03two", 5);
  // Split mid-length and mid-message, as TCP segments may be.
  std::vector<std::string> parts = {two.substr(0, 1), two.substr(1, 5), two.substr(6)};
  auto got = Await(ex, ThroughStream(parts));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Each answer has 6 bytes, "re:" and the query, behind its own length: twice 8 is 16.
  EXPECT_EQ(*got, std::string("\x00\x06re:one\x00\x06re:two", 16));
}

// A flow that ends (the program closed its socket, the instance stops) ends
// the answer it waits for, over UDP and over TCP.
Task<base::Error> CloseEndsTheAnswer(bool tcp) {
  auto ex = co_await asio::this_coro::executor;
  DnsAnswer answer;
  answer.ask = Never;
  std::unique_ptr<Datagrams> d;
  std::unique_ptr<Stream> s;
  if (tcp)
    s = DnsStream(ex, answer);
  else
    d = DnsDatagrams(ex, answer);
  asio::steady_timer later(ex);
  // The delay lets the read below start waiting first, so that Close meets an answer under way.
  later.expires_after(std::chrono::milliseconds(50));
  later.async_wait([&](boost::system::error_code ec) {
    if (ec) return;  // the frame may be gone
    if (s) s->Close();
    if (d) d->Close();
  });
  // The length prefix belongs to the TCP framing only; the datagram case strips it with substr(2).
  std::string q = std::string("\x00\x05", 2) + "query";
  char buf[64];
  std::span<char> span(buf, sizeof buf);
  if (tcp) {
    (void)co_await s->Write(q);
    // Only an error passes. A read that reports 0 bytes still holds a value and so counts as a
    // failure.
    if (co_await s->Read(span)) co_return base::Error::New("read after Close");
  } else {
    Dest to, from;
    (void)co_await d->WriteTo(q.substr(2), to);
    if (co_await d->ReadFrom(span, &from)) co_return base::Error::New("read after Close");
  }
  co_return base::Error{};
}

TEST(DnsOut, CloseEndsTheAnswerUnderWay) {
  auto pool = IoPool::Shared();
  for (bool tcp : {false, true}) {
    Executor ex = pool->Strand();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(Await(ex, CloseEndsTheAnswer(tcp))) << (tcp ? "tcp" : "udp");
    // Close comes after about 50 ms and Never notices its context within about 5 ms more, so 2 s
    // leaves ample room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  }
}

std::shared_ptr<const Protocol> Parse(const base::Json& settings, std::string_view protocol) {
  OutboundSpec spec{protocol, settings, nullptr, "outbound \"t\"", {}};
  auto p = FindProtocol(protocol)(spec);
  EXPECT_TRUE(p.has_value());
  // A failed parse is recorded above without stopping the test, so callers that go on to use the
  // result have to check for null.
  return p ? *p : nullptr;
}

void EchoThrough(const Protocol& proto, int port) {
  // Bounds the exchange at 10 seconds, so a lost datagram should not stall the test run.
  auto ctx = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10)).first;
  auto d = ParseDest("tcp", "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(d.has_value());
  auto pc = proto.ListenPacket(ctx, *d);
  ASSERT_TRUE(pc.has_value()) << pc.error().Text();
  // The helper returns a description of what went wrong; an empty one means success.
  EXPECT_EQ(testing::ExpectDatagramEcho(ctx, **pc, *d, {5, 6}), "");
  (*pc)->Close();
}

TEST(Udp, FreedomSendsStraightOut) {
  testing::UdpEcho echo;
  auto p = Parse(base::Json::object(), "freedom");
  ASSERT_TRUE(p);
  EchoThrough(*p, echo.port());
}

TEST(Udp, SocksCarriesDatagramsByUdpAssociate) {
  testing::TempDir dir;
  auto dante = testing::StartDanted(dir);
  if (!dante) GTEST_SKIP() << "danted does not start here";
  testing::UdpEcho echo;
  base::Json settings = {
      {"servers", base::Json::array({{{"address", "127.0.0.1"}, {"port", dante->port()}}})}};
  auto p = Parse(settings, "socks");
  ASSERT_TRUE(p);
  EchoThrough(*p, echo.port());
}

TEST(Udp, HttpAndBlackholeCarryNone) {
  auto ctx = base::Context::Background();
  auto d = ParseDest("tcp", "127.0.0.1:9");
  base::Json settings = {{"servers", base::Json::array({{{"address", "127.0.0.1"}, {"port", 1}}})}};
  // The refusal has to come from ListenPacket itself, before any datagram is sent.
  EXPECT_FALSE(Parse(settings, "http")->ListenPacket(ctx, *d).has_value());
  EXPECT_FALSE(Parse(base::Json::object(), "blackhole")->ListenPacket(ctx, *d).has_value());
}

}  // namespace
}  // namespace stavel::core
