#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "core/loop/loop.h"
#include "core/loop/net.h"
#include "core/loop/stream.h"
#include "core/outbound/outbound.h"
#include "core/testing/testpeers.h"

namespace stavel::core {
namespace {

using namespace std::chrono_literals;
using testing::Server;

// Reads until the peer's end; "" and *err when reading failed.
std::string ReadAllFd(int fd, int* err) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) {
      *err = ETIMEDOUT;
      return out;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EAGAIN) continue;
      *err = errno;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// A server that reads the whole request up to the client's FIN, answers
// while its own reading side is already closed, and then ends its side.
std::unique_ptr<Server> AnswerAfterFin(std::atomic<int>* last_err) {
  return std::make_unique<Server>([last_err](int fd, const std::atomic<bool>&) {
    int err = 0;
    std::string req = ReadAllFd(fd, &err);
    *last_err = err;
    if (err) return;
    std::string ans = "answer to " + req;
    (void)!::send(fd, ans.data(), ans.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
  });
}

Task<base::Result<std::string>> RequestAndHalfClose(std::string host, int port,
                                                    std::string request) {
  SockOpt so;
  base::Context bg;
  auto s = co_await DialTcpStream(bg, host, port, so);
  if (!s) co_return base::Unexpected(s.error());
  if (auto e = co_await (*s)->Write(request)) co_return base::Unexpected(e);
  if (auto e = co_await (*s)->CloseWrite()) co_return base::Unexpected(e);
  std::string got;
  char buf[1024];
  for (;;) {
    auto r = co_await (*s)->Read(buf);
    if (!r) co_return base::Unexpected(r.error());
    if (*r == 0) break;
    got.append(buf, *r);
  }
  co_return got;
}

TEST(Loop, TcpStreamCarriesHalfCloseBothWays) {
  std::atomic<int> err{-1};
  auto srv = AnswerAfterFin(&err);
  auto pool = IoPool::Shared();
  std::string host = "127.0.0.1", req = "GET";
  auto got = Await(pool->Strand(), RequestAndHalfClose(host, srv->port(), req));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "answer to GET");
  EXPECT_EQ(err, 0);
}

TEST(Loop, NamesAreLookedUpByTheResolver) {
  std::atomic<int> err{-1};
  auto srv = AnswerAfterFin(&err);
  auto pool = IoPool::Shared();
  std::string host = "localhost", req = "x";
  auto got = Await(pool->Strand(), RequestAndHalfClose(host, srv->port(), req));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "answer to x");

  auto lit = LookupBlocking(base::Context::Background(), "::1", 0);
  ASSERT_TRUE(lit);
  EXPECT_EQ(lit->front().to_string(), "::1");
  auto wrong = LookupBlocking(base::Context::Background(), "::1", AF_INET);
  EXPECT_FALSE(wrong);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto cut = LookupBlocking(ctx, "localhost", 0);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(base::Is(cut.error(), base::ErrCanceled)) << cut.error().Text();
}

Task<base::Error> DialAndAbort(int port) {
  SockOpt so;
  base::Context bg;
  std::string host = "127.0.0.1";
  auto s = co_await DialTcpStream(bg, host, port, so);
  if (!s) co_return s.error();
  if (auto e = co_await (*s)->Write("partial")) co_return e;
  (*s)->Close();
  co_return base::Error{};
}

TEST(Loop, CloseResetsTheConnection) {
  std::atomic<int> err{-1};
  auto srv = AnswerAfterFin(&err);
  auto pool = IoPool::Shared();
  ASSERT_FALSE(Await(pool->Strand(), DialAndAbort(srv->port())));
  for (int i = 0; i < 500 && err == -1; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(err, ECONNRESET);
}

// The blocking facade: a read that waits is cut short by its context, and
// the stream still serves the other direction's state afterwards.
TEST(Loop, BlockingConnHonoursItsContext) {
  auto srv = testing::EchoServer();
  auto pool = IoPool::Shared();
  Executor ex = pool->Strand();
  SockOpt so;
  base::Context bg;
  std::string host = "127.0.0.1";
  auto s = Await(ex, DialTcpStream(bg, host, srv->port(), so));
  ASSERT_TRUE(s) << s.error().Text();
  auto c = BlockingConn(pool, ex, std::move(*s));
  ASSERT_FALSE(c->Write(base::Context::Background(), "ping"));
  char buf[16];
  ASSERT_FALSE(ReadFull(base::Context::Background(), *c, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "ping");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  auto start = std::chrono::steady_clock::now();
  auto r = c->Read(ctx, buf, sizeof buf);
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  cancel();
}

// A protocol as every protocol is written, on the loop, with the blocking
// form callers off the loop use over it.
class OnLoop : public Protocol {
 public:
  Task<base::Result<std::unique_ptr<Stream>>> DialStream(base::Context ctx, Dest d) const override {
    SockOpt so;
    co_return co_await DialTcpStream(ctx, d.host, d.port, so);
  }
  Task<base::Result<std::unique_ptr<Datagrams>>> ListenDatagrams(base::Context,
                                                                 Dest) const override {
    co_return base::Unexpected(base::Error::New("no UDP"));
  }
};

Task<base::Result<std::string>> ThroughProtocol(const Protocol* p, Dest d) {
  base::Context bg;
  auto s = co_await p->DialStream(bg, d);
  if (!s) co_return base::Unexpected(s.error());
  if (auto e = co_await (*s)->Write("req")) co_return base::Unexpected(e);
  if (auto e = co_await (*s)->CloseWrite()) co_return base::Unexpected(e);
  std::string got;
  char buf[256];
  for (;;) {
    auto r = co_await (*s)->Read(buf);
    if (!r) co_return base::Unexpected(r.error());
    if (*r == 0) break;
    got.append(buf, *r);
  }
  co_return got;
}

base::Result<std::string> ThroughBlockingForm(const Protocol& p, const Dest& d) {
  auto ctx = base::Context::Background();
  auto c = p.Dial(ctx, d);
  if (!c) return base::Unexpected(c.error());
  if (auto e = (*c)->Write(ctx, "req")) return base::Unexpected(e);
  if (auto e = (*c)->CloseWrite()) return base::Unexpected(e);
  std::string got;
  char buf[256];
  for (;;) {
    auto r = (*c)->Read(ctx, buf, sizeof buf);
    if (!r) return base::Unexpected(r.error());
    if (*r == 0) break;
    got.append(buf, *r);
  }
  return got;
}

// The half-close reaches the server and its answer comes back, through the
// protocol's stream and through its blocking form alike.
TEST(Loop, ProtocolCarriesTheHalfCloseOnTheLoopAndOffIt) {
  auto pool = IoPool::Shared();
  OnLoop p;
  for (bool blocking : {false, true}) {
    std::atomic<int> err{-1};
    auto srv = AnswerAfterFin(&err);
    auto d = ParseDest("tcp", srv->addr());
    ASSERT_TRUE(d);
    base::Result<std::string> got = base::Unexpected(base::Error::New("not run"));
    if (blocking) {
      got = ThroughBlockingForm(p, *d);
    } else {
      Executor ex = pool->Strand();
      got = Await(ex, ThroughProtocol(&p, *d));
    }
    ASSERT_TRUE(got) << (blocking ? "blocking: " : "loop: ") << got.error().Text();
    EXPECT_EQ(*got, "answer to req");
    EXPECT_EQ(err, 0);
  }
}

}  // namespace
}  // namespace stavel::core
