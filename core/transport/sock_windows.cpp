// The core's sockets on Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come first.
#include <iphlpapi.h>
#include <windows.h>

#include <chrono>
#include <memory>

#include "core/transport/sock.h"
#include "internal/base/wide.h"

namespace stavel::core {
namespace {

// Winsock is started once for the process, before anything (a name lookup
// included) uses it; it stays up until the process ends.
const bool kStarted = [] {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

}  // namespace

Sock OpenSocket(int family, int type, int protocol) {
  (void)kStarted;  // started before main
  Sock s = WSASocketW(family, type, protocol, nullptr, 0,
                      WSA_FLAG_NO_HANDLE_INHERIT | WSA_FLAG_OVERLAPPED);
  if (s == INVALID_SOCKET) return s;
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0) {
    int err = WSAGetLastError();
    closesocket(s);
    WSASetLastError(err);
    return INVALID_SOCKET;
  }
  return s;
}

void CloseSocket(Sock s) { closesocket(s); }

int SockError() { return WSAGetLastError(); }
bool Interrupted(int err) { return err == WSAEINTR; }
bool WouldBlock(int err) { return err == WSAEWOULDBLOCK; }
bool ConnectPending(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }
// Winsock reports an ICMP port unreachable on a UDP socket as a reset.
bool PortUnreachable(int err) { return err == WSAECONNRESET || err == WSAENETRESET; }
bool Truncated(int err) { return err == WSAEMSGSIZE; }
std::string SockErrorText(int err) { return base::SystemMessage(static_cast<unsigned long>(err)); }

namespace {

int soError(Sock s) {
  int err = 0;
  int len = sizeof err;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
    return WSAGetLastError();
  return err;
}

}  // namespace

int ConnectResult(Sock s) {
  if (int err = soError(s)) return err;
  // Woken without an error recorded: only a peer address proves the connect.
  sockaddr_storage peer{};
  int plen = sizeof peer;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return WSAGetLastError();
  return 0;
}

// Windows has no binding to a device; IP_UNICAST_IF sends by the interface
// with this index whatever the routes say, which is what keeps the core's own
// connections out of the adapter's routes. The name is the interface's alias.
int BindToInterface(Sock s, int family, const std::string& iface) {
  NET_LUID luid{};
  std::wstring alias = base::Widen(iface);
  if (DWORD rc = ConvertInterfaceAliasToLuid(alias.c_str(), &luid); rc != NO_ERROR)
    return static_cast<int>(rc);
  NET_IFINDEX index = 0;
  if (DWORD rc = ConvertInterfaceLuidToIndex(&luid, &index); rc != NO_ERROR)
    return static_cast<int>(rc);
  int rc;
  if (family == AF_INET6) {
    DWORD v = index;  // in host order for IPv6
    rc = setsockopt(s, IPPROTO_IPV6, IPV6_UNICAST_IF, reinterpret_cast<const char*>(&v), sizeof v);
  } else {
    DWORD v = htonl(index);  // in network order for IPv4
    rc = setsockopt(s, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&v), sizeof v);
  }
  return rc == 0 ? 0 : WSAGetLastError();
}

// Socket marks are Linux's; the service passes none on Windows.
int SetMark(Sock, uint32_t) { return WSAEOPNOTSUPP; }

base::Error WaitFd(const base::Context& ctx, Sock s, short events) {
  if (auto e = ctx.Err()) return e;
  // WSAPoll waits on sockets only, so the cancellation wakes it through a
  // loopback UDP socket that the cancelling thread sends a byte to. (An
  // event bound to the socket would not do: a socket has one such binding,
  // and a connection's reader and writer wait at the same time.) The socket
  // lives as long as its last user: the callback may still run on the
  // cancelling thread after Unsubscribe.
  struct Wake {
    Sock s = INVALID_SOCKET;
    sockaddr_in addr{};
    ~Wake() {
      if (s != INVALID_SOCKET) closesocket(s);
    }
  };
  auto wake = std::make_shared<Wake>();
  wake->s = OpenSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (wake->s == INVALID_SOCKET)
    return base::Error::New("wake-up socket: " + SockErrorText(WSAGetLastError()));
  wake->addr.sin_family = AF_INET;
  wake->addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int alen = sizeof wake->addr;
  if (bind(wake->s, reinterpret_cast<sockaddr*>(&wake->addr), alen) != 0 ||
      getsockname(wake->s, reinterpret_cast<sockaddr*>(&wake->addr), &alen) != 0)
    return base::Error::New("wake-up socket: " + SockErrorText(WSAGetLastError()));
  uint64_t sub = ctx.Done().Subscribe([wake] {
    char one = 1;
    sendto(wake->s, &one, 1, 0, reinterpret_cast<sockaddr*>(&wake->addr), sizeof wake->addr);
  });
  base::Error out;
  for (;;) {
    // Slices of at most a second: WSAPoll of older Windows 10 builds does
    // not report a failed connect, which the socket's error then shows.
    int timeout = 1000;
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - base::Clock::now());
      timeout = left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count() + 1, 1000));
    }
    WSAPOLLFD p[2] = {{s, events, 0}, {wake->s, POLLRDNORM, 0}};
    int n = WSAPoll(p, 2, timeout);
    if (n < 0) {
      out = base::Error::New("poll: " + SockErrorText(WSAGetLastError()));
      break;
    }
    if (p[1].revents) {
      if (ctx.Err()) {
        out = ctx.Err();
        break;
      }
      char drop[16];
      while (recv(wake->s, drop, sizeof drop, 0) > 0) {
      }
    }
    if (p[0].revents) break;
    if (n == 0 && (events & POLLOUT) && soError(s) != 0) break;
    if (n == 0 && ctx.Deadline() && base::Clock::now() >= *ctx.Deadline()) {
      out = base::ErrDeadlineExceeded;
      break;
    }
  }
  ctx.Done().Unsubscribe(sub);
  return out;
}

}  // namespace stavel::core
