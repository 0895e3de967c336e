// Sockets, destinations and the outbound protocols that carry streams.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/crypto.h"
#include "internal/base/strings.h"
#include "platform/proxycore/internal.h"

namespace stavel::proxycore {

using base::Errorf;

namespace {

// Waits until fd is ready for events, the context ends or its deadline passes.
base::Error WaitFd(const base::Context& ctx, int fd, short events) {
  if (auto e = ctx.Err()) return e;
  // The wake-up descriptor lives as long as its last user: the callback may
  // still run on the cancelling thread after Unsubscribe.
  struct Wake {
    int fd;
    ~Wake() {
      if (fd >= 0) ::close(fd);
    }
  };
  auto wake = std::make_shared<Wake>(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake->fd < 0) return base::Error::New(std::string("eventfd: ") + std::strerror(errno));
  int efd = wake->fd;
  uint64_t sub = ctx.Done().Subscribe([wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake->fd, &one, sizeof one);
  });
  base::Error out;
  for (;;) {
    int timeout = -1;
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - base::Clock::now());
      timeout =
          left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
    }
    pollfd p[2] = {{fd, events, 0}, {efd, POLLIN, 0}};
    int n = ::poll(p, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out = base::Error::New(std::string("poll: ") + std::strerror(errno));
      break;
    }
    if (p[1].revents) {
      out = ctx.Err() ? ctx.Err() : base::ErrCanceled;
      break;
    }
    if (p[0].revents) break;
    if (n == 0 && ctx.Deadline() && base::Clock::now() >= *ctx.Deadline()) {
      out = base::ErrDeadlineExceeded;
      break;
    }
  }
  ctx.Done().Unsubscribe(sub);
  return out;
}

std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return base::Sprintf("[%s]:%d", host, port);
  return base::Sprintf("%s:%d", host, port);
}

base::Error SysErr(std::string_view what, int err) {
  return base::Error::New(base::Sprintf("%s: %s", what, std::strerror(err)));
}

}  // namespace

SocketConn::~SocketConn() { Close(); }

void SocketConn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

base::Result<size_t> SocketConn::Read(const base::Context& ctx, char* buf, size_t n) {
  if (fd_ < 0) return base::Unexpected(base::Error::New("read on a closed connection"));
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Unexpected(SysErr("read", errno));
    if (auto e = WaitFd(ctx, fd_, POLLIN)) return base::Unexpected(e);
  }
}

base::Error SocketConn::Write(const base::Context& ctx, std::string_view data) {
  if (fd_ < 0) return base::Error::New("write on a closed connection");
  while (!data.empty()) {
    ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (r >= 0) {
      data.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SysErr("write", errno);
    if (auto e = WaitFd(ctx, fd_, POLLOUT)) return e;
  }
  return {};
}

base::Error ReadFull(const base::Context& ctx, Conn& c, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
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
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return base::Unexpected(Errorf("address %s: missing port", address));
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int p = 0;
  for (char ch : port) {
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
    d.host = base::ToLower(h);
  }
  return d;
}

base::Result<std::unique_ptr<Conn>> DialTCP(const base::Context& ctx, const std::string& host,
                                            int port, const SockOpt& so) {
  std::string what = "dial tcp " + HostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string ps = std::to_string(port);
  int gai = getaddrinfo(host.c_str(), ps.c_str(), &hints, &res);
  if (gai != 0) return base::Unexpected(Errorf("%s: lookup %s: %s", what, host, gai_strerror(gai)));
  base::Error last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (auto e = ctx.Err()) {
      last = e;
      break;
    }
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Errorf("%s: socket: %s", what, std::strerror(errno));
      continue;
    }
    auto conn = std::make_unique<SocketConn>(fd);
    if (!so.iface.empty() &&
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, so.iface.c_str(), so.iface.size()) != 0) {
      last = Errorf("%s: bind to interface %s: %s", what, so.iface, std::strerror(errno));
      continue;
    }
    if (so.mark != 0) {
      uint32_t mark = static_cast<uint32_t>(so.mark);
      if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
        last = Errorf("%s: set mark %d: %s", what, so.mark, std::strerror(errno));
        continue;
      }
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno != EINPROGRESS) {
      last = Errorf("%s: connect: %s", what, std::strerror(errno));
      continue;
    }
    if (r != 0) {
      if (auto e = WaitFd(ctx, fd, POLLOUT)) {
        last = Errorf("%s: %w", what, e);
        break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = Errorf("%s: connect: %s", what, std::strerror(err));
        continue;
      }
    }
    freeaddrinfo(res);
    return std::unique_ptr<Conn>(std::move(conn));
  }
  freeaddrinfo(res);
  if (!last) last = Errorf("%s: no address", what);
  return base::Unexpected(last);
}

