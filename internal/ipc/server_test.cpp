/*
 * Drives the pipe server over real Unix sockets while Serve runs on a second thread of the test
 * process. The fixture listens on a path of its own, starts that thread and, after the test,
 * cancels the context, joins and removes the folder. Ordinary requests go through the HTTP client;
 * raw sockets cover what depends on exact bytes or on when a connection stalls, half-closes or
 * ends. Handlers run outside the test's thread, so what they report back is atomic.
 */
#include "internal/ipc/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/http.h"

namespace stavel::ipc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Nothing here creates the folders, so ListenAt has to. The pid and tag keep test processes and
// test cases apart.
std::string TempSock(const char* tag) {
  fs::path d = fs::temp_directory_path() / ("stavel-srv-" + std::to_string(::getpid()) + "-" + tag);
  fs::remove_all(d);
  return (d / "run" / "staveld.sock").string();
}

// The caller closes the descriptor; -1 means that nobody accepts on path.
int RawConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  ::strcpy(a.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the server hangs up, so the exchange must be one that ends the connection, or this
// blocks. MSG_NOSIGNAL turns a send on a closed stream into an error instead of a fatal SIGPIPE.
std::string RawExchange(int fd, std::string_view req) {
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(Handler h, ServeOptions o = {}) {
    // Listening before the thread starts lets a client connect as soon as Start returns; it waits
    // in the backlog until Serve accepts.
    auto l = ListenAt(path_);
    ASSERT_TRUE(l) << l.error().text();
    listener_ = std::move(*l);
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx, h, o] { served_ = Serve(ctx, listener_, h, o); });
  }
  void TearDown() override {
    // Serve returns only once its context ends, so cancelling must precede the join. Both guards
    // matter: a test may never call Start, or may have joined already.
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    fs::remove_all(fs::path(path_).parent_path().parent_path());
  }
  base::Result<base::http::Response> Get(std::string target, std::string method = "GET",
                                         std::string body = "") {
    base::http::Request r;
    r.method = method;
    r.url = "http://staveld" + target;
    r.unix_socket = path_;
    r.body = body;
    r.timeout = 10s;
    return base::http::Do(base::Context(), r);
  }
  std::string path_ = TempSock(::testing::UnitTest::GetInstance()->current_test_info()->name());
  Listener listener_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Error served_;
};

TEST_F(ServerTest, ListenOwnsThePathOnce) {
  auto first = ListenAt(path_);
  ASSERT_TRUE(first) << first.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // bind alone would leave 0755 under a umask of 022 (0777 & ~022), so 0666 has to be set
  // explicitly.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat(fs::path(path_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto second = ListenAt(path_);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("already in use"), std::string::npos);
  // A socket file left behind by a process that died is replaced.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Closing removes the live socket's file; the bind below would fail with EADDRINUSE while it
  // exists. Closing a bound socket does not unlink its path, which is what leaves the stale file.
  first->Close();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  ::strcpy(a.sun_path, path_.c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(stale);
  EXPECT_TRUE(ListenAt(path_));
}

TEST_F(ServerTest, AnswersQueriesBodiesAndKeepsAlive) {
  std::atomic<int> calls{0};
  Start([&](Request& r) {
    ++calls;
    if (r.path == "/v1/throw") throw std::runtime_error("boom");
    std::string after = r.Query("after").value_or("<none>");
    if (r.method == "PUT") return Response{204, "", ""};
    return Response{200, "application/json; charset=utf-8",
                    "{\"after\":\"" + after + "\",\"body\":\"" + r.body + "\"}"};
  });
  auto a = Get("/v1/status?x=1&after=7&after=8");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, R"({"after":"7","body":""})");
  EXPECT_EQ(a->Header("Content-Type"), "application/json; charset=utf-8");
  auto b = Get("/v1/status?after=", "POST", "hi");
  EXPECT_EQ(b->body, R"({"after":"","body":"hi"})");
  auto c = Get("/v1/settings", "PUT", "{}");
  EXPECT_EQ(c->status, 204);
  EXPECT_EQ(c->Header("Content-Type"), "");
  EXPECT_EQ(c->Header("Content-Length"), "");
  auto d = Get("/v1/throw");
  EXPECT_EQ(d->status, 500);
  EXPECT_EQ(d->body, "");

  // Two requests on one connection.
  int fd = RawConnect(path_);
  // Both requests arrive in one send, so bytes read past the first header must be kept for the
  // second. Its "Connection: close" is what lets RawExchange return.
  std::string both = RawExchange(fd,
      "GET /v1/a HTTP/1.1\r\nHost: staveld\r\n\r\nGET /v1/b HTTP/1.1\r\nHost: staveld\r\nConnection: close\r\n\r\n");
  ::close(fd);
  size_t first = both.find("HTTP/1.1 200 OK");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(both.find("HTTP/1.1 200 OK", first + 1), std::string::npos);
  EXPECT_NE(both.find("Connection: close"), std::string::npos);
  // Four through Get, including the one that throws after counting, and two on the raw connection.
  EXPECT_EQ(calls.load(), 6);
}

