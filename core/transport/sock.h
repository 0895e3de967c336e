// The socket calls that differ between POSIX and Winsock, so that the core's
// protocol code is written once. sock_linux.cpp and sock_windows.cpp hold the
// two sides.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace stavel::core {

#ifdef _WIN32
using Sock = SOCKET;
inline constexpr Sock kNoSock = INVALID_SOCKET;
// Winsock raises no signal when the peer has gone, and tells of a datagram
// longer than the buffer by an error (Truncated) instead of a flag.
inline constexpr int kNoSignal = 0;
inline constexpr int kTruncFlag = 0;
#else
using Sock = int;
inline constexpr Sock kNoSock = -1;
inline constexpr int kNoSignal = MSG_NOSIGNAL;
inline constexpr int kTruncFlag = MSG_TRUNC;
#endif

// A socket of the core: non-blocking and not inherited by child processes.
// kNoSock on failure, with the reason in SockError().
Sock OpenSocket(int family, int type, int protocol);
void CloseSocket(Sock s);

// The last socket call's error code (errno, WSAGetLastError) and what the
// codes mean.
int SockError();
bool Interrupted(int err);
bool WouldBlock(int err);
// A non-blocking connect that goes on in the background.
bool ConnectPending(int err);
// An ICMP error for an earlier datagram: the UDP socket stays usable.
bool PortUnreachable(int err);
// A datagram longer than the buffer, which holds its first bytes.
bool Truncated(int err);
std::string SockErrorText(int err);

// The outcome of a non-blocking connect once the socket is writable: 0 or
// the error code.
int ConnectResult(Sock s);

// Keeps the socket's traffic on the named interface. 0 or the error code.
int BindToInterface(Sock s, int family, const std::string& iface);
// Sets the socket's mark (Linux's SO_MARK). 0 or the error code.
int SetMark(Sock s, uint32_t mark);

// Waits until s is ready for events (POLLIN, POLLOUT), the context ends or
// its deadline passes.
base::Error WaitFd(const base::Context& ctx, Sock s, short events);

}  // namespace stavel::core
