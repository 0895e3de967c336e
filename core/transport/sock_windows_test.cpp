// The core's sockets on Winsock: connects, waits that contexts end, and the
// errors Winsock reports where POSIX differs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/internal.h"
#include "core/transport/sock.h"

namespace stavel::core {
namespace {

// Runs DialTCP, SocketConn and UdpSocket against real loopback sockets. Listener gives the TCP
// tests a port that the system picks, and the tests accept on its socket to play the peer by plain
// Winsock calls. Since a base::Error is true when it holds a failure, ASSERT_FALSE around a call
// means that it succeeded.
struct Listener {
  Sock s = kNoSock;
  int port = 0;
  Listener() {
    s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(listen(s, 4), 0);
    EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }
  ~Listener() { closesocket(s); }
};

TEST(Sockets, AConnectionCarriesBytesBothWays) {
  Listener l;
  // The connect completes before accept is called, because the listening socket queues it.
  auto c = DialTCP(base::Context::Background(), "127.0.0.1", l.port, SockOpt{});
  ASSERT_TRUE(c) << c.error().Text();
  Sock peer = accept(l.s, nullptr, nullptr);
  ASSERT_NE(peer, kNoSock);
  ASSERT_FALSE((*c)->Write(base::Context::Background(), "ping"));
  char buf[8];
  ASSERT_EQ(recv(peer, buf, sizeof buf, 0), 4);
  // The read waits for the peer's bytes, which come from another thread.
  std::jthread t([&] {
    // The pause lets Read find nothing at first, so that it goes through WaitFd and not just
    // through recv.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    send(peer, "pong", 4, 0);
  });
  auto r = (*c)->Read(base::Context::Background(), buf, sizeof buf);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(std::string(buf, *r), "pong");
  t.join();
  ASSERT_FALSE((*c)->CloseWrite());
  ASSERT_EQ(recv(peer, buf, sizeof buf, 0), 0) << "the peer reads the end";
  closesocket(peer);
  // The peer is closed now, and its end arrives as a read of 0 bytes, not as an error.
  r = (*c)->Read(base::Context::Background(), buf, sizeof buf);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, 0u);
}

TEST(Sockets, AReadEndsWithItsContext) {
  Listener l;
  auto c = DialTCP(base::Context::Background(), "127.0.0.1", l.port, SockOpt{});
  ASSERT_TRUE(c) << c.error().Text();
  Sock peer = accept(l.s, nullptr, nullptr);
  char buf[8];
  {
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
    // The peer stays silent, so only the deadline can end this read. The same connection is read
    // again below, after the wait that failed.
    auto r = (*c)->Read(ctx, buf, sizeof buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Text();
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancel();
    });
    // This context has no deadline, so the wait ends only by the wake-up that cancel sends from
    // the other thread.
    auto r = (*c)->Read(ctx, buf, sizeof buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();
  }
  closesocket(peer);
}

TEST(Sockets, ARefusedConnectIsAFailure) {
  int port;
  {
    Listener gone;
    // The listener closes at the end of this block, which leaves a port number that nobody listens
    // on.
    port = gone.port;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  auto c = DialTCP(ctx, "127.0.0.1", port, SockOpt{});
  ASSERT_FALSE(c);
  // "connect: " stands only in the errors of the connect itself. A dial that ran into the 20
  // seconds would fail as well, but without that word.
  EXPECT_NE(c.error().Text().find("connect: "), std::string::npos) << c.error().Text();
}

TEST(Sockets, TheOutboundsOptionsOnWindows) {
  SockOpt bad;
  bad.iface = "no such interface";
  // The option fails before connect is tried, so it doesn't matter whether anything listens on
  // port 9.
  auto c = DialTCP(base::Context::Background(), "127.0.0.1", 9, bad);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("bind to interface no such interface: "), std::string::npos)
      << c.error().Text();
  SockOpt mark;
  // SetMark returns WSAEOPNOTSUPP on Windows whatever the mark, and Open passes the failure on.
  mark.mark = 255;
  auto u = UdpSocket::Open(AF_INET, mark);
  ASSERT_FALSE(u) << "socket marks are Linux's";
  EXPECT_NE(u.error().Text().find("set mark 255: "), std::string::npos) << u.error().Text();
}

TEST(Sockets, ALongDatagramIsCutToTheBuffer) {
  auto a = UdpSocket::Open(AF_INET, SockOpt{});
  auto b = UdpSocket::Open(AF_INET, SockOpt{});
  ASSERT_TRUE(a && b);
  Dest to;
  to.family = AF_INET;
  to.host = "127.0.0.1";
  inet_pton(AF_INET, "127.0.0.1", to.addr.data());
  // b was bound to a port of the system's choice, so it must be asked for.
  to.port = (*b)->LocalPort();
  sockaddr_storage sa;
  socklen_t len;
  ASSERT_FALSE(ResolveUdp(to, AF_INET, &sa, &len));
  auto bg = base::Context::Background();
  ASSERT_FALSE(
      (*a)->SendTo(bg, "a datagram of 28 bytes here.", reinterpret_cast<sockaddr*>(&sa), len));
  char buf[10];
  Dest from;
  // The 28 bytes meet a buffer of 10: Winsock fails with WSAEMSGSIZE, and Recv turns that into a
  // result of 10 bytes. The sender's address must be filled in all the same.
  auto r = (*b)->Recv(bg, buf, sizeof buf, &from);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(std::string(buf, *r), "a datagram");
  EXPECT_EQ(from.host, "127.0.0.1");
  EXPECT_EQ(from.port, (*a)->LocalPort());
}

}  // namespace
}  // namespace stavel::core
