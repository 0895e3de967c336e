#include "internal/httpserver/server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/base/http.h"
#include "internal/ipc/listen.h"

namespace stavel::httpserver {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string TempSock(const char* tag) {
  fs::path d = fs::temp_directory_path() / ("stavel-srv-" + std::to_string(::getpid()) + "-" + tag);
  fs::remove_all(d);
  return (d / "run" / "staveld.sock").string();
}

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
    auto l = ipc::ListenAt(path_);
    ASSERT_TRUE(l) << l.error().Text();
    listener_ = std::move(*l);
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx, h, o] { served_ = Serve(ctx, listener_, h, o); });
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    fs::remove_all(fs::path(path_).parent_path().parent_path());
  }
  base::Result<base::http::Response> Get(std::string target, std::string method = "GET",
                                         std::string body = "") {
    base::http::Request r;
    r.method = method;
    r.url = "http://staveld" + target;
    r.unixSocket = path_;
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
  ASSERT_TRUE(a) << a.error().Text();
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
  std::string both = RawExchange(fd,
                                 "GET /v1/a HTTP/1.1\r\nHost: staveld\r\n\r\nGET /v1/b "
                                 "HTTP/1.1\r\nHost: staveld\r\nConnection: close\r\n\r\n");
  ::close(fd);
  size_t first = both.find("HTTP/1.1 200 OK");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(both.find("HTTP/1.1 200 OK", first + 1), std::string::npos);
  EXPECT_NE(both.find("Connection: close"), std::string::npos);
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
  std::this_thread::sleep_for(50ms);
  ::close(fd);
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
  EXPECT_TRUE(ended);
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("late"), std::string::npos) << answer;
}

TEST_F(ServerTest, BadRequestsDoNotHurtOthers) {
  ServeOptions o;
  o.headerTimeout = 200ms;
  o.maxHeaderBytes = 4096;
  o.maxBodyBytes = 1000;
  Start(
      [](Request& r) {
        return Response{200, "", r.bodyTooLarge ? std::string("too large") : "ok:" + r.body};
      },
      o);
  int bad = RawConnect(path_);
  EXPECT_NE(RawExchange(bad, "NONSENSE\r\n\r\n").find("400 Bad Request"), std::string::npos);
  ::close(bad);
  int huge = RawConnect(path_);
  EXPECT_NE(RawExchange(huge, "GET / HTTP/1.1\r\nX: " + std::string(10000, 'a') + "\r\n\r\n")
                .find(" 431 "),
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
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->body, "too large");
  auto fine = Get("/v1/x", "POST", "body");
  EXPECT_EQ(fine->body, "ok:body");
}