TEST_F(ServerTest, ClientGoingAwayEndsTheRequestContext) {
  std::atomic<bool> ended{false};
  Start([&](Request& r) {
    bool woke = r.ctx.Done().WaitFor(20s);
    ended = woke;
    return Response{200, "", "late"};
  });
  int fd = RawConnect(path_);
  std::string req = "GET /v1/status?after=0 HTTP/1.1\r\nHost: staveld\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  // Gives the handler time to start waiting before the client vanishes.
  std::this_thread::sleep_for(50ms);
  ::close(fd);
  // Polls for about 2 s, well short of the handler's own 20 s limit, so only an ended context can
  // set the flag in time.
  for (int i = 0; i < 200 && !ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended);

  // A client that only stops sending ends the wait too, but still gets the
  // answer.
  ended = false;
  fd = RawConnect(path_);
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string answer = RawExchange(fd, "");
  ::close(fd);
  // No polling needed: the handler stores the flag before it returns the answer just read.
  EXPECT_TRUE(ended);
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("late"), std::string::npos) << answer;
}

TEST_F(ServerTest, BadRequestsDoNotHurtOthers) {
  ServeOptions o;
  // Small limits, each overstepped below: 500 ms of idling against 200 ms, a 10000-byte header
  // value against 4096, a 5000-byte body against 1000.
  o.header_timeout = 200ms;
  o.max_header_bytes = 4096;
  o.max_body_bytes = 1000;
  Start([](Request& r) {
    return Response{200, "", r.body_too_large ? std::string("too large") : "ok:" + r.body};
  }, o);
  int bad = RawConnect(path_);
  EXPECT_NE(RawExchange(bad, "NONSENSE\r\n\r\n").find("400 Bad Request"), std::string::npos);
  ::close(bad);
  int huge = RawConnect(path_);
  EXPECT_NE(RawExchange(huge, "GET / HTTP/1.1\r\nX: " + std::string(10000, 'a') + "\r\n\r\n").find(" 431 "),
            std::string::npos);
  ::close(huge);
  // A client that stalls inside its header is dropped after the time-out.
  int slow = RawConnect(path_);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RawExchange(slow, "GET /v1/status HTTP/1.1\r\nHost"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::close(slow);
  // One that idles between two requests is not: the time-out is the header's.
  int idle = RawConnect(path_);
  std::string first = "GET /v1/a HTTP/1.1\r\nHost: staveld\r\n\r\n";
  ::send(idle, first.data(), first.size(), MSG_NOSIGNAL);
  std::string answer;
  char chunk[512];
  // RawExchange would wait for a close that does not come on a kept-alive connection, so this
  // stops at the body, which is just "ok:" for a GET.
  while (answer.find("\r\n\r\nok:") == std::string::npos) {
    ssize_t n = ::recv(idle, chunk, sizeof chunk, 0);
    ASSERT_GT(n, 0);
    answer.append(chunk, static_cast<size_t>(n));
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_NE(RawExchange(idle, "GET /v1/b HTTP/1.1\r\nHost: staveld\r\nConnection: close\r\n\r\n")
                .find("200 OK"),
            std::string::npos);
  ::close(idle);
  auto big = Get("/v1/settings", "PUT", std::string(5000, 'x'));
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->body, "too large");
  auto fine = Get("/v1/x", "POST", "body");
  EXPECT_EQ(fine->body, "ok:body");
}

TEST_F(ServerTest, ShutdownStopsWithinTheGrace) {
  ServeOptions o;
  o.shutdown_grace = 200ms;
  Start([](Request& r) {
    r.ctx.Done().WaitFor(30s);
    return Response{200, "", ""};
  }, o);
  int idle = RawConnect(path_);
  int busy = RawConnect(path_);
  std::string req = "GET /v1/status?after=9 HTTP/1.1\r\nHost: staveld\r\n\r\n";
  ::send(busy, req.data(), req.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  cancel_();
  thread_.join();
  // The bound lies between the 200 ms grace and the handler's 30 s wait, so waiting for the
  // handler's own limit would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Read only after the join, since the server thread writes it.
  EXPECT_FALSE(served_);
  // listener_ is still alive here, so the file went with Serve's stop, not with the destructor.
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(RawConnect(path_), -1);
  ::close(idle);
  ::close(busy);
}

}  // namespace
}  // namespace stavel::ipc
