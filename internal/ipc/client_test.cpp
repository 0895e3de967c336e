/*
 * Runs the real Client against Unix sockets and checks the errors, decoded values and Russian
 * texts it yields. FakeService listens on a socket file of its own and points ORVANE_STAVEL_PIPE
 * at it, so a test creates the service first and the client after it. That variable is shared by
 * the whole process, which allows one service at a time. The client must also be destroyed before
 * the service, because the service's destructor waits for the client's connections to end. The
 * last test needs no socket and checks the display helpers.
 */
#include "internal/ipc/client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "internal/base/file.h"

namespace stavel::ipc {
namespace {

using namespace std::chrono_literals;

// A stand-in service on a Unix socket: answers "METHOD target" from a table
// and keeps connections alive. An answer of "" holds the request until the
// client goes away.
class FakeService {
 public:
  FakeService() {
    path_ = (std::filesystem::temp_directory_path() /
             ("stavel-ipc-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".sock"))
                .string();
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::setenv("ORVANE_STAVEL_PIPE", path_.c_str(), 1);
    accept_ = std::thread([this] { Accept(); });
  }
  // shutdown wakes the blocked accept. The accept thread is joined first, after which conns_ can
  // no longer grow and is read without a lock. Each Serve thread then ends when its client closes
  // the connection, so a Client still alive in the same thread, holding an idle connection, would
  // block this join.
  ~FakeService() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    for (auto& t : conns_) t.join();
    ::unlink(path_.c_str());
    ::unsetenv("ORVANE_STAVEL_PIPE");
  }
  // Serve reads this table without taking mu, so a test fills it before sending its first request.
  std::map<std::string, std::string> answers;
  std::atomic<int> connections{0};
  std::vector<std::string> requests;
  std::mutex mu;

 private:
  void Accept() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections;
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::string buf;
    char tmp[4096];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return (void)::close(c);
        buf.append(tmp, static_cast<size_t>(n));
      }
      std::string head = buf.substr(0, end);
      size_t len = 0;
      // The 16 skips "Content-Length: " itself. Without that header len stays 0 and the request
      // ends at the blank line. The settings request in the tests has the body {"selected":""}, so
      // len is 15 and the request takes end + 4 + 15 bytes.
      if (auto p = head.find("Content-Length: "); p != std::string::npos) len = std::stoul(head.substr(p + 16));
      while (buf.size() < end + 4 + len) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return (void)::close(c);
        buf.append(tmp, static_cast<size_t>(n));
      }
      std::string req = buf.substr(0, end + 4 + len);
      // Bytes after this request stay in buf and begin the next one on the same connection.
      buf.erase(0, end + 4 + len);
      std::string line = head.substr(0, head.find(" HTTP/1.1"));
      {
        std::lock_guard l(mu);
        requests.push_back(req);
      }
      // count comes before operator[], which would otherwise insert an empty answer for an unknown
      // target and turn a 404 into a held request.
      std::string ans = answers.count(line) ? answers[line] : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      if (ans.empty()) {  // long poll: wait for the client to leave
        // Wakes when the client closes its end; the 10000 ms limit keeps a forgotten client from
        // holding the thread for good.
        pollfd p{c, POLLIN | POLLRDHUP, 0};
        ::poll(&p, 1, 10000);
        return (void)::close(c);
      }
      ::send(c, ans.data(), ans.size(), MSG_NOSIGNAL);
    }
  }
  // Together with the process id this gives each service in a run its own socket path.
  static inline std::atomic<int> counter_{0};
  std::string path_;
  int fd_;
  std::thread accept_;
  std::vector<std::thread> conns_;
};