TEST_F(ServerTest, ShutdownStopsWithinTheGrace) {
  ServeOptions o;
  o.shutdownGrace = 200ms;
  Start(
      [](Request& r) {
        r.ctx.Done().WaitFor(30s);
        return Response{200, "", ""};
      },
      o);
  int idle = RawConnect(path_);
  int busy = RawConnect(path_);
  std::string req = "GET /v1/status?after=9 HTTP/1.1\r\nHost: staveld\r\n\r\n";
  ::send(busy, req.data(), req.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  cancel_();
  thread_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(served_);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(RawConnect(path_), -1);
  ::close(idle);
  ::close(busy);
}

// Reads from fd until the answer's header and body are in (or the
// connection ends); "" when it ended without an answer.
std::string ReadAnswer(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t len = 0;
      auto cl = out.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) len = std::stoul(out.substr(cl + 16));
      if (out.size() >= end + 4 + len) return out;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

void Send(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Fields and trailers of any size within the header's limit are served;
// Beast's own field store would throw for 64 KiB and end the process.
TEST_F(ServerTest, LargeFieldsAndTrailersAreServed) {
  Start([](Request& r) {
    return Response{200, "", std::to_string(r.Header("X-A").size()) + " " + r.body};
  });
  struct tc {
    std::string req;
    std::string want;  // in the answer
  };
  std::string big(65534, 'a'), bigger(900000, 'b');
  for (const tc& c : std::vector<tc>{
           {"GET / HTTP/1.1\r\nX-A: " + big + "\r\n\r\n", "200 OK"},
           {"GET / HTTP/1.1\r\n" + big + ": x\r\n\r\n", "200 OK"},
           {"GET / HTTP/1.1\r\nX-A: " + bigger + "\r\n\r\n", "\r\n\r\n900000 "},
           {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-T: " + big +
                "\r\n\r\n",
            "\r\n\r\n0 hi"},
           {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-T: " +
                std::string(2 << 20, 't') + "\r\n\r\n",
            " 431 "},
           {"GET / HTTP/1.1\r\nX-A: " + std::string(2 << 20, 'c') + "\r\n\r\n", " 431 "},
           {"GET / HTTP/1.1\r\nX-A: a\x01\r\n\r\n", " 400 "},
       }) {
    int fd = RawConnect(path_);
    std::thread send([&] { Send(fd, c.req); });
    std::string answer = ReadAnswer(fd);
    ::shutdown(fd, SHUT_RDWR);
    send.join();
    ::close(fd);
    EXPECT_NE(answer.find(c.want), std::string::npos) << c.req.substr(0, 60) << "\n"
                                                      << answer.substr(0, 200);
  }
  auto after = Get("/v1/status");
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->status, 200);
}

// A header with no body behind it does not hold its connection for ever,
// and bodies share one budget: a body that does not fit answers 503.
TEST_F(ServerTest, BodiesAreTimedAndShareOneBudget) {
  ServeOptions o;
  o.bodyTimeout = 300ms;
  o.maxBodiesBytes = 1000;
  Start([](Request& r) { return Response{200, "", "got " + std::to_string(r.body.size())}; }, o);
  int held = RawConnect(path_);
  Send(held, "PUT / HTTP/1.1\r\nContent-Length: 800\r\n\r\nabc");
  std::this_thread::sleep_for(50ms);
  int over = RawConnect(path_);
  Send(over, "PUT / HTTP/1.1\r\nContent-Length: 800\r\n\r\n");
  EXPECT_NE(ReadAnswer(over).find(" 503 "), std::string::npos);
  ::close(over);
  // The first one never sends the rest: closed without an answer.
  EXPECT_EQ(ReadAnswer(held), "");
  ::close(held);
  // Its share came back.
  auto fits = Get("/", "PUT", std::string(800, 'x'));
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(fits->body, "got 800");
}

// At the cap a new connection takes the place of the one that has waited
// longest on its client; when all are busy it is closed at once. Kept-alive
// connections go after the idle limit.
TEST_F(ServerTest, ConnectionCapAndIdleLimit) {
  ServeOptions o;
  o.maxConns = 3;
  o.idleTimeout = 300ms;
  std::atomic<int> holding{0};
  Start(
      [&](Request& r) {
        if (r.path == "/hold") {
          ++holding;
          r.ctx.Done().WaitFor(20s);
          --holding;
        }
        return Response{200, "", "ok"};
      },
      o);
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string hold = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";

  // Three kept-alive connections, then a fourth: the oldest is closed.
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(RawConnect(path_));
    Send(idle.back(), get);
    ASSERT_NE(ReadAnswer(idle.back()).find("200 OK"), std::string::npos);
  }
  int fourth = RawConnect(path_);
  Send(fourth, get);
  EXPECT_NE(ReadAnswer(fourth).find("200 OK"), std::string::npos);
  EXPECT_EQ(ReadAnswer(idle[0]), "");  // evicted
  // The rest go after the idle limit.
  for (int fd : {idle[1], idle[2], fourth}) EXPECT_EQ(ReadAnswer(fd), "");
  for (int fd : idle) ::close(fd);
  ::close(fourth);

  // Three busy ones: a fourth is closed at once. (The closed ones first
  // leave the server's books.)
  std::this_thread::sleep_for(100ms);
  std::vector<int> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(RawConnect(path_));
    Send(busy.back(), hold);
  }
  while (holding.load() < 3) std::this_thread::sleep_for(5ms);
  int refused = RawConnect(path_);
  Send(refused, get);
  EXPECT_EQ(ReadAnswer(refused), "");
  ::close(refused);
  for (int fd : busy) ::close(fd);
  while (holding.load() > 0) std::this_thread::sleep_for(5ms);
  auto fine = Get("/");
  ASSERT_TRUE(fine) << fine.error().Text();
  EXPECT_EQ(fine->body, "ok");
}

