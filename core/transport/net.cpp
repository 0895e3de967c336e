// Sockets, destinations and the outbound protocols that carry streams.
#include "core/loop/net.h"

#include <cstring>

#include "core/internal.h"
#include "core/outbound/outbound.h"
#include "core/transport/sock.h"
#include "internal/base/crypto.h"
#include "internal/base/strings.h"

namespace stavel::core {

using base::Errorf;

// Dials TCP connections, opens UDP sockets and moves bytes over them, with calls that return when
// done, on a failure or when their context ends. The sockets are non-blocking: a transfer tries
// the system call first, repeats it when interrupted and goes to WaitFd when it would block.
// ParseDest turns text into a Dest that holds an address (family set) or a name (family 0).
// ResolveUdp makes of it the socket address that SendTo and Connect take, while DialTCP looks up
// its host itself.
std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return base::Sprintf("[%s]:%d", host, port);
  return base::Sprintf("%s:%d", host, port);
}

namespace {

base::Error SysErr(std::string_view what, int err) {
  return base::Error::New(base::Sprintf("%s: %s", what, SockErrorText(err)));
}

}  // namespace

SocketConn::~SocketConn() { Close(); }

void SocketConn::Close() {
  // kNoSock marks a closed connection. The destructor calls Close again after an explicit one, and
  // a second CloseSocket could hit a descriptor number that the system has given out anew.
  if (fd_ != kNoSock) {
    CloseSocket(fd_);
    fd_ = kNoSock;
  }
}

base::Result<size_t> SocketConn::Read(const base::Context& ctx, char* buf, size_t n) {
  if (fd_ == kNoSock) return base::Unexpected(base::Error::New("read on a closed connection"));
  for (;;) {
    // The length is passed as an int, so a larger buffer is cut to INT32_MAX and the caller gets a
    // short read. A result of 0 for a non-empty buffer is the end of the peer's stream.
    auto r = ::recv(fd_, buf, static_cast<int>(std::min<size_t>(n, INT32_MAX)), 0);
    if (r >= 0) return static_cast<size_t>(r);
    int err = SockError();
    if (Interrupted(err)) continue;
    if (!WouldBlock(err)) return base::Unexpected(SysErr("read", err));
    if (auto e = WaitFd(ctx, fd_, POLLIN)) return base::Unexpected(e);
  }
}

base::Error SocketConn::Write(const base::Context& ctx, std::string_view data) {
  if (fd_ == kNoSock) return base::Error::New("write on a closed connection");
  // send may take only a part: of 10 bytes it takes 4, and the loop goes on with the other 6.
  // After an error the caller can't tell how much had already gone out.
  while (!data.empty()) {
    auto r = ::send(fd_, data.data(), static_cast<int>(std::min<size_t>(data.size(), INT32_MAX)),
                    kNoSignal);
    if (r >= 0) {
      data.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    int err = SockError();
    if (Interrupted(err)) continue;
    if (!WouldBlock(err)) return SysErr("write", err);
    if (auto e = WaitFd(ctx, fd_, POLLOUT)) return e;
  }
  return {};
}

base::Error SocketConn::CloseWrite() {
  if (fd_ == kNoSock) return base::Error::New("close on a closed connection");
#ifdef _WIN32
  constexpr int kShutWrite = SD_SEND;
#else
  constexpr int kShutWrite = SHUT_WR;
#endif
  // Ends only the sending side. fd_ stays open, so Read still gets what the peer sends until its
  // own end.
  if (::shutdown(fd_, kShutWrite) != 0) return SysErr("shutdown", SockError());
  return {};
}

base::Error ReadFull(const base::Context& ctx, Conn& c, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    // A read may bring less than asked: for n = 8 it may give 5, and the next one then asks for 3
    // at buf + 5. With n = 0 nothing is read and the call succeeds.
    auto r = c.Read(ctx, buf + got, n - got);
    if (!r) return r.error();
    if (*r == 0) return base::Error::New("unexpected end of stream");
    got += *r;
  }
  return {};
}