// The length counts bytes, not characters, as HTTP requires; this matters for the Cyrillic
// messages. An empty body still states a length of 0, so the client need not wait for the
// connection to close.
std::string Http(int status, std::string body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST(Client, NoServiceIsNotRunning) {
  ::setenv("ORVANE_STAVEL_PIPE", "/nonexistent/stavel.sock", 1);
  Client c;
  Status s;
  base::Error e = c.Status(base::Context(), &s);
  ::unsetenv("ORVANE_STAVEL_PIPE");
  ASSERT_TRUE(e);
  EXPECT_TRUE(base::Is(e, ErrNotRunning));
  // rfind with position 0 tests for a prefix. The cause follows in parentheses, which is why the
  // last character is checked too.
  EXPECT_EQ(e.Text().rfind("служба Orvane Stavel не запущена (", 0), 0u) << e.Text();
  EXPECT_EQ(e.Text().back(), ')');
}

TEST(Client, AnswersAndProblems) {
  FakeService svc;
  svc.answers["POST /v1/connect"] = "HTTP/1.1 204 No Content\r\n\r\n";
  svc.answers["POST /v1/refresh"] = Http(502, R"({"code":"offline","message":"Нет связи"})");
  svc.answers["POST /v1/disconnect"] = Http(500, "");
  svc.answers["POST /v1/update/check"] = Http(401, R"({"code":"signed_out"})");
  svc.answers["GET /v1/status"] = Http(200, "");
  svc.answers["POST /v1/login"] = Http(200, R"({"url":"https://id.example/auth?x=1"})");
  svc.answers["POST /v1/logout?forget=false"] = "HTTP/1.1 204 No Content\r\n\r\n";
  svc.answers["PUT /v1/settings"] = "HTTP/1.1 204 No Content\r\n\r\n";
  Client c;
  base::Context ctx;
  EXPECT_FALSE(c.Connect(ctx));

  // Braced initialisers are evaluated in order, so these four requests run one after another. The
  // 401 body has a code but no message, so the client replaces both; install is not in the table
  // and gets the 404.
  struct Case {
    base::Error err;
    std::string code, message;
  } cases[] = {
      {c.Refresh(ctx), "offline", "Нет связи"},
      {c.Disconnect(ctx), "http_500", "staveld: HTTP 500"},
      {c.CheckUpdate(ctx), "http_401", "staveld: HTTP 401"},
      {c.InstallUpdate(ctx), "http_404", "staveld: HTTP 404"},
  };
  for (const auto& k : cases) {
    const Problem* p = base::As<Problem>(k.err);
    ASSERT_NE(p, nullptr) << k.code;
    EXPECT_EQ(p->Code, k.code);
    EXPECT_EQ(p->Message, k.message);
    EXPECT_EQ(k.err.Text(), k.message);
  }
  Status s;
  // An empty body fails in the decoder, after the client has already returned the stream to its
  // pool, so the connection count below stays at 1.
  base::Error empty = c.Status(ctx, &s);
  EXPECT_EQ(empty.Text(), "EOF");
  EXPECT_EQ(*c.Login(ctx), "https://id.example/auth?x=1");
  EXPECT_FALSE(c.Logout(ctx, false));
  Settings set;
  set.Selected = "";
  EXPECT_FALSE(c.Update(ctx, set));
  // Every request above went over one kept-alive connection.
  EXPECT_EQ(svc.connections.load(), 1);
  // Serve records a request before answering it, so back() is the settings update and front() the
  // bodiless connect.
  std::lock_guard l(svc.mu);
  EXPECT_NE(svc.requests.back().find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(svc.requests.back().find("\r\n\r\n{\"selected\":\"\"}"), std::string::npos);
  EXPECT_EQ(svc.requests.front().find("Content-Type"), std::string::npos);
}

TEST(Client, CancelledLongPollReturnsTheContextsError) {
  FakeService svc;
  // UINT64_MAX written out in decimal: the target matches only if the client formats the number as
  // unsigned 64-bit.
  svc.answers["GET /v1/status?after=18446744073709551615"] = "";
  Client c;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  Status s;
  base::Error e = c.Wait(ctx, UINT64_MAX, &s);
  t.join();
  EXPECT_TRUE(base::Is(e, base::ErrCanceled)) << e.Text();
  // Cancelling closes the stream, yet the caller must see the context's error and not a stopped
  // service.
  EXPECT_FALSE(base::Is(e, ErrNotRunning));
}

// The thread accepts a single connection, reads once and closes it. The client's stream is freshly
// dialled, so the end of file is not taken for a stale idle connection and is not retried; a
// second dial would wait in the backlog with nobody to answer it.
TEST(Client, ServiceThatHangsUpWithoutAnswerIsAnError) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("stavel-ipc-hangup-" + std::to_string(::getpid()) + ".sock"))
                         .string();
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 4);
  std::thread t([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);
    ::close(c);
  });
  ::setenv("ORVANE_STAVEL_PIPE", path.c_str(), 1);
  Client c;
  Status s;
  base::Error e = c.Status(base::Context(), &s);
  ::unsetenv("ORVANE_STAVEL_PIPE");
  t.join();
  ::close(fd);
  ::unlink(path.c_str());
  EXPECT_TRUE(base::Is(e, ErrNotRunning)) << e.Text();
}

