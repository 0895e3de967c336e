/*
 * Runs the HTTP client against a small loopback server, with no outside network needed. A test
 * hands TinyServer a function from request text to raw answer, sends a request through Do, then
 * checks the response or the error chain, and in one case the request the server recorded. Answers
 * that are empty, cut short or held back produce the transport failures. The last test covers the
 * URL escaping helpers and needs no server.
 */
#include "internal/base/http.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace stavel::base::http {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
using Socket = SOCKET;
using socklen_t = int;
constexpr int kNoSignal = 0;
constexpr int kShutBoth = SD_BOTH;
void CloseSocket(Socket s) { ::closesocket(s); }
bool Bad(Socket s) { return s == INVALID_SOCKET; }
// The global object below starts Winsock before main, and so before the first test opens a socket.
struct WinsockUp {
  WinsockUp() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
} winsock_up;
#else
using Socket = int;
// Without this flag, sending to a client that has already hung up would raise SIGPIPE and end the
// whole test run.
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kShutBoth = SHUT_RDWR;
void CloseSocket(Socket s) { ::close(s); }
bool Bad(Socket s) { return s < 0; }
#endif

// A loopback server that answers each connection with handler(request text).
class TinyServer {
 public:
  // The port is left at zero, so the system picks a free one and getsockname reads it back for
  // URL. The thread starts last, when the socket already listens.
  explicit TinyServer(std::function<std::string(const std::string&)> h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { Loop(); });
  }
  // On Linux it is the shutdown that wakes an accept in progress; the failed accept ends Loop. The
  // join also waits for a handler still running, so a handler must return by itself.
  ~TinyServer() {
    stop_ = true;
    ::shutdown(fd_, kShutBoth);
    CloseSocket(fd_);
    thread_.join();
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Holds the latest request, written before its answer is sent, so a test reads it after Do has
  // returned.
  std::string last;

 private:
  // Serves one connection at a time and one request on each: headers up to the blank line, then as
  // much body as Content-Length announces. While a handler runs, further connections wait in the
  // listen queue.
  void Loop() {
    while (!stop_) {
      Socket c = ::accept(fd_, nullptr, nullptr);
      if (Bad(c)) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        int n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      auto cl = req.find("Content-Length: ");
      if (cl != std::string::npos) {
        // 16 is the length of "Content-Length: "; stoul stops at the line's end.
        size_t want = std::stoul(req.substr(cl + 16));
        // Part of the body may have come with the headers: with the blank line at 120 and 134
        // bytes read, 134 - 120 - 4 = 10 are already here.
        size_t have = req.size() - req.find("\r\n\r\n") - 4;
        while (have < want) {
          int n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
          have += static_cast<size_t>(n);
        }
      }
      last = req;
      std::string resp = handler_(req);
      // An empty answer closes the connection without a byte, which the client sees as a failed
      // request.
      if (!resp.empty()) ::send(c, resp.data(), static_cast<int>(resp.size()), kNoSignal);
      CloseSocket(c);
    }
  }
  std::function<std::string(const std::string&)> handler_;
  Socket fd_;
  int port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Each header line in extra must bring its own "\r\n", as the blank line before the body follows
// directly.
std::string Answer(int status, std::string body, std::string extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extra + "\r\n" + body;
}

TEST(Http, PostWithHeadersAndBody) {
  TinyServer s([](const std::string&) { return Answer(201, "{\"ok\":true}", "X-Id: 7\r\n"); });
  Request r;
  r.method = "POST";
  r.url = s.URL("/api/devices");
  r.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}};
  r.body = "{\"name\":\"pc\"}";
  auto resp = Do(Context(), r);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "{\"ok\":true}");
  EXPECT_EQ(resp->Header("x-id"), "7");
  EXPECT_NE(s.last.find("POST /api/devices HTTP/1.1"), std::string::npos);
  EXPECT_NE(s.last.find("Authorization: Bearer t"), std::string::npos);
  // The body must follow the blank line directly and unchanged.
  EXPECT_NE(s.last.find("\r\n\r\n{\"name\":\"pc\"}"), std::string::npos);
}

TEST(Http, BodyLimitCutsWithoutError) {
  TinyServer s([](const std::string&) { return Answer(200, std::string(100000, 'x')); });
  Request r;
  r.url = s.URL("/big");
  // The server offers 100000 bytes; the first 1000 and the status must survive the early stop.
  r.maxBody = 1000;
  auto resp = Do(Context(), r);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body.size(), 1000u);
  EXPECT_TRUE(resp->truncated);
  EXPECT_EQ(resp->status, 200);
}

