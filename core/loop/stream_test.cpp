// A TCP stream on loopback in bulk, on every platform: its reads and writes
// go to the socket at once and through the loop by turns.
#include <gtest/gtest.h>

#include <string>

#include "core/loop/loop.h"
#include "core/loop/net.h"
#include "core/loop/stream.h"
#include "core/outbound/outbound.h"

namespace stavel::core {
namespace {

namespace ip = asio::ip;

std::string Bulk(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 7;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// Reads what one client sends, in small reads, up to its FIN; sends it all
// back and ends its side.
Task<base::Error> EchoAfterFin(ip::tcp::acceptor* acc) {
  auto [ec, sock] = co_await acc->async_accept(kAwait);
  if (ec) co_return base::Errorf("accept: %s", ec.message());
  auto s = TcpStream(std::move(sock));
  std::string got;
  char buf[1000];
  for (;;) {
    auto r = co_await s->Read(buf);
    if (!r) co_return r.error();
    if (*r == 0) break;
    got.append(buf, *r);
  }
  if (auto e = co_await s->Write(got)) co_return e;
  co_return co_await s->CloseWrite();
}

Task<void> Serve(ip::tcp::acceptor* acc, base::Error* err) { *err = co_await EchoAfterFin(acc); }

Task<base::Result<std::string>> SendAndReadBack(int port, std::string data) {
  SockOpt so;
  base::Context bg;
  std::string host = "127.0.0.1";
  auto s = co_await DialTcpStream(bg, host, port, so);
  if (!s) co_return base::Unexpected(s.error());
  if (auto e = co_await (*s)->Write(data)) co_return base::Unexpected(e);
  if (auto e = co_await (*s)->CloseWrite()) co_return base::Unexpected(e);
  std::string got;
  char buf[1000];
  for (;;) {
    auto r = co_await (*s)->Read(buf);
    if (!r) co_return base::Unexpected(r.error());
    if (*r == 0) break;
    got.append(buf, *r);
  }
  co_return got;
}

// One write far larger than the sockets' buffers (part goes at once, the
// rest waits for room) and thousands of small reads (most at once, every
// sixteenth through the loop): every byte arrives in order and the ends are
// clean.
TEST(TcpStream, BulkBothWaysArrivesWhole) {
  auto pool = IoPool::Shared();
  Executor ex = pool->Strand();
  ip::tcp::acceptor acc(ex);
  boost::system::error_code ec;
  ip::tcp::endpoint at(ip::make_address("127.0.0.1"), 0);
  acc.open(at.protocol(), ec);
  if (!ec) acc.bind(at, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  ASSERT_FALSE(ec) << ec.message();
  base::Error served;
  TaskGroup g;
  g.Spawn(ex, Serve(&acc, &served));
  std::string data = Bulk(8 << 20);
  auto got = Await(pool->Strand(), SendAndReadBack(acc.local_endpoint().port(), data));
  g.Wait();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(served) << served.Text();
  EXPECT_EQ(got->size(), data.size());
  EXPECT_TRUE(*got == data);
}

}  // namespace
}  // namespace stavel::core