// What reaches a person: the clients' Russian words first, a library's
// text only after them in parentheses.
TEST(UserText, RussianWordsBeforeTheTechnicalDetail) {
  // This string shares its name with the namespace, but base::Error below still works: lookup of a
  // name before :: ignores variables.
  const std::string base =
      (std::filesystem::temp_directory_path() / ("stavel-ipc-words-" + std::to_string(::getpid())))
          .string();
  // A socket file nobody listens on any more: the connect is refused.
  const std::string dead = base + "-dead.sock";
  ::unlink(dead.c_str());
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, dead.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  struct Case {
    std::string name, want;  // want: the start of the text
    std::function<base::Error()> make;
  } cases[] = {
      {"no socket", "служба Orvane Stavel не запущена (нет сокета службы: dial unix /nonexistent/",
       [] {
         ::setenv("ORVANE_STAVEL_PIPE", "/nonexistent/stavel.sock", 1);
         Status s;
         return Client().Status(base::Context(), &s);
       }},
      {"refused", "служба Orvane Stavel не запущена (соединение отклонено: dial unix " + dead,
       [&] {
         ::setenv("ORVANE_STAVEL_PIPE", dead.c_str(), 1);
         Status s;
         return Client().Status(base::Context(), &s);
       }},
      {"timed out", "время ожидания истекло",
       [] {
         FakeService svc;
         svc.answers["GET /v1/status?after=1"] = "";
         auto [ctx, cancel] = base::WithTimeout(base::Context(), 50ms);
         Status s;
         // The temporary Client dies at the end of this statement, before svc, so the service's
         // destructor can join its threads.
         return Client().Wait(ctx, 1, &s);
       }},
      {"cancelled", "операция отменена",
       [] {
         auto [ctx, cancel] = base::WithCancel(base::Context());
         cancel();
         // The context has ended before the call, so do_ returns at its first check without
         // dialling, and no service is needed.
         return Client().Connect(ctx);
       }},
      {"undecodable", "непонятный ответ службы (",
       [] {
         FakeService svc;
         svc.answers["GET /v1/status"] = Http(200, "");
         Status s;
         return Client().Status(base::Context(), &s);
       }},
      {"problem", "Нет связи с сервером Orvane",
       [] { return ProblemError("offline", "Нет связи с сервером Orvane"); }},
      {"english problem", "ошибка в службе (open /var/lib/x: permission denied)",
       [] { return ProblemError("error", "open /var/lib/x: permission denied"); }},
      {"bare status", "служба ответила ошибкой HTTP 500",
       [] {
         FakeService svc;
         svc.answers["POST /v1/connect"] = Http(500, "");
         return Client().Connect(base::Context());
       }},
      {"system call", "нет доступа (remove /etc/x: Permission denied)",
       [] { return base::PathError("remove", "/etc/x", EACCES); }},
      {"missing file", "файл не найден (open /x: No such file or directory)",
       [] { return base::PathError("open", "/x", ENOENT); }},
  };
  // Each case may set the socket variable, so it is cleared after every make and does not leak
  // into the next. By then a case's service is gone too; the error must carry all that UserText
  // needs.
  for (const Case& c : cases) {
    base::Error e = c.make();
    ::unsetenv("ORVANE_STAVEL_PIPE");
    const std::string got = UserText(e);
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.name << ": " << got;
  }
  ::unlink(dead.c_str());
  EXPECT_EQ(UserText({}), "");
  EXPECT_TRUE(base::Is(base::PathError("open", "/x", ENOENT), base::ErrNotExist));
}

TEST(Client, StatusDecodes) {
  FakeService svc;
  svc.answers["GET /v1/status"] =
      Http(200, R"({"version":4,"state":"connected","servers":[{"name":"A","alive":true}]})");
  Client c;
  Status s;
  ASSERT_FALSE(c.Status(base::Context(), &s));
  EXPECT_EQ(s.Version, 4u);
  EXPECT_EQ(s.State, "connected");
  // Stops the test on a wrong size, before Servers[0] is read.
  ASSERT_EQ(s.Servers.size(), 1u);
  EXPECT_EQ(s.Servers[0].Alive, true);
}

// A flag is two regional indicators: U+1F1E9 and U+1F1EA stand for D and E. Country wants the flag
// at the very start, so a blank before the Finnish one gives "", while Display skips both. A lone
// indicator is dropped from the name but yields no country, and the invalid byte 0xff stops the
// skipping, leaving the text unchanged.
TEST(Display, NamesAndCountries) {
  struct Case {
    std::string name, display, country;
  } cases[] = {
      {"🇩🇪 Frankfurt", "Frankfurt", "DE"},
      {"  Berlin  ", "Berlin", ""},
      {"🇳🇱🌍\xef\xb8\x8f  ", "", "NL"},
      {" 🇫🇮 Helsinki", "Helsinki", ""},
      {"🇷🇺Москва", "Москва", "RU"},
      {"\xff 🇩🇪", "\xff 🇩🇪", ""},
      {"🇩", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Display(c.name), c.display) << c.name;
    EXPECT_EQ(Country(c.name), c.country) << c.name;
  }
  EXPECT_EQ(KindLabel("domain"), "Домены");
  // Labels match by exact case; an unknown kind comes back as it was given.
  EXPECT_EQ(KindLabel("Domain"), "Domain");
  EXPECT_EQ(ActionLabel("proxy"), "через Orvane");
  EXPECT_EQ(ActionLabel(Routing{}.Otherwise()), "через Orvane");
  EXPECT_EQ(ActionLabel("other"), "other");
}

}  // namespace
}  // namespace stavel::ipc