TEST(Http, RedirectsOnlyWhenAsked) {
  // Captured by reference and filled in later, because the server's port is known only once it
  // runs.
  std::string target;
  TinyServer s([&](const std::string& req) {
    if (req.starts_with("HEAD /latest")) return Answer(302, "", "Location: " + target + "\r\n");
    if (req.starts_with("GET /latest")) return Answer(302, "", "Location: " + target + "\r\n");
    if (req.starts_with("GET /list/all?page=2 ")) return Answer(200, "page 2");
    // The space after the path keeps this from matching the request with "?page=2", which has to
    // get the final page.
    if (req.starts_with("GET /list/all ")) return Answer(302, "", "Location: ?page=2\r\n");
    return Answer(200, "final");
  });
  target = s.URL("/v2");
  Request r;
  r.method = "HEAD";
  r.url = s.URL("/latest");
  auto head = Do(Context(), r);
  ASSERT_TRUE(head);
  // Without followRedirects the 302 itself is the answer, with its Location readable.
  EXPECT_EQ(head->status, 302);
  EXPECT_EQ(head->Header("Location"), target);
  r.method = "GET";
  r.followRedirects = true;
  auto got = Do(Context(), r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "final");
  // A Location of only a query keeps the path it came from.
  r.url = s.URL("/list/all");
  got = Do(Context(), r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "page 2");
}

TEST(Http, TransportFailuresAreRecognisable) {
  int port;
  {
    TinyServer gone([](const std::string&) { return std::string(); });
    port = std::stoi(gone.URL("").substr(17));
  }
  Request r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto res = Do(Context(), r);
  ASSERT_FALSE(res);
  const RequestError* re = As<RequestError>(res.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->method, "Get");
  // rfind with position 0 can match only at the start, so this is a prefix test; the cause after
  // it differs by platform.
  EXPECT_EQ(res.error().Text().rfind("Get \"" + r.url + "\": ", 0), 0u) << res.error().Text();
}

TEST(Http, BodyCutShortByTheServerIsATransportFailure) {
  TinyServer s([](const std::string&) {
    // Promises 500 bytes and sends 11 before closing, which must not pass for a short but complete
    // answer.
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"partial\":");
  });
  Request r;
  r.url = s.URL("/cut");
  auto res = Do(Context(), r);
  ASSERT_FALSE(res);
  EXPECT_NE(As<RequestError>(res.error()), nullptr) << res.error().Text();
}

TEST(Http, CancellationAndTimeoutEndAStalledRequest) {
  std::atomic<bool> release{false};
  // Holds the answer back until release is set, so only the cancellation or the time-out can end
  // the requests below.
  TinyServer s([&](const std::string&) {
    while (!release) std::this_thread::sleep_for(5ms);
    return std::string();
  });
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  Request r;
  r.url = s.URL("/slow");
  auto start = std::chrono::steady_clock::now();
  auto res = Do(ctx, r);
  t.join();
  ASSERT_FALSE(res);
  // The context's error and the request record must both be found in the one chain.
  EXPECT_TRUE(Is(res.error(), ErrCanceled));
  EXPECT_NE(As<RequestError>(res.error()), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The server is still busy with the first request, so this one is connected but not accepted;
  // the limit has to cover that wait too.
  r.timeout = 100ms;
  auto timed = Do(Context(), r);
  ASSERT_FALSE(timed);
  ASSERT_NE(As<RequestError>(timed.error()), nullptr);
  EXPECT_TRUE(As<RequestError>(timed.error())->timeout);
  // Lets the handler return, without which the server's destructor would wait for its thread
  // forever.
  release = true;
}

TEST(Http, Escapes) {
  // In a query a space becomes "+", in a path "%20"; "é" is escaped as its two UTF-8 bytes, C3 and
  // A9.
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  std::string out;
  ASSERT_TRUE(QueryUnescape("a+b%26c%3d", &out));
  EXPECT_EQ(out, "a b&c=");
  // Neither digits that are not hexadecimal nor an escape cut off at the end is passed through as
  // plain text.
  EXPECT_FALSE(QueryUnescape("%zz", &out));
  EXPECT_FALSE(QueryUnescape("abc%2", &out));
}

}  // namespace
}  // namespace stavel::base::http