// 1,100 connections, idle or stalled after their header, from another
// process while this one has 1,024 descriptors: a status request is still
// answered, and no connection has a thread of its own.
TEST_F(ServerTest, ManyConnectionsUnderADescriptorLimit) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Start([](Request&) { return Response{200, "", "ok"}; });
  // Accepting starts after every thread of the server is up, so one answer
  // says the count below is the whole of them.
  ASSERT_TRUE(Get("/"));
  size_t threads = Threads();

  int ready[2], finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path_.c_str());
  const char stalled[] = "PUT / HTTP/1.1\r\nContent-Length: 100\r\n\r\n";
  pid_t child = ::fork();
  if (child == 0) {
    // Only system calls here: the parent has threads.
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
    for (int i = 0; i < 1100; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
      if (i % 2) (void)!::send(fd, stalled, sizeof stalled - 1, MSG_NOSIGNAL);
    }
    (void)!::write(ready[1], "x", 1);
    char c;
    (void)!::read(finish[0], &c, 1);  // until the parent is done
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto st = Get("/v1/status");
  EXPECT_TRUE(st) << st.error().Text();
  if (st) {
    EXPECT_EQ(st->body, "ok");
  }
  EXPECT_LE(Threads(), threads);
  (void)!::write(finish[1], "x", 1);
  ::waitpid(child, nullptr, 0);
  for (int fd : {ready[0], ready[1], finish[0], finish[1]}) ::close(fd);
  cancel_();
  thread_.join();
  ::setrlimit(RLIMIT_NOFILE, &old);
}

// A connection needs no thread: under a pids limit that allows no further
// thread, 200 connections are taken and a status request is answered.
TEST_F(ServerTest, ConnectionsNeedNoThreadUnderAPidsLimit) {
  const fs::path root = "/sys/fs/cgroup/pids";
  const fs::path group = root / ("stavel-test-" + std::to_string(::getpid()));
  std::error_code ec;
  if (::geteuid() != 0 || !fs::exists(root / "cgroup.procs") || !fs::create_directory(group, ec))
    GTEST_SKIP() << "needs root and the cgroup v1 pids controller";
  Start([](Request&) { return Response{200, "", "ok"}; });
  // Accepting starts after every thread of the server is up, so one answer
  // says the count below is the whole of them.
  ASSERT_TRUE(Get("/"));
  size_t threads = Threads();
  auto put = [](const fs::path& f, const std::string& v) { std::ofstream(f) << v << "\n"; };
  put(group / "pids.max", std::to_string(threads));
  put(group / "cgroup.procs", std::to_string(::getpid()));
  bool spawned = true;
  try {
    std::thread([] {}).join();
  } catch (const std::system_error&) {
    spawned = false;
  }
  if (spawned) {
    put(root / "cgroup.procs", std::to_string(::getpid()));
    fs::remove(group, ec);
    GTEST_SKIP() << "the pids limit is not in force here";
  }
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    fds.push_back(RawConnect(path_));
    if (i % 2) Send(fds.back(), "PUT / HTTP/1.1\r\nContent-Length: 10\r\n\r\n");
  }
  int fd = RawConnect(path_);
  Send(fd, "GET /v1/status HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer = ReadAnswer(fd);
  size_t after = Threads();
  put(root / "cgroup.procs", std::to_string(::getpid()));
  fs::remove(group, ec);
  EXPECT_NE(answer.find("\r\n\r\nok"), std::string::npos) << answer;
  EXPECT_LE(after, threads);
  ::close(fd);
  for (int c : fds) ::close(c);
}