base::Result<Dest> ParseDest(std::string_view network, std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return base::Unexpected(Errorf("network %q is not supported (only tcp)", network));
  // The last colon parts the port, since an IPv6 host has colons of its own: "[::1]:443" gives
  // "[::1]" and "443". Without a port, "[::1]" leaves "1]", which the digit check refuses.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return base::Unexpected(Errorf("address %s: missing port", address));
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int p = 0;
  for (char ch : port) {
    // Testing p before the next digit keeps it from overflowing: at most 65535 is multiplied,
    // which gives 655359 at the largest. "700001" stops here at its sixth digit; "70000" ends the
    // loop and fails the range check below.
    if (ch < '0' || ch > '9' || p > 65535)
      return base::Unexpected(Errorf("address %s: invalid port", address));
    p = p * 10 + (ch - '0');
  }
  if (port.empty() || p < 1 || p > 65535)
    return base::Unexpected(Errorf("address %s: invalid port", address));
  if (host.empty()) return base::Unexpected(Errorf("address %s: missing host", address));
  Dest d;
  d.port = p;
  std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), d.addr.data()) == 1) {
    d.family = AF_INET;
    d.host = h;
  } else if (inet_pton(AF_INET6, h.c_str(), d.addr.data()) == 1) {
    d.family = AF_INET6;
    d.host = h;
  } else {
    // The family stays 0, which tells ResolveUdp to look the name up. DNS names don't depend on
    // case, so lower case gives one spelling for each.
    d.host = base::ToLower(h);
  }
  return d;
}

base::Result<std::unique_ptr<UdpSocket>> UdpSocket::Open(int family, const SockOpt& so) {
  Sock fd = OpenSocket(family, SOCK_DGRAM, 0);
  if (fd == kNoSock) return base::Unexpected(SysErr("udp socket", SockError()));
  // From here s owns fd, and the early returns below close it through the destructor.
  auto s = std::make_unique<UdpSocket>(fd, family);
  if (auto e = ApplySockOpt(fd, family, so)) return base::Unexpected(Errorf("udp socket: %w", e));
  // The zeroed address means any local address and port 0, for which the system picks a free port;
  // LocalPort tells which.
  sockaddr_storage any{};
  any.ss_family = static_cast<decltype(any.ss_family)>(family);
  socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), len) != 0)
    return base::Unexpected(SysErr("udp bind", SockError()));
  return s;
}

UdpSocket::~UdpSocket() { Close(); }

void UdpSocket::Close() {
  if (fd_ != kNoSock) {
    CloseSocket(fd_);
    fd_ = kNoSock;
  }
}

void UdpSocket::SetBuffers(int bytes) {
  // The results are ignored because the size is a wish: the system may cap it, and the socket
  // works with other sizes too.
  for (int opt : {SO_RCVBUF, SO_SNDBUF})
    ::setsockopt(fd_, SOL_SOCKET, opt, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

int UdpSocket::LocalPort() const {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
}

base::Error UdpSocket::Connect(const sockaddr* sa, socklen_t len) {
  if (::connect(fd_, sa, len) != 0) return SysErr("udp connect", SockError());
  return {};
}

base::Error UdpSocket::Send(const base::Context& ctx, std::string_view data) {
  // A null address sends to the peer set by Connect, which must have been called before.
  return SendTo(ctx, data, nullptr, 0);
}

base::Error UdpSocket::SendTo(const base::Context& ctx, std::string_view data, const sockaddr* sa,
                              socklen_t len) {
  if (fd_ == kNoSock) return base::Error::New("send on a closed socket");
  for (;;) {
    // A datagram goes out whole or not at all, so there is no rest to send as in
    // SocketConn::Write.
    auto r = ::sendto(fd_, data.data(), static_cast<int>(data.size()), kNoSignal, sa, len);
    if (r >= 0) return {};
    int err = SockError();
    if (Interrupted(err)) continue;
    if (!WouldBlock(err)) return SysErr("udp send", err);
    if (auto e = WaitFd(ctx, fd_, POLLOUT)) return e;
  }
}

base::Result<size_t> UdpSocket::Recv(const base::Context& ctx, char* buf, size_t n, Dest* from) {
  if (fd_ == kNoSock) return base::Unexpected(base::Error::New("receive on a closed socket"));
  for (;;) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    auto r = ::recvfrom(fd_, buf, static_cast<int>(std::min<size_t>(n, INT32_MAX)), kTruncFlag,
                        reinterpret_cast<sockaddr*>(&sa), &len);
    // Taken at once, before another call can change the error code.
    int err = r < 0 ? SockError() : 0;
    // Winsock reports a cut datagram as an error though the buffer is filled, so it counts as n
    // bytes received.
    if (r < 0 && Truncated(err)) r = static_cast<int>(std::min<size_t>(n, INT32_MAX));
    if (r >= 0) {
      if (from) {
        *from = Dest{};
        char text[INET6_ADDRSTRLEN] = {};
        if (sa.ss_family == AF_INET) {
          auto* a = reinterpret_cast<sockaddr_in*>(&sa);
          from->family = AF_INET;
          std::memcpy(from->addr.data(), &a->sin_addr, 4);
          from->port = ntohs(a->sin_port);
        } else if (sa.ss_family == AF_INET6) {
          auto* a = reinterpret_cast<sockaddr_in6*>(&sa);
          from->family = AF_INET6;
          std::memcpy(from->addr.data(), &a->sin6_addr, 16);
          from->port = ntohs(a->sin6_port);
        }
        if (from->family) inet_ntop(from->family, from->addr.data(), text, sizeof text);
        from->host = text;
      }
      // With MSG_TRUNC, Linux returns the datagram's full length: 28 bytes sent to a buffer of 10
      // give r = 28, of which only 10 are in buf.
      return std::min(static_cast<size_t>(r), n);
    }
    if (Interrupted(err)) continue;
    // An ICMP error for an earlier datagram; the socket stays usable.
    if (PortUnreachable(err)) continue;
    if (!WouldBlock(err)) return base::Unexpected(SysErr("udp receive", err));
    if (auto e = WaitFd(ctx, fd_, POLLIN)) return base::Unexpected(e);
  }
}

base::Error ResolveUdp(const Dest& to, int family, sockaddr_storage* out, socklen_t* len) {
  *out = sockaddr_storage{};
  if (to.family != 0 && to.family != family)
    return Errorf("udp to %s: no socket of that address family", HostPort(to.host, to.port));
  std::array<uint8_t, 16> addr = to.addr;
  if (to.family == 0) {
    // Asking for the socket's own family makes the address found fit the sockaddr built below.
    // Only the first one is used.
    auto found = LookupBlocking(base::Context::Background(), to.host, family);
    if (!found) return found.error();
    const asio::ip::address& a = found->front();
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      std::memcpy(addr.data(), b.data(), 4);
    } else {
      auto b = a.to_v6().to_bytes();
      std::memcpy(addr.data(), b.data(), 16);
    }
  }
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(out);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(to.port));
    // An IPv4 address takes the first 4 of the 16 bytes, already in network order; only the port
    // needs htons.
    std::memcpy(&a->sin_addr, addr.data(), 4);
    *len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(to.port));
    std::memcpy(&a->sin6_addr, addr.data(), 16);
    *len = sizeof(sockaddr_in6);
  }
  return {};
}

