// FindProgram on Linux: the kernel's socket diagnostics name the test itself
// as the owner of its own sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/route/program.h"

namespace stavel::core {
namespace {

std::string selfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

sockaddr_storage loopback4(uint16_t port) {
  sockaddr_storage ss{};
  auto& in = reinterpret_cast<sockaddr_in&>(ss);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ss;
}

sockaddr_storage nameOf(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  EXPECT_EQ(rc, 0) << std::strerror(errno);
  return ss;
}

uint16_t portOf(const sockaddr_storage& ss) {
  return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
}

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(FindProgram, TheTestItselfOwnsItsSockets) {
  const std::string self = selfExe();
  ASSERT_FALSE(self.empty());

  // TCP: the client end of a connection on loopback, by its four-tuple.
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage any = loopback4(0);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&any), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  sockaddr_storage server = nameOf(listener.fd, false);
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&server), sizeof(sockaddr_in)), 0)
      << std::strerror(errno);
  Fd accepted(::accept(listener.fd, nullptr, nullptr));
  ASSERT_GE(accepted.fd, 0);
  sockaddr_storage local = nameOf(client.fd, false);
  EXPECT_EQ(FindProgram(IPPROTO_TCP, local, server).value_or("none"), self);
  // The flow must match exactly: another port on the far side is no flow.
  EXPECT_FALSE(FindProgram(IPPROTO_TCP, local, loopback4(portOf(server) ^ 1)));

  // UDP: a socket bound to loopback, and one bound to the any-address that
  // receives on loopback too, whatever the far side.
  Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(udp.fd, reinterpret_cast<sockaddr*>(&any), sizeof(sockaddr_in)), 0);
  EXPECT_EQ(FindProgram(IPPROTO_UDP, nameOf(udp.fd, false), loopback4(53)).value_or("none"), self);

  Fd wild(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in wa{};
  wa.sin_family = AF_INET;
  ASSERT_EQ(::bind(wild.fd, reinterpret_cast<sockaddr*>(&wa), sizeof wa), 0);
  uint16_t wport = portOf(nameOf(wild.fd, false));
  EXPECT_EQ(FindProgram(IPPROTO_UDP, loopback4(wport), loopback4(443)).value_or("none"), self);

  // An IPv6 socket that takes IPv4 as well owns its IPv4 flows.
  Fd dual(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(dual.fd, 0);
  int off = 0;
  ::setsockopt(dual.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 da{};
  da.sin6_family = AF_INET6;
  if (::bind(dual.fd, reinterpret_cast<sockaddr*>(&da), sizeof da) == 0) {
    sockaddr_storage ds = nameOf(dual.fd, false);
    uint16_t dport = ntohs(reinterpret_cast<sockaddr_in6&>(ds).sin6_port);
    EXPECT_EQ(FindProgram(IPPROTO_UDP, loopback4(dport), loopback4(53)).value_or("none"), self);
  }

  // Nobody receives on a port that was closed, nor by another protocol.
  uint16_t closed;
  {
    Fd gone(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(gone.fd, reinterpret_cast<sockaddr*>(&any), sizeof(sockaddr_in)), 0);
    closed = portOf(nameOf(gone.fd, false));
  }
  EXPECT_FALSE(FindProgram(IPPROTO_UDP, loopback4(closed), loopback4(53)));
  EXPECT_FALSE(FindProgram(IPPROTO_ICMP, local, server));
}

}  // namespace
}  // namespace stavel::core
