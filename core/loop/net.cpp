// Name lookups and TCP streams on the loop. This is the only file that calls
// the system's resolver.
#include "core/loop/net.h"

#include <algorithm>
#include <cstring>

#include "core/outbound/outbound.h"
#include "core/transport/sock.h"
#include "internal/base/strings.h"

namespace stavel::core {

using base::Errorf;
namespace ip = asio::ip;

base::Error ApplySockOpt(Sock fd, int family, const SockOpt& so) {
  if (!so.iface.empty()) {
    if (int err = BindToInterface(fd, family, so.iface))
      return Errorf("bind to interface %s: %s", so.iface, SockErrorText(err));
  }
  if (so.mark != 0) {
    if (int err = SetMark(fd, static_cast<uint32_t>(so.mark)))
      return Errorf("set mark %d: %s", so.mark, SockErrorText(err));
  }
  return {};
}

socklen_t ToSockaddr(const ip::address& a, int port, sockaddr_storage* out) {
  *out = sockaddr_storage{};
  if (a.is_v4()) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(out);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    auto b = a.to_v4().to_bytes();
    std::memcpy(&s4->sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s6 = reinterpret_cast<sockaddr_in6*>(out);
  s6->sin6_family = AF_INET6;
  s6->sin6_port = htons(static_cast<uint16_t>(port));
  auto b = a.to_v6().to_bytes();
  std::memcpy(&s6->sin6_addr, b.data(), 16);
  return sizeof(sockaddr_in6);
}

// ---- Lookups ----------------------------------------------------------------

struct Resolver::Job {
  explicit Job(const Executor& ex) : ex(ex), wake(ex) {}
  std::string host;
  int family = 0;
  Executor ex;
  Wakeup wake;  // on ex
  std::atomic<bool> abandoned{false};
  base::Mutex mu;
  bool done GUARDED_BY(mu) = false;
  base::Result<Addresses> result GUARDED_BY(mu);
};

namespace {

std::string LookupErrorText(int gai) {
#ifdef _WIN32
  return SockErrorText(gai);  // the EAI_ codes are Winsock's own there
#else
  return gai_strerror(gai);
#endif
}

base::Result<Addresses> SystemLookup(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family == 0 ? AF_UNSPEC : family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (gai != 0 || !res) {
    if (res) freeaddrinfo(res);
    return base::Unexpected(
        Errorf("lookup %s: %s", host, gai != 0 ? LookupErrorText(gai) : std::string("no address")));
  }
  Addresses out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    ip::address a;
    if (ai->ai_family == AF_INET) {
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      a = ip::address_v4(b);
    } else if (ai->ai_family == AF_INET6) {
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      a = ip::address_v6(b);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeaddrinfo(res);
  if (out.empty()) return base::Unexpected(Errorf("lookup %s: no address", host));
  return out;
}

}  // namespace

Task<base::Result<Addresses>> Resolver::Lookup(base::Context ctx, std::string host, int family) {
  boost::system::error_code ec;
  ip::address lit = ip::make_address(host, ec);
  if (!ec) {
    if ((family == AF_INET && !lit.is_v4()) || (family == AF_INET6 && !lit.is_v6()))
      co_return base::Unexpected(Errorf("lookup %s: no address of that family", host));
    co_return Addresses{lit};
  }
  if (auto e = ctx.Err()) co_return base::Unexpected(Errorf("lookup %s: %w", host, e));
  auto ex = co_await asio::this_coro::executor;
  auto job = std::make_shared<Job>(ex);
  job->host = host;
  job->family = family;
  if (waiting_.fetch_add(1) >= kLookupQueue) {
    waiting_--;
    co_return base::Unexpected(Errorf("lookup %s: too many lookups at once", host));
  }
  asio::post(threads_, [this, job] {
    waiting_--;
    if (job->abandoned) return;
    auto r = SystemLookup(job->host, job->family);
    {
      base::MutexLock l(job->mu);
      job->result = std::move(r);
      job->done = true;
    }
    asio::post(job->ex, [job] { job->wake.Notify(); });
  });
  {
    Watch w(ctx, ex, [job] { job->wake.Notify(); });
    co_await job->wake.Wait();
  }
  base::MutexLock l(job->mu);
  if (!job->done) {
    job->abandoned = true;
    co_return base::Unexpected(Errorf("lookup %s: %w", host, ctx.Err()));
  }
  co_return std::move(job->result);
}

base::Result<Addresses> LookupBlocking(const base::Context& ctx, const std::string& host,
                                       int family) {
  boost::system::error_code ec;
  ip::address lit = ip::make_address(host, ec);
  if (!ec && family == 0) return Addresses{lit};
  auto pool = IoPool::Shared();
  return Await(pool->Strand(), pool->resolver().Lookup(ctx, host, family));
}

// ---- TCP --------------------------------------------------------------------

namespace {

base::Error NetErr(std::string_view what, const boost::system::error_code& ec) {
  return Errorf("%s: %s", what, ec.message());
}

// Reads and writes try the socket at once and wait on the loop only when it
// has nothing (or no room): an operation the loop completes is handed to
// another of its threads and costs a wake-up, which at full speed is most of
// a stream's time. After kAtOnce operations in a row that did not wait, one
// goes through the loop, so that a busy stream gives the thread's other
// flows their turn.
constexpr int kAtOnce = 16;

bool WouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

class TcpStreamImpl : public Stream {
 public:
  explicit TcpStreamImpl(ip::tcp::socket s) : s_(std::move(s)) {
    boost::system::error_code ec;
    s_.non_blocking(true, ec);
    at_once_ok_ = !ec;
  }
  ~TcpStreamImpl() override { Close(); }

  Task<base::Result<size_t>> Read(std::span<char> buf) override {
    if (!s_.is_open()) co_return base::Unexpected(base::Error::New("read on a closed connection"));
    if (buf.empty()) co_return size_t{0};
    boost::system::error_code ec;
    size_t n = 0;
    if (at_once_ok_ && reads_at_once_ < kAtOnce) {
      n = s_.read_some(asio::buffer(buf.data(), buf.size()), ec);
      if (!WouldBlock(ec)) {
        reads_at_once_++;
        co_return ReadResult(ec, n);
      }
    }
    reads_at_once_ = 0;
    std::tie(ec, n) = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), kAwait);
    co_return ReadResult(ec, n);
  }

  Task<base::Error> Write(std::string_view data) override {
    if (!s_.is_open()) co_return base::Error::New("write on a closed connection");
    if (at_once_ok_ && writes_at_once_ < kAtOnce) {
      while (!data.empty()) {
        boost::system::error_code ec;
        size_t n = s_.write_some(asio::buffer(data.data(), data.size()), ec);
        if (WouldBlock(ec)) break;
        if (ec) co_return NetErr("write", ec);
        data.remove_prefix(n);
      }
      if (data.empty()) {
        writes_at_once_++;
        co_return base::Error{};
      }
    }
    writes_at_once_ = 0;
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(data.data(), data.size()), kAwait);
    if (ec) co_return NetErr("write", ec);
    co_return base::Error{};
  }

  Task<base::Error> CloseWrite() override {
    if (!s_.is_open()) co_return base::Error::New("close on a closed connection");
    boost::system::error_code ec;
    s_.shutdown(ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return NetErr("shutdown", ec);
    write_end_ = true;
    co_return base::Error{};
  }

  void Close() override {
    if (!s_.is_open()) return;
    boost::system::error_code ec;
    // A stream that did not end both ways is reset, so that the server
    // learns of the abort as the program's peer would.
    if (!read_end_ || !write_end_) s_.set_option(asio::socket_base::linger(true, 0), ec);
    s_.close(ec);
  }

 private:
  base::Result<size_t> ReadResult(const boost::system::error_code& ec, size_t n) {
    if (ec == asio::error::eof) {
      read_end_ = true;
      return size_t{0};
    }
    if (ec) return base::Unexpected(NetErr("read", ec));
    return n;
  }

  ip::tcp::socket s_;
  bool read_end_ = false, write_end_ = false;
  bool at_once_ok_ = false;  // the socket is non-blocking for the tries at once
  int reads_at_once_ = 0, writes_at_once_ = 0;
};

}  // namespace

std::unique_ptr<Stream> TcpStream(ip::tcp::socket s) {
  return std::make_unique<TcpStreamImpl>(std::move(s));
}

Task<base::Result<std::unique_ptr<Stream>>> DialTcpStream(base::Context ctx, std::string host,
                                                          int port, SockOpt so) {
  std::string what = "dial tcp " + HostPort(host, port);
  IoPool* pool = IoPool::Current();
  if (!pool) co_return base::Unexpected(Errorf("%s: not on the core's loop", what));
  auto addrs = co_await pool->resolver().Lookup(ctx, host, 0);
  if (!addrs) co_return base::Unexpected(Errorf("%s: %w", what, addrs.error()));
  auto ex = co_await asio::this_coro::executor;
  base::Error last;
  for (const ip::address& a : *addrs) {
    if (auto e = ctx.Err()) {
      last = e;
      break;
    }
    int family = a.is_v4() ? AF_INET : AF_INET6;
    Sock fd = OpenSocket(family, SOCK_STREAM, IPPROTO_TCP);
    if (fd == kNoSock) {
      last = Errorf("%s: socket: %s", what, SockErrorText(SockError()));
      continue;
    }
    ip::tcp::socket s(ex);
    boost::system::error_code ec;
    s.assign(a.is_v4() ? ip::tcp::v4() : ip::tcp::v6(), fd, ec);
    if (ec) {
      CloseSocket(fd);
      last = NetErr(what, ec);
      continue;
    }
    if (auto e = ApplySockOpt(fd, family, so)) {
      last = Errorf("%s: %w", what, e);
      continue;
    }
    s.set_option(ip::tcp::no_delay(true), ec);
    {
      Watch w(ctx, ex, [&s] {
        boost::system::error_code ignored;
        s.close(ignored);
      });
      std::tie(ec) =
          co_await s.async_connect(ip::tcp::endpoint(a, static_cast<uint16_t>(port)), kAwait);
    }
    if (auto e = ctx.Err()) {
      last = Errorf("%s: %w", what, e);
      break;
    }
    if (ec) {
      last = NetErr(base::Sprintf("%s: connect", what), ec);
      continue;
    }
    co_return TcpStream(std::move(s));
  }
  if (!last) last = Errorf("%s: no address", what);
  co_return base::Unexpected(last);
}

// ---- UDP ---------------------------------------------------------------------

base::Result<asio::ip::udp::socket> OpenUdpSocket(const Executor& ex, int family,
                                                  const SockOpt& so) {
  Sock fd = OpenSocket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (fd == kNoSock) return base::Unexpected(Errorf("socket: %s", SockErrorText(SockError())));
  asio::ip::udp::socket u(ex);
  boost::system::error_code ec;
  u.assign(family == AF_INET ? asio::ip::udp::v4() : asio::ip::udp::v6(), fd, ec);
  if (ec) {
    CloseSocket(fd);
    return base::Unexpected(Errorf("socket: %s", ec.message()));
  }
  if (auto e = ApplySockOpt(fd, family, so)) return base::Unexpected(e);
  u.bind(asio::ip::udp::endpoint(family == AF_INET ? asio::ip::udp::v4() : asio::ip::udp::v6(), 0),
         ec);
  if (ec) return base::Unexpected(Errorf("bind: %s", ec.message()));
  return u;
}

}  // namespace stavel::core