base::Result<std::unique_ptr<Conn>> DialTCP(const base::Context& ctx, const std::string& host,
                                            int port, const SockOpt& so) {
  std::string what = "dial tcp " + HostPort(host, port);
  auto found = LookupBlocking(ctx, host, 0);
  if (!found) return base::Unexpected(Errorf("%s: %w", what, found.error()));
  base::Error last;
  // Tries the addresses one after another in the order of the lookup. The first that connects is
  // returned; if none does, the caller gets the error of the last attempt.
  for (const asio::ip::address& a : *found) {
    if (auto e = ctx.Err()) {
      last = e;
      break;
    }
    sockaddr_storage sa;
    socklen_t salen = ToSockaddr(a, port, &sa);
    int family = a.is_v4() ? AF_INET : AF_INET6;
    Sock fd = OpenSocket(family, SOCK_STREAM, IPPROTO_TCP);
    if (fd == kNoSock) {
      last = Errorf("%s: socket: %s", what, SockErrorText(SockError()));
      continue;
    }
    // conn owns fd from here, so each continue or break below closes the socket of the failed
    // attempt.
    auto conn = std::make_unique<SocketConn>(fd);
    // The options must be set before connect, so that they hold for the first packet of the
    // handshake as well.
    if (auto e = ApplySockOpt(fd, family, so)) {
      last = Errorf("%s: %w", what, e);
      continue;
    }
    // TCP_NODELAY sends small writes at once instead of holding them back to be joined with later
    // ones.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), salen);
    if (r != 0 && !ConnectPending(SockError())) {
      last = Errorf("%s: connect: %s", what, SockErrorText(SockError()));
      continue;
    }
    if (r != 0) {
      // A failed wait, such as one ended by the context, gives up the whole dial, whereas a
      // refused address below only moves on to the next.
      if (auto e = WaitFd(ctx, fd, POLLOUT)) {
        last = Errorf("%s: %w", what, e);
        break;
      }
      // Writable only means that the attempt is over; whether it succeeded must be asked for.
      if (int err = ConnectResult(fd)) {
        last = Errorf("%s: connect: %s", what, SockErrorText(err));
        continue;
      }
    }
    return std::unique_ptr<Conn>(std::move(conn));
  }
  // Reached with last unset when the lookup gave an empty list.
  if (!last) last = Errorf("%s: no address", what);
  return base::Unexpected(last);
}

}  // namespace stavel::core