namespace {

const char* SocksReply(int code) {
  switch (code) {
    case 1:
      return "general failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
  }
  return "unknown failure";
}

base::Error SocksHandshake(const base::Context& ctx, Conn& c, const Server& s, const Dest& d) {
  bool auth = !s.user.empty() || !s.pass.empty();
  std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto e = c.Write(ctx, hello)) return e;
  char rep[2];
  if (auto e = ReadFull(ctx, c, rep, 2)) return Errorf("greeting: %w", e);
  if (rep[0] != 5) return base::Error::New("greeting: not a SOCKS5 server");
  if (rep[1] == 2) {
    if (!auth) return base::Error::New("the server asks for a user name and password");
    if (s.user.size() > 255 || s.pass.size() > 255)
      return base::Error::New("user name or password too long");
    std::string req = "\x01";
    req += static_cast<char>(s.user.size());
    req += s.user;
    req += static_cast<char>(s.pass.size());
    req += s.pass;
    if (auto e = c.Write(ctx, req)) return e;
    if (auto e = ReadFull(ctx, c, rep, 2)) return Errorf("authentication: %w", e);
    if (rep[1] != 0) return base::Error::New("authentication failed");
  } else if (rep[1] != 0) {
    return base::Error::New("no acceptable authentication method");
  }
  std::string req("\x05\x01\x00", 3);
  if (d.family == AF_INET) {
    req += '\x01';
    req.append(reinterpret_cast<const char*>(d.addr.data()), 4);
  } else if (d.family == AF_INET6) {
    req += '\x04';
    req.append(reinterpret_cast<const char*>(d.addr.data()), 16);
  } else {
    if (d.host.size() > 255) return base::Error::New("host name too long");
    req += '\x03';
    req += static_cast<char>(d.host.size());
    req += d.host;
  }
  req += static_cast<char>(d.port >> 8);
  req += static_cast<char>(d.port & 0xff);
  if (auto e = c.Write(ctx, req)) return e;
  char head[4];
  if (auto e = ReadFull(ctx, c, head, 4)) return Errorf("connect: %w", e);
  if (head[1] != 0)
    return Errorf("connect to %s: %s", HostPort(d.host, d.port),
                  SocksReply(static_cast<uint8_t>(head[1])));
  size_t rest = 0;
  char buf[260];
  switch (head[3]) {
    case 1:
      rest = 4 + 2;
      break;
    case 4:
      rest = 16 + 2;
      break;
    case 3:
      if (auto e = ReadFull(ctx, c, buf, 1)) return e;
      rest = static_cast<uint8_t>(buf[0]) + 2;
      break;
    default:
      return base::Error::New("connect: bad address type in reply");
  }
  return ReadFull(ctx, c, buf, rest);
}

base::Error HttpConnect(const base::Context& ctx, Conn& c, const Server& s, const Dest& d) {
  std::string target = HostPort(d.host, d.port);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!s.user.empty() || !s.pass.empty())
    req += "Proxy-Authorization: Basic " + base::Base64Encode(s.user + ":" + s.pass) + "\r\n";
  req += "\r\n";
  if (auto e = c.Write(ctx, req)) return e;
  // Byte by byte, so that nothing of the tunnel's own stream is taken.
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() > 16384) return base::Error::New("answer header too long");
    char ch;
    if (auto e = ReadFull(ctx, c, &ch, 1)) return Errorf("reading the answer: %w", e);
    head += ch;
  }
  std::string_view line(head.data(), head.find("\r\n"));
  auto parts = base::Split(line, " ");
  if (parts.size() < 2 || !parts[0].starts_with("HTTP/"))
    return base::Error::New("malformed answer");
  if (parts[1] != "200")
    return Errorf("CONNECT %s answered %s", target, base::TrimSpace(line.substr(parts[0].size())));
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Conn>> DialOutbound(const base::Context& ctx, const Outbound& ob,
                                                 const Dest& d) {
  const std::string& p = ob.protocol;
  if (p == "freedom") {
    auto c = DialTCP(ctx, d.host, d.port, ob.sockopt);
    if (!c) return base::Unexpected(Level("freedom", c.error()));
    return c;
  }
  if (p == "blackhole") return base::Unexpected(base::Error::New("blackhole: connection dropped"));
  if (p == "socks" || p == "http") {
    std::string level = base::Sprintf("%s %s", p, HostPort(ob.server.address, ob.server.port));
    auto c = DialTCP(ctx, ob.server.address, ob.server.port, ob.sockopt);
    if (!c) return base::Unexpected(Level(level, c.error()));
    base::Error e =
        p == "socks" ? SocksHandshake(ctx, **c, ob.server, d) : HttpConnect(ctx, **c, ob.server, d);
    if (e) return base::Unexpected(Level(level, e));
    return c;
  }
  if (p == "dns")
    return base::Unexpected(
        base::Error::New("dns: this outbound does not carry TCP streams, it answers DNS queries"));
  return base::Unexpected(Errorf("%s: this core does not implement the %s protocol", p, p));
}

}  // namespace stavel::proxycore