// Serve returns only when the last handler has returned, even one that
// runs past the grace.
TEST_F(ServerTest, ServeWaitsForEveryHandler) {
  ServeOptions o;
  o.shutdownGrace = 50ms;
  std::atomic<bool> started{false}, finished{false};
  Start(
      [&](Request&) {
        started = true;
        std::this_thread::sleep_for(400ms);
        finished = true;
        return Response{200, "", ""};
      },
      o);
  int fd = RawConnect(path_);
  Send(fd, "GET / HTTP/1.1\r\n\r\n");
  while (!started) std::this_thread::sleep_for(5ms);
  cancel_();
  thread_.join();
  EXPECT_TRUE(finished);
  ::close(fd);
}

// An answer that closes its connection (Connection: close, HTTP/1.0) ends
// it for the client at once, also when something the handler started holds
// a copy of the connection's descriptor, as a child started meanwhile would.
TEST_F(ServerTest, AnAnswerThatClosesEndsTheConnectionWhateverHoldsIt) {
  std::mutex mu;
  std::vector<int> held;
  Start([&](Request&) {
    std::lock_guard l(mu);
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      int fd = std::atoi(e.path().filename().c_str());
      struct stat st {};
      if (fd > 2 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) held.push_back(::dup(fd));
    }
    return Response{204, "", ""};
  });
  struct exchange {
    const char* what;
    const char* request;
    const char* head;  // how the answer begins
  };
  for (const exchange& x : {
           exchange{"Connection: close",
                    "POST /v1/connect HTTP/1.1\r\nHost: s\r\nConnection: close\r\n\r\n",
                    "HTTP/1.1 204 "},
           exchange{"HTTP/1.0", "POST /v1/connect HTTP/1.0\r\nHost: s\r\n\r\n", "HTTP/1.0 204 "},
       }) {
    SCOPED_TRACE(x.what);
    int fd = RawConnect(path_);
    ASSERT_GE(fd, 0);
    // A bound on the wait, so that a connection left open fails the test
    // instead of hanging it.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::send(fd, x.request, std::strlen(x.request), MSG_NOSIGNAL);
    std::string got;
    ssize_t n;
    char buf[4096];
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << "the connection stayed open: " << std::strerror(errno);
    EXPECT_TRUE(got.starts_with(x.head)) << got;
    ::close(fd);
  }
  std::lock_guard l(mu);
  EXPECT_FALSE(held.empty());
  for (int fd : held) ::close(fd);
}

// A refused account's connection closes without an answer and its uid is
// logged; the request context carries the connection's peer.
TEST_F(ServerTest, AccessIsCheckedAtAccept) {
  std::mutex mu;
  std::string logged;
  base::Logger log;
  log.SetWriter([&](std::string_view line) {
    std::lock_guard l(mu);
    logged += line;
  });
  std::atomic<bool> allow{false};
  ServeOptions o;
  o.log = &log;
  o.admit = [&](const Peer& p) { return allow.load() && p.uid == ::getuid(); };
  Start(
      [](Request& r) {
        const auto* p = std::any_cast<Peer>(r.ctx.Value(connKey));
        return Response{200, "", p && p->uid ? std::to_string(*p->uid) : "none"};
      },
      o);
  int fd = RawConnect(path_);
  EXPECT_EQ(RawExchange(fd, "GET / HTTP/1.1\r\n\r\n"), "");
  ::close(fd);
  {
    std::lock_guard l(mu);
    EXPECT_NE(logged.find("connection refused"), std::string::npos) << logged;
    EXPECT_NE(logged.find("uid=" + std::to_string(::getuid())), std::string::npos) << logged;
  }
  allow = true;
  auto ok = Get("/");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body, std::to_string(::getuid()));
}

}  // namespace
}  // namespace stavel::httpserver
