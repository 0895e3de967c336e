// The owner of a flow on Windows: the matching over tables of our own, and
// the system's tables naming the test itself as the owner of its sockets.
#include "core/route/program_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <map>

#include "core/transport/sock.h"
#include "internal/base/file.h"

namespace stavel::core {
namespace {

// The port comes in host order and is stored in network order, the form getsockname gives and the
// lookup undoes with ntohs.
sockaddr_storage V4(const char* a, uint16_t port) {
  sockaddr_storage ss{};
  auto& in = reinterpret_cast<sockaddr_in&>(ss);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  inet_pton(AF_INET, a, &in.sin_addr);
  return ss;
}

std::array<uint8_t, 16> A4(const char* a) {
  std::array<uint8_t, 16> out{};
  inet_pton(AF_INET, a, out.data());
  return out;
}

// The IPv4-mapped IPv6 form: ten zero bytes, two of 0xff, then the address from byte 12.
std::array<uint8_t, 16> Mapped(const char* a) {
  std::array<uint8_t, 16> out{};
  out[10] = out[11] = 0xff;
  inet_pton(AF_INET, a, out.data() + 12);
  return out;
}

class FakeTables : public OwnerTables {
 public:
  std::map<std::pair<int, int>, std::vector<OwnerRow>> rows;
  std::map<uint32_t, std::string> images;
  // A table that was not set comes back empty, which is also what the interface gives for one that
  // cannot be read.
  std::vector<OwnerRow> Rows(int proto, int family) override { return rows[{proto, family}]; }
  std::optional<std::string> Image(uint32_t pid) override {
    auto it = images.find(pid);
    if (it == images.end()) return std::nullopt;
    return it->second;
  }
};

TEST(FindProgramIn, MatchesTheSocketThatOwnsTheFlow) {
  FakeTables t;
  // Process 4 has an image here, so the case on port 50001 ends with nobody because the lookup
  // refuses that pid, not for want of a path.
  t.images = {{100, "C:\\Apps\\browser.exe"},
              {200, "C:\\Games\\game.exe"},
              {300, "C:\\Tools\\dual.exe"},
              {400, "C:\\Tools\\wild.exe"},
              {4, "System"}};
  auto row = [](const char* l, uint16_t lp, const char* r, uint16_t rp, uint32_t pid) {
    OwnerRow o;
    o.local = A4(l);
    o.localPort = lp;
    if (r) o.remote = A4(r);
    o.remotePort = rp;
    o.pid = pid;
    return o;
  };
  // The first two rows differ only in remote port and pid: matching on the local end alone would
  // give 200 for the flow to 443, which belongs to 100.
  t.rows[{IPPROTO_TCP, AF_INET}] = {row("172.19.0.1", 50000, "203.0.113.5", 80, 200),
                                    row("172.19.0.1", 50000, "203.0.113.5", 443, 100),
                                    row("172.19.0.1", 50001, "203.0.113.5", 443, 4)};
  // This socket is in the IPv6 table alone, so it is found only by the second search, with both
  // ends mapped.
  OwnerRow dual;
  dual.local = Mapped("172.19.0.1");
  dual.localPort = 50002;
  dual.remote = Mapped("203.0.113.5");
  dual.remotePort = 443;
  dual.pid = 300;
  t.rows[{IPPROTO_TCP, AF_INET6}] = {dual};
  // The any-address row stands first: for port 53000 the search must remember 400, read on and
  // return 200 from the bound row.
  t.rows[{IPPROTO_UDP, AF_INET}] = {row("0.0.0.0", 53000, nullptr, 0, 400),
                                    row("172.19.0.1", 53000, nullptr, 0, 200),
                                    row("0.0.0.0", 53001, nullptr, 0, 400)};

  struct Case {
    int proto;
    const char* local;
    uint16_t lport;
    uint16_t rport;
    const char* want;  // null: nobody
  };
  const Case cases[] = {
      {IPPROTO_TCP, "172.19.0.1", 50000, 443, "C:\\Apps\\browser.exe"},
      {IPPROTO_TCP, "172.19.0.1", 50000, 80, "C:\\Games\\game.exe"},
      {IPPROTO_TCP, "172.19.0.1", 50000, 8080, nullptr},  // the four-tuple must match
      {IPPROTO_TCP, "172.19.0.1", 50001, 443, nullptr},   // the kernel's own
      {IPPROTO_TCP, "172.19.0.1", 50002, 443, "C:\\Tools\\dual.exe"},
      {IPPROTO_UDP, "172.19.0.1", 53000, 53, "C:\\Games\\game.exe"},  // bound beats any
      {IPPROTO_UDP, "172.19.0.1", 53001, 53, "C:\\Tools\\wild.exe"},
      {IPPROTO_UDP, "172.19.0.1", 53002, 53, nullptr},
      {IPPROTO_ICMP, "172.19.0.1", 50000, 443, nullptr},
  };
  for (const Case& c : cases) {
    auto got = FindProgramIn(t, c.proto, V4(c.local, c.lport), V4("203.0.113.5", c.rport));
    EXPECT_EQ(got.value_or("nobody"), c.want ? c.want : "nobody")
        << c.proto << " " << c.local << ":" << c.lport << " -> " << c.rport;
  }
  // A process that has gone between the two looks.
  t.images.erase(100);
  // The row still names pid 100, but its image is gone, so the answer is empty.
  EXPECT_FALSE(FindProgramIn(t, IPPROTO_TCP, V4("172.19.0.1", 50000), V4("203.0.113.5", 443)));
}

TEST(FindProgram, TheTestItselfOwnsItsSockets) {
  Sock listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(listener, kNoSock);
  // Port 0 lets the system pick a free one; getsockname then writes it into server, which connect
  // and the lookup both need.
  sockaddr_storage server = V4("127.0.0.1", 0);
  int len = sizeof(sockaddr_in);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&server), len), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&server), &len), 0);
  Sock client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&server), len), 0);
  Sock accepted = accept(listener, nullptr, nullptr);
  sockaddr_storage local{};
  len = sizeof local;
  ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&local), &len), 0);
  const std::string exe = base::Executable().value_or(std::string());
  auto got = FindProgram(IPPROTO_TCP, local, server);
  if (!got) {
    // GTEST_SKIP returns at once, so the sockets are closed before it.
    closesocket(accepted);
    closesocket(client);
    closesocket(listener);
    GTEST_SKIP() << "the system's TCP table names no owner (Wine)";
  }
  EXPECT_TRUE(ProgramMatches(exe, *got)) << *got << " vs " << exe;

  Sock udp = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage ua = V4("127.0.0.1", 0);
  len = sizeof(sockaddr_in);
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&ua), len), 0);
  ASSERT_EQ(getsockname(udp, reinterpret_cast<sockaddr*>(&ua), &len), 0);
  // UDP is matched by the local end only; the remote merely completes the flow, and nothing is
  // sent to it.
  got = FindProgram(IPPROTO_UDP, ua, V4("127.0.0.1", 53));
  ASSERT_TRUE(got);
  EXPECT_TRUE(ProgramMatches(exe, *got)) << *got;
  closesocket(udp);
  closesocket(accepted);
  closesocket(client);
  closesocket(listener);
}

}  // namespace
}  // namespace stavel::core
