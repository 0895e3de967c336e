/*
 * Runs whole command lines against an HTTP service living in the test process and compares
 * standard output, standard error, the exit status and the requests that change something. A test
 * builds a FakeService, whose constructor points ORVANE_STAVEL_PIPE at its socket, and a Term,
 * which fills an Env with string streams and recording callbacks. Term::Run then calls cli::Run
 * and joins the paste task, so the captured text is complete when the test reads it. The
 * environment variable belongs to the whole process, so a service has to be alive during the run
 * and two services cannot be used side by side. RoutingService and SignInService add state that
 * changes with the requests; the last test leaves Term out and uses a plain Env on a real pipe.
 */
#include "cmd/stavel/cli.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "internal/base/strings.h"

namespace stavel::cli {
namespace {

using namespace std::chrono_literals;

// One parsed request. target keeps its query, so line() tells "POST /v1/logout?forget=true" from
// the same path with forget=false.
struct Req {
  std::string method, target, body;
  std::string line() const { return method + " " + target; }
};
// What a handler wants done with a request. The default is 204 with an empty body, which serves
// for every accepted change. The field order matters to the brace forms used below: Ans{0, "",
// true} holds the request and Ans{0, "", false, true} drops it; in both the status is unused
// because Serve returns before it writes an answer.
struct Ans {
  int status = 204;
  std::string body;
  bool hold = false;  // keep the request open until the client goes away
  bool drop = false;  // close the connection without an answer
};
Ans Json(int status, std::string body) { return {status, std::move(body)}; }
// An error answer in the service's own encoding. The message is the part the commands show: a 502
// with "Нет связи с сервером" ends up as "stavel: Нет связи с сервером" on standard error.
Ans Problem(int status, std::string code, std::string message) {
  return {status, ipc::Encode(ipc::Problem{std::move(code), std::move(message)})};
}

// A stand-in service on a Unix socket under ORVANE_STAVEL_PIPE: every request
// goes to the test's handler, one task per connection, connections kept alive.
class FakeService {
 public:
  // The socket is bound and listening before the variable is set and before the accept thread
  // starts, so a client that connects as soon as the constructor returns is queued by the kernel
  // and not refused.
  explicit FakeService(std::function<Ans(const Req&)> h) : handler_(std::move(h)) {
    static std::atomic<int> n{0};
    // The process id keeps test processes running at the same time apart, and the counter keeps
    // the services of one process apart. A leftover file of that name is removed first, because
    // bind fails on an existing path.
    path_ = (std::filesystem::temp_directory_path() /
             ("stavel-cli-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".sock"))
                .string();
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    // A constructor cannot use the ASSERT macros, which return from the function, so the failure
    // is recorded and construction goes on.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "listen " << path_ << ": " << std::strerror(errno);
    }
    ::setenv("ORVANE_STAVEL_PIPE", path_.c_str(), 1);
    accept_ = std::thread([this] { Accept(); });
  }
  // The order of the teardown matters. Shutting the listening socket down wakes the blocked
  // accept4, the accept thread is joined, and only then are the connections ended and joined.
  ~FakeService() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // After this join conns_ can no longer grow, so the loop over it below needs no lock and
    // misses no thread.
    accept_.join();
    {
      // Clients may still hold kept-alive connections.
      std::lock_guard l(mu_);
      // The shutdown makes a recv waiting for the next request return 0, which ends Serve. Without
      // it the join would wait for as long as a client keeps its idle connection.
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    // mu_ is already released here: each connection thread takes it on its way out to remove its
    // descriptor, so joining under the lock would deadlock.
    for (auto& t : conns_) t.join();
    ::unlink(path_.c_str());
    ::unsetenv("ORVANE_STAVEL_PIPE");
  }
  // Returns a copy made under the lock, since connection threads may still be appending while the
  // test looks.
  std::vector<Req> Requests() {
    std::lock_guard l(mu_);
    return reqs_;
  }
  // The requests other than GET, as "METHOD target body".
  std::vector<std::string> Changes() {
    std::vector<std::string> out;
    for (const auto& r : Requests()) {
      if (r.method != "GET") out.push_back(r.line() + (r.body.empty() ? "" : " " + r.body));
    }
    return out;
  }

 private:
  // Runs until accept4 fails, which the destructor brings about. Only this thread touches conns_
  // while it runs.
  void Accept() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      {
        std::lock_guard l(mu_);
        // Registered before its thread exists, so the destructor finds every accepted connection
        // even if Serve has not started yet.
        open_.insert(c);
      }
      conns_.emplace_back([this, c] {
        Serve(c);
        std::lock_guard l(mu_);
        // Erasing and closing happen under one lock. The destructor therefore never shuts down a
        // descriptor number that was closed here and perhaps given out again by the kernel.
        open_.erase(c);
        ::close(c);
      });
    }
  }
  // Just enough HTTP/1.1 for the client: read a head up to the blank line, read the body by its
  // length, answer, and loop for the next request on the same connection. Bytes beyond the current
  // request stay in buf and begin the next one.
  void Serve(int c) {
    std::string buf;
    char tmp[4096];
    // Reads until buf holds at least want bytes. False means the peer closed or the read failed,
    // and the connection is then given up.
    auto fill = [&](size_t want) {
      while (buf.size() < want) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
      }
      return true;
    };
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        // Asking for one byte more than is there means "whatever arrives next". A client that
        // closes between two requests ends the loop here, which is the normal end of a connection.
        if (!fill(buf.size() + 1)) return;
      }
      std::string head = buf.substr(0, end);
      size_t len = 0;
      if (auto p = head.find("Content-Length: "); p != std::string::npos) {
        // 16 is the length of "Content-Length: ", and stoul stops at the line break after the
        // digits. A request without the header, such as a GET, keeps the length 0.
        len = std::stoul(head.substr(p + 16));
      }
      // The 4 counts the blank line's "\r\n\r\n", which find left at position end.
      if (!fill(end + 4 + len)) return;
      Req r;
      std::string line = head.substr(0, head.find("\r\n"));
      r.method = line.substr(0, line.find(' '));
      // The target lies between the first and the last blank. In "GET /v1/status HTTP/1.1" the
      // method has 3 characters and the last blank is at 14, so 14 - 3 - 1 = 10 characters are
      // taken from position 4: "/v1/status".
      r.target = line.substr(r.method.size() + 1, line.rfind(' ') - r.method.size() - 1);
      r.body = buf.substr(end + 4, len);
      buf.erase(0, end + 4 + len);
      {
        std::lock_guard l(mu_);
        // Recorded before the handler runs, so a request that is then held or dropped still counts
        // for the test.
        reqs_.push_back(r);
      }
      // Called without mu_, so a handler may wait for a long time while other connections go on.
      // Handlers can run at the same time on several threads and must guard their own state.
      Ans a = handler_(r);
      if (a.drop) return;
      if (a.hold) {
        // POLLRDHUP reports the client closing its side, which is how a cancelled request shows up
        // here. The ten seconds bound the wait if the client never does.
        pollfd p{c, POLLIN | POLLRDHUP, 0};
        ::poll(&p, 1, 10000);
        return;
      }
      std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n";
      // A 204 has no body and HTTP forbids a Content-Length on it. Other answers need the length,
      // because the connection stays open and its end cannot mark the end of the body.
      if (a.status != 204) out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
      out += "\r\n" + a.body;
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    }
  }

  std::function<Ans(const Req&)> handler_;
  // Guards reqs_ and open_, which the test, the accept thread and the connection threads share.
  std::mutex mu_;
  std::vector<Req> reqs_;
  std::set<int> open_;
  std::string path_;
  int fd_ = -1;
  std::thread accept_;
  std::vector<std::thread> conns_;
};

// A fixed "now" for the connected time.
const base::Time kNow = base::Time::FromUnix(1'790'000'000);

// The command layer with captured output and the paste task kept to be
// joined; env.c is made after the fake service set the pipe path (the client
// reads it per request anyway).
struct Term {
  // Declared first and so destroyed last. The constructor replaces the streams and the open, now,
  // sleep and spawn callbacks; ctx and tui keep their defaults unless a test sets them.
  Env env;
  std::ostringstream out, err;
  std::istringstream in;
  std::vector<std::string> opened;
  std::vector<std::chrono::milliseconds> slept;
  // Declared after the streams and env, so on destruction these threads are joined before anything
  // they read or write goes away.
  std::vector<std::jthread> tasks;
  base::Error open_err;

  // input is what the user would paste, line by line. With the default empty text the paste task
  // meets the end of input at once.
  explicit Term(std::string input = "") : in(std::move(input)) {
    env.out = &out;
    env.err = &err;
    env.in = &in;
    // Records the address instead of starting a browser. A test sets open_err to play a machine
    // where none can be opened.
    env.open = [this](const std::string& a) {
      opened.push_back(a);
      return open_err;
    };
    env.now = [] { return kNow; };
    // Returns at once, so a minute of polling takes no time and the test checks the requested
    // lengths in slept. Passing on ctx's error keeps cancellation visible to the command, as with
    // a real sleep.
    env.sleep = [this](const base::Context& ctx, std::chrono::milliseconds d) {
      slept.push_back(d);
      return ctx.Err();
    };
    env.spawn = [this](std::function<void()> f) { tasks.emplace_back(std::move(f)); };
  }
  int Run(std::vector<std::string> args) {
    // The qualification is needed because this member's own name hides the free function.
    int code = cli::Run(env, args);
    tasks.clear();  // joins the paste task, whose input is finite here
    return code;
  }
};

// The smallest signed-in status: no access record, device, servers or chosen server. Tests add
// only the fields whose output they check.
ipc::Status SignedIn() {
  ipc::Status s;
  s.Version = 7;
  s.DaemonVersion = "v0.4.3";
  s.CoreVersion = "26.3.27";
  s.SignedIn = true;
  s.Email = "anna@example.org";
  s.State = "disconnected";
  return s;
}

Ans Of(const ipc::Status& s) { return Json(200, ipc::Encode(s)); }

// Every status request answers s; every change answers 204.
std::function<Ans(const Req&)> Serving(const ipc::Status& s) {
  // Captures the status by value. A test that changes its status afterwards has to build a new
  // service for the change to be served.
  return [s](const Req& r) {
    if (r.method == "GET") return Of(s);
    return Ans{};
  };
}

TEST(CliUsage, TwentySixLinesWithOneDescriptionColumn) {
  std::vector<std::string> lines = base::Split(kUsage, "\n");
  // Splitting a text that ends with a line break leaves an empty last piece. It is checked and
  // dropped so that the count below covers real lines only.
  ASSERT_EQ(lines.back(), "");  // ends with a line break
  lines.pop_back();
  ASSERT_EQ(lines.size(), 26u);
  EXPECT_EQ(lines[0], "stavel — Orvane Stavel в терминале");
  EXPECT_EQ(lines[1], "");
  // The form "stavel login --no-wait" has 22 characters; with two blanks of indent and two of gap
  // the descriptions start at column 26.
  const size_t col = 2 + base::RuneCount("stavel login --no-wait") + 2;
  int forms = 0;
  for (size_t i = 2; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    ASSERT_EQ(l.rfind("  ", 0), 0u) << l;
    if (l.rfind("  stavel", 0) == 0) ++forms;
    if (l.rfind("  stavel route add <", 0) == 0 || l.rfind("  stavel route default", 0) == 0) {
      continue;  // descriptions on the following lines
    }
    // The description starts at the column, counted in characters: the
    // shorter forms are padded to it, the two longer ones followed by two blanks.
    size_t at = 0;  // byte offset of the character at the column
    for (size_t chars = 0; at < l.size() && chars < col; ++chars) {
      unsigned char c = static_cast<unsigned char>(l[at]);
      // The lead byte gives the length of a UTF-8 character: below 0x80 one byte, below 0xE0 two,
      // below 0xF0 three, otherwise four. The Cyrillic "в" starts with 0xD0 and moves at by two
      // bytes but chars by one.
      at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
    if (l.rfind("  stavel login paste ", 0) == 0 || l.rfind("  stavel logout ", 0) == 0) {
      EXPECT_TRUE(l.find(">  завершить") != std::string::npos ||
                  l.find("]  выйти;") != std::string::npos)
          << l;
      continue;
    }
    // Stops the test before l[at] is read when a line ends short of the column.
    ASSERT_LT(at, l.size()) << l;
    EXPECT_EQ(l[at - 1], ' ') << l;
    EXPECT_NE(l[at], ' ') << l;
  }
  EXPECT_EQ(forms, 20);
  EXPECT_NE(kUsage.find("\n                          действие: vpn, direct, block. Пример:\n"),
            std::string::npos);
}

// Pins down aliases, ignored extra words and usage errors. Command words are case-sensitive
// ("STATUS" is unknown and gives 2), while a known command with wrong arguments gives 1 and sends
// no change.
TEST(CliRun, WordsAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
    std::vector<std::string> changes;  // the requests that change something, in order
  } cases[] = {
      {{}, 0, "Не выполнен вход. Войдите: stavel login\n", ""},
      {{"status", "extra"}, 0, "Не выполнен вход. Войдите: stavel login\n", ""},
      {{"STATUS"}, 2, "", std::string(kUsage)},
      {{"help"}, 0, std::string(kUsage), ""},
      {{"--help"}, 0, std::string(kUsage), ""},
      {{"-h"}, 0, std::string(kUsage), ""},
      {{"down"}, 0, "Отключено.\n", "", {"POST /v1/disconnect"}},
      {{"disconnect"}, 0, "Отключено.\n", "", {"POST /v1/disconnect"}},
      {{"logout", "--forget"}, 0, "Вы вышли из аккаунта.\n", "", {"POST /v1/logout?forget=true"}},
      {{"logout", "now"}, 0, "Вы вышли из аккаунта.\n", "", {"POST /v1/logout?forget=false"}},
      {{"logout"}, 0, "Вы вышли из аккаунта.\n", "", {"POST /v1/logout?forget=false"}},
      {{"auto", "maybe"}, 1, "", "stavel: stavel auto on|off\n"},
      {{"auto"}, 1, "", "stavel: stavel auto on|off\n"},
      {{"auto", "yes"},
       0,
       "Подключение при старте системы включено.\n",
       "",
       {R"(PUT /v1/settings {"auto_connect":true})"}},
      {{"auto", "on"},
       0,
       "Подключение при старте системы включено.\n",
       "",
       {R"(PUT /v1/settings {"auto_connect":true})"}},
      {{"auto", "no"},
       0,
       "Подключение при старте выключено.\n",
       "",
       {R"(PUT /v1/settings {"auto_connect":false})"}},
      {{"auto", "off"},
       0,
       "Подключение при старте выключено.\n",
       "",
       {R"(PUT /v1/settings {"auto_connect":false})"}},
      {{"use"}, 1, "", "stavel: stavel use <имя сервера|auto>\n"},
      {{"use", "auto"},
       0,
       "Сервер выбирается автоматически.\n",
       "",
       {R"(PUT /v1/settings {"selected":""})"}},
      {{"login", "--no-wait"}, 0, "https://id.example/auth?s=1\n", "", {"POST /v1/login"}},
      {{"login", "paste", "http://127.0.0.1:5/cb?code=x", "later"},
       0,
       "Адрес принят, вход завершается.\n",
       "",
       {R"(POST /v1/login/paste {"address":"http://127.0.0.1:5/cb?code=x"})"}},
      {{"ui"}, 1, "", "stavel: полноэкранный режим недоступен\n"},
  };
  for (const auto& k : cases) {
    Term t;
    // A new service for each case, so Changes() holds that case's requests alone. The status it
    // serves is the default one, not signed in, which is why the bare command asks the user to log
    // in.
    FakeService one([](const Req& r) {
      if (r.line() == "GET /v1/status") return Of(ipc::Status{});
      if (r.line() == "POST /v1/login")
        return Json(200, R"({"url":"https://id.example/auth?s=1"})");
      return Ans{};
    });
    std::string name = base::Join(k.args, " ");
    EXPECT_EQ(t.Run(k.args), k.code) << name;
    EXPECT_EQ(t.out.str(), k.out) << name;
    EXPECT_EQ(t.err.str(), k.err) << name;
    EXPECT_EQ(one.Changes(), k.changes) << name;
  }
}

TEST(CliRun, ServiceFailuresBecomeOneLine) {
  {
    Term t;
    FakeService svc([](const Req&) { return Problem(502, "offline", "Нет связи с сервером"); });
    EXPECT_EQ(t.Run({"refresh"}), 1);
    EXPECT_EQ(t.out.str(), "");
    EXPECT_EQ(t.err.str(), "stavel: Нет связи с сервером\n");
  }
  {
    Term t;
    ::setenv("ORVANE_STAVEL_PIPE", "/nonexistent/stavel-cli.sock", 1);
    EXPECT_EQ(t.Run({"up"}), 1);
    ::unsetenv("ORVANE_STAVEL_PIPE");
    // The progress line is printed before the first request, so it is there even though nothing
    // listens on the path.
    EXPECT_EQ(t.out.str(), "Подключаюсь…\n");
    EXPECT_EQ(t.err.str().rfind("stavel: служба Orvane Stavel не запущена (", 0), 0u)
        << t.err.str();
    // The text in the brackets comes from the failed connection and is not compared; only the
    // words before it and the closing bracket are fixed.
    EXPECT_EQ(t.err.str().substr(t.err.str().size() - 2), ")\n");
  }
}

// Texts from the backend and the service that try to steer the terminal:
// window title (OSC 0), clear screen (CSI 2J), colours (SGR), the clipboard
// (OSC 52), an 8-bit CSI (U+009B) and a line overwritten with CR and BS.
const char* const kHostile[] = {
    "\x1b]0;pwned\x07Франкфурт",  "\x1b[2J\x1b[31mАмстердам\x1b[0m",
    "\x1b]52;c;cHduZWQ=\x07Рига", "\u009b2JВена",
    "Берлин\rПАРИЖ\b\b",
};

// Whether out holds a byte that a terminal would read as a control: ESC, BEL,
// CR, BS, any other C0 control but the line feed, DEL, or a C1 control.
bool Controls(const std::string& out) {
  for (size_t i = 0; i < out.size(); ++i) {
    const auto b = static_cast<unsigned char>(out[i]);
    if ((b < 0x20 && b != '\n') || b == 0x7F) return true;
    // C1 controls, U+0080 to U+009F, are encoded as 0xC2 followed by 0x80 to 0x9F. Testing the
    // second byte alone would be wrong: the letter "Л" is 0xD0 0x9B and harmless.
    if (b == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(out[i + 1]) <= 0x9F)
      return true;
  }
  // Broken UTF-8 counts as well, because a lone byte such as 0x9B is a control to a terminal that
  // reads eight-bit codes.
  return !base::ValidUTF8(out);
}

// Puts control characters into every kind of outside text the commands print and expects each to
// appear as one U+FFFD with the printable rest kept. The escape thus loses its effect but stays
// visible: ESC "[2J" becomes U+FFFD followed by "[2J".
TEST(CliText, OutsideTextNeverReachesTheTerminalAsControls) {
  ipc::Status s = SignedIn();
  s.State = "connected";
  s.ConnectedAt = kNow;
  for (const char* name : kHostile) s.Servers.push_back({name, true, 10, ""});
  s.Selected = s.Servers[0].Name;
  s.Active = s.Servers[1].Name;
  s.Email = std::string("anna\x1b[8m@example.org");
  ipc::Access a;
  // Without access the status prints the reason, so the hostile reason really reaches the output.
  a.Active = false;
  a.Reason = "\x1b]52;c;Zm9v\x07истёк";
  a.Plan = "Про\x1b[5m";
  s.Access = a;
  s.Device = ipc::Device{"d", "ноут\x1b[2J", true};
  // Three controls, U+009B, CR and LF, become three U+FFFD in the status row, and the line break
  // expected after them is the row's own. In the changelog below, a line feed between lines is
  // kept.
  s.Error = "сбой\u009b31m\r\n";
  s.Update = ipc::Update{};
  s.Update->Version = "0.5.0\x1b[1A";
  s.Update->Changelog = "- Быстрее\x1b[2J\n- Надёжнее\x07";
  s.Update->PageURL = "https://orvane.example/\x1b]8;;evil\x07";
  s.Routing.Rules = {ipc::Rule{"domain", {"a.example\x1b[2J"}, "direct"}};

  struct Case {
    std::vector<std::string> args;
    std::function<Ans(const Req&)> svc;
    std::vector<std::string> shown;  // what must be visible, stand-ins included
  } cases[] = {
      {{"status"},
       Serving(s),
       {"Сервер           \uFFFD]0;pwned\uFFFDФранкфурт\n", "\uFFFD[2J\uFFFD[31mАмстердам",
        "anna\uFFFD[8m", "нет доступа (\uFFFD]52;c;Zm9v\uFFFDистёк)",
        "Ошибка           сбой\uFFFD31m\uFFFD\uFFFD\n"}},
      {{"servers"},
       Serving(s),
       {"\uFFFD]0;pwned\uFFFDФранкфурт", "\uFFFD2JВена", "Берлин\uFFFDПАРИЖ\uFFFD\uFFFD"}},
      {{"update", "check"},
       Serving(s),
       {"0.5.0\uFFFD[1A", "- Быстрее\uFFFD[2J\n- Надёжнее\uFFFD\n"}},
      {{"update"}, Serving(s), {"Скачайте её на https://orvane.example/\uFFFD]8;;evil\uFFFD"}},
      {{"route"}, Serving(s), {"a.example\uFFFD[2J"}},
      {{"refresh"},
       [](const Req&) { return Problem(502, "offline", "нет связи\x1b]0;x\x07\u009b2J"); },
       {"stavel: нет связи\uFFFD]0;x\uFFFD\uFFFD2J\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    FakeService svc(c.svc);
    Term t;
    t.Run(c.args);
    // The two streams are searched together because the refresh case fails and prints its text on
    // standard error.
    const std::string all = t.out.str() + t.err.str();
    EXPECT_FALSE(Controls(t.out.str())) << t.out.str();
    EXPECT_FALSE(Controls(t.err.str())) << t.err.str();
    for (const std::string& want : c.shown) EXPECT_NE(all.find(want), std::string::npos) << all;
  }
}

TEST(CliStatus, RowsAlignedInCharacters) {
  // Cyrillic labels and a flag in the server name: two columns counted in
  // code points, not bytes.
  ipc::Status s = SignedIn();
  s.Access = ipc::Access{};
  s.Access->Active = true;
  s.Access->Plan = "Годовой";
  s.Access->ExpiresAt = base::Time::FromUnix(1'798'718'400);  // 31.12.2026 12:00 UTC
  s.Access->TrafficUsed = 1536;
  // The LL makes the shift 64 bits wide; 100 << 30 does not fit an int. Units step by 1024 with a
  // decimal comma, so 1536 bytes used show as "1,5 КБ" and this limit as "100,0 ГБ".
  s.Access->TrafficLimit = 100LL << 30;
  s.Device = ipc::Device{"d1", "ноутбук", true};
  s.State = "connected";
  s.Active = "🇩🇪 Франкфурт";
  // 3605.4 seconds before the fixed now. Rounded to 3605 it reads 1h0m5s.
  s.ConnectedAt = kNow.Add(-std::chrono::seconds(3605) - 400ms);
  s.Up = 2048;
  s.Down = 10;
  s.AutoConnect = true;
  s.Error = "Сервер не отвечает";
  FakeService svc(Serving(s));
  Term t;
  ASSERT_EQ(t.Run({"status"}), 0) << t.err.str();
  EXPECT_EQ(t.out.str(),
            "Аккаунт          anna@example.org\n"
            "Тариф            Годовой\n"
            "Действует до     31.12.2026\n"
            "Трафик за месяц  1,5 КБ из 100,0 ГБ\n"
            "Устройство       ноутбук\n"
            "Подключение      подключено · 🇩🇪 Франкфурт · 1h0m5s\n"
            "За сеанс         ↑ 2,0 КБ  ↓ 10 Б\n"
            "Сервер           автоматически (самый быстрый)\n"
            "При старте       подключаться\n"
            "Ошибка           Сервер не отвечает\n");
}

// Rows appear only when they have something to say, and the second column follows the longest
// label shown: "Подключение" puts it at 11 + 2 = 13, "Трафик за месяц" at 15 + 2 = 17.
TEST(CliStatus, RowsUnderTheirConditions) {
  struct Case {
    std::string name;
    std::function<void(ipc::Status&)> set;
    std::string out;
  } cases[] = {
      {"minimal", [](ipc::Status&) {},
       "Аккаунт      anna@example.org\n"
       "Подключение  отключено\n"
       "Сервер       автоматически (самый быстрый)\n"},
      {"no access, no limit, unknown state",
       [](ipc::Status& s) {
         s.Access = ipc::Access{};
         s.Access->Reason = "подписка истекла";
         // The plan is set but must not appear: without access the row gives the reason in its
         // place. A limit left at 0 likewise drops the "из …" part of the traffic row.
         s.Access->Plan = "Месяц";
         s.Access->TrafficUsed = 5;
         // A state the client does not know leaves an empty cell and is not an error.
         s.State = "weird";
         s.Selected = "🇳🇱 Амстердам";
       },
       "Аккаунт          anna@example.org\n"
       "Тариф            нет доступа (подписка истекла)\n"
       "Трафик за месяц  5 Б\n"
       "Подключение      \n"
       "Сервер           🇳🇱 Амстердам\n"},
      {"active access without a plan, connected in the future",
       [](ipc::Status& s) {
         s.Access = ipc::Access{};
         s.Access->Active = true;
         s.State = "connected";
         s.Active = "A";
         // A start later than now, as after a clock change, must show as 0s and not as a negative
         // time.
         s.ConnectedAt = kNow.Add(10s);
         s.State = "connected";
       },
       "Аккаунт          anna@example.org\n"
       "Трафик за месяц  0 Б\n"
       "Подключение      подключено · A · 0s\n"
       "За сеанс         ↑ 0 Б  ↓ 0 Б\n"
       "Сервер           автоматически (самый быстрый)\n"},
      {"connecting", [](ipc::Status& s) { s.State = "connecting"; },
       "Аккаунт      anna@example.org\n"
       "Подключение  подключается\n"
       "Сервер       автоматически (самый быстрый)\n"},
  };
  for (const auto& k : cases) {
    ipc::Status s = SignedIn();
    k.set(s);
    FakeService svc(Serving(s));
    Term t;
    ASSERT_EQ(t.Run({}), 0) << k.name << t.err.str();
    EXPECT_EQ(t.out.str(), k.out) << k.name;
  }
}

// Half a second rounds up, so 500ms gives 1s and 499ms gives 0s, and 59.6 seconds carry over into
// 1m0s. Hours are not folded into days, and the minutes stay once there are hours.
TEST(CliText, DurationsAndDates) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  } cases[] = {
      {0s, "0s"},    {45s, "45s"},  {65s, "1m5s"},         {2h + 5s, "2h0m5s"},
      {499ms, "0s"}, {500ms, "1s"}, {59s + 600ms, "1m0s"}, {25h, "25h0m0s"},
  };
  for (const auto& k : cases) EXPECT_EQ(Duration(k.d), k.text) << k.d.count();
  // Both instants are noon UTC, which keeps the local date the same from twelve hours west to
  // eleven hours east of UTC.
  EXPECT_EQ(Date(base::Time::FromUnix(1'798'718'400)), "31.12.2026");
  EXPECT_EQ(Date(base::Time::FromUnix(1'767'355'200)), "02.01.2026");
}

TEST(CliServers, MarksDelaysAndAlignment) {
  ipc::Status s = SignedIn();
  // The second field has three states: true shows the delay, false "не отвечает", and no value a
  // dash. A flag counts as two characters, so "🇳🇱 Amsterdam-2" is 14 wide and sets the column for
  // the others.
  s.Servers = {{"🇩🇪 Франкфурт", true, 42, ""},
               {"🇳🇱 Amsterdam-2", false, 0, "timeout"},
               {"Москва", std::nullopt, 0, ""}};
  s.Active = "🇩🇪 Франкфурт";
  s.Selected = "🇳🇱 Amsterdam-2";
  s.State = "connected";
  {
    FakeService svc(Serving(s));
    Term t;
    ASSERT_EQ(t.Run({"servers"}), 0) << t.err.str();
    EXPECT_EQ(t.out.str(),
              "● 🇩🇪 Франкфурт    42 мс\n"
              "○ 🇳🇱 Amsterdam-2  не отвечает\n"
              "  Москва          —\n");
  }
  // Without a connection there is no active mark, the chosen server keeps its circle, and a hint
  // explains the delays.
  s.State = "disconnected";
  s.Active = "";
  s.Selected = "Москва";
  {
    FakeService svc(Serving(s));
    Term t;
    ASSERT_EQ(t.Run({"servers"}), 0);
    EXPECT_EQ(t.out.str(),
              "  🇩🇪 Франкфурт    42 мс\n"
              "  🇳🇱 Amsterdam-2  не отвечает\n"
              "○ Москва          —\n"
              "\n"
              "Задержка видна при подключении.\n");
  }
  s.Servers.clear();
  {
    FakeService svc(Serving(s));
    Term t;
    ASSERT_EQ(t.Run({"servers"}), 0);
    EXPECT_EQ(t.out.str(), "Серверов нет: войдите (stavel login) или обновите (stavel refresh).\n");
  }
}

TEST(CliUse, ExactSubstringNoneSeveral) {
  ipc::Status s = SignedIn();
  // "Франкфурт 2" stands before the exact "Франкфурт" on purpose: a search that stopped at the
  // first name containing the words would choose the wrong server.
  s.Servers = {{"🇩🇪 Франкфурт 2"}, {"🇩🇪 Франкфурт"}, {"🇳🇱 Амстердам"}, {"Берлин \"Б\""}};
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err, put;
  } cases[] = {
      // An exact name wins over the names that contain it, found before or after.
      {{"use", "🇩🇪", "Франкфурт"},
       0,
       "Сервер: 🇩🇪 Франкфурт\n",
       "",
       R"({"selected":"🇩🇪 Франкфурт"})"},
      {{"use", "амстер"}, 0, "Сервер: 🇳🇱 Амстердам\n", "", R"({"selected":"🇳🇱 Амстердам"})"},
      {{"use", "ФРАНК"}, 1, "", "stavel: подходит несколько: 🇩🇪 Франкфурт 2, 🇩🇪 Франкфурт\n", ""},
      {{"use", "Рим"}, 1, "", "stavel: нет сервера \"Рим\" (список: stavel servers)\n", ""},
      {{"use", "x\"y"}, 1, "", "stavel: нет сервера \"x\\\"y\" (список: stavel servers)\n", ""},
      {{"use", "берлин"}, 0, "Сервер: Берлин \"Б\"\n", "", R"({"selected":"Берлин \"Б\""})"},
  };
  for (const auto& k : cases) {
    FakeService svc(Serving(s));
    Term t;
    std::string name = base::Join(k.args, " ");
    EXPECT_EQ(t.Run(k.args), k.code) << name;
    EXPECT_EQ(t.out.str(), k.out) << name;
    EXPECT_EQ(t.err.str(), k.err) << name;
    auto changes = svc.Changes();
    // An empty put means that the command must fail before it sends any change.
    if (k.put.empty()) {
      EXPECT_TRUE(changes.empty()) << name;
    } else
      EXPECT_EQ(changes, std::vector<std::string>{"PUT /v1/settings " + k.put}) << name;
  }
}

// A service that keeps the routing it is sent, like the real one.
struct RoutingService {
  // Guards s, which the handler reads and writes on connection threads. svc comes after both, so
  // it is destroyed first and its threads are joined while mu and s still exist.
  std::mutex mu;
  ipc::Status s = SignedIn();
  FakeService svc{[this](const Req& r) {
    std::lock_guard l(mu);
    if (r.method == "GET") return Of(s);
    auto set = ipc::Decode<ipc::Settings>(r.body);
    if (set && set->Routing) {
      for (const auto& rule : set->Routing->Rules) {
        if (rule.Kind != "domain" && rule.Kind != "ip" && rule.Kind != "process" &&
            rule.Kind != "category") {
          // A rejected routing leaves s as it was, so the cases after the "port" rule do not see
          // it. The number in the message is fixed text.
          return Problem(400, "invalid_rule", "Правило 2: неизвестный вид");
        }
      }
      // Replaces the whole routing. A command that sent only its own change would lose the other
      // rules, and the next listing would show it.
      s.Routing = *set->Routing;
    }
    return Ans{};
  }};
};

// The cases share one service and depend on their order, each starting from the routing the last
// one left. The first "1" deletes the domain rule, the IP rule moves up, and the next "rm 1"
// deletes that one. The word vpn is sent as "proxy".
TEST(CliRoute, SubcommandsChangeTheWholeRoutingAndListIt) {
  RoutingService rs;
  rs.s.Routing.Rules = {{"domain", {"example.ru", "example.org"}, "direct"}};
  rs.s.Geosite = ipc::Geosite{"202612", base::Time::FromUnix(1'798'718'400), 1400};
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err, put;
  } cases[] = {
      {{"route"},
       0,
       "1. Домены напрямую: example.ru, example.org\n"
       "Российские сайты напрямую: нет\n"
       "Остальной трафик: через Orvane\n"
       "Категории: 1400, список от 31.12.2026\n",
       "",
       ""},
      {{"route", "add", "ip", "vpn", "10.0.0.0/8", "192.0.2.1"},
       0,
       "1. Домены напрямую: example.ru, example.org\n"
       "2. IP-адреса через Orvane: 10.0.0.0/8, 192.0.2.1\n"
       "Российские сайты напрямую: нет\n"
       "Остальной трафик: через Orvane\n"
       "Категории: 1400, список от 31.12.2026\n",
       "",
       R"({"routing":{"rules":[{"kind":"domain","values":["example.ru","example.org"],"action":"direct"},{"kind":"ip","values":["10.0.0.0/8","192.0.2.1"],"action":"proxy"}],"ru":false,"default":"proxy"}})"},
      {{"route", "add", "domain", "vpn"},
       1,
       "",
       "stavel: stavel route add <domain|ip|process|category> <vpn|direct|block> <значение>…\n",
       ""},
      {{"route", "add", "port", "block", "443"},
       1,
       "",
       "stavel: Правило 2: неизвестный вид\n",
       "*"},
      {{"route", "rm", "0"}, 1, "", "stavel: нет правила 0 (список: stavel route)\n", ""},
      {{"route", "rm", "3"}, 1, "", "stavel: нет правила 3 (список: stavel route)\n", ""},
      {{"route", "rm", "x1"}, 1, "", "stavel: нет правила x1 (список: stavel route)\n", ""},
      {{"route", "rm"}, 1, "", "stavel: stavel route rm <номер>\n", ""},
      {{"route", "del", "1", "2"}, 1, "", "stavel: stavel route rm <номер>\n", ""},
      {{"route", "ru", "yes"}, 1, "", "stavel: stavel route ru on|off\n", ""},
      {{"route", "default"}, 1, "", "stavel: stavel route default vpn|direct|block\n", ""},
      {{"route", "flush"}, 1, "", "stavel: stavel route: неизвестная команда \"flush\"\n", ""},
      {{"route", "ru", "on"},
       0,
       "1. Домены напрямую: example.ru, example.org\n"
       "2. IP-адреса через Orvane: 10.0.0.0/8, 192.0.2.1\n"
       "Российские сайты напрямую: да\n"
       "Остальной трафик: через Orvane\n"
       "Категории: 1400, список от 31.12.2026\n",
       "",
       "*"},
      {{"route", "default", "direct"},
       0,
       "1. Домены напрямую: example.ru, example.org\n"
       "2. IP-адреса через Orvane: 10.0.0.0/8, 192.0.2.1\n"
       "Российские сайты напрямую: да\n"
       "Остальной трафик: напрямую\n"
       "Категории: 1400, список от 31.12.2026\n",
       "",
       "*"},
      {{"routes", "del", "1"},
       0,
       "1. IP-адреса через Orvane: 10.0.0.0/8, 192.0.2.1\n"
       "Российские сайты напрямую: да\n"
       "Остальной трафик: напрямую\n"
       "Категории: 1400, список от 31.12.2026\n",
       "",
       R"({"routing":{"rules":[{"kind":"ip","values":["10.0.0.0/8","192.0.2.1"],"action":"proxy"}],"ru":true,"default":"direct"}})"},
      {{"route", "rm", "1"},
       0,
       "Своих правил нет.\n"
       "Российские сайты напрямую: да\n"
       "Остальной трафик: напрямую\n"
       "Категории: 1400, список от 31.12.2026\n",
       "",
       "*"},
      {{"route", "default", "vpn"},
       0,
       "Своих правил нет.\n"
       "Российские сайты напрямую: да\n"
       "Остальной трафик: через Orvane\n"
       "Категории: 1400, список от 31.12.2026\n",
       "",
       R"({"routing":{"rules":[],"ru":true,"default":"proxy"}})"},
  };
  for (const auto& k : cases) {
    // The service keeps its requests across cases, so each case is judged by the growth: none for
    // an empty put, exactly one otherwise. "*" asks for a change without comparing its text.
    size_t before = rs.svc.Changes().size();
    Term t;
    std::string name = base::Join(k.args, " ");
    EXPECT_EQ(t.Run(k.args), k.code) << name;
    EXPECT_EQ(t.out.str(), k.out) << name;
    EXPECT_EQ(t.err.str(), k.err) << name;
    auto changes = rs.svc.Changes();
    if (k.put.empty()) {
      EXPECT_EQ(changes.size(), before) << name;
    } else {
      ASSERT_EQ(changes.size(), before + 1) << name;
      if (k.put != "*") {
        EXPECT_EQ(changes.back(), "PUT /v1/settings " + k.put) << name;
      }
    }
  }
}

TEST(CliVersion, WithAndWithoutService) {
  {
    FakeService svc(Serving(SignedIn()));
    Term t;
    EXPECT_EQ(t.Run({"version"}), 0);
    EXPECT_EQ(t.out.str(),
              std::string("stavel ") + STAVEL_VERSION + "\nstaveld v0.4.3, Stavel Core 26.3.27\n");
  }
  // With no service to ask, the command still succeeds: it prints its own version, leaves the
  // second line out and reports nothing.
  Term t;
  ::setenv("ORVANE_STAVEL_PIPE", "/nonexistent/stavel-cli.sock", 1);
  EXPECT_EQ(t.Run({"--version"}), 0);
  ::unsetenv("ORVANE_STAVEL_PIPE");
  EXPECT_EQ(t.out.str(), std::string("stavel ") + STAVEL_VERSION + "\n");
  EXPECT_EQ(t.err.str(), "");
}

// The service answers with the same status whatever it is asked, so "отключено" after connecting
// shows that the command prints the status it fetched and does not assume success.
TEST(CliUpAndRefresh, ActThenShowTheStatus) {
  ipc::Status s = SignedIn();
  FakeService svc(Serving(s));
  Term t;
  ASSERT_EQ(t.Run({"connect"}), 0);
  EXPECT_EQ(t.out.str(),
            "Подключаюсь…\n"
            "Аккаунт      anna@example.org\n"
            "Подключение  отключено\n"
            "Сервер       автоматически (самый быстрый)\n");
  Term r;
  ASSERT_EQ(r.Run({"refresh"}), 0);
  EXPECT_EQ(svc.Changes(), (std::vector<std::string>{"POST /v1/connect", "POST /v1/refresh"}));
}

// ---- sign-in ----------------------------------------------------------------

// A service whose sign-in is driven by the test: POST /v1/login makes it
// pending, a paste of the good address completes it.
struct SignInService {
  // Held by the handler for the whole request, except while cv waits. The test takes it to look at
  // waits during a run.
  std::mutex mu;
  std::condition_variable cv;
  ipc::Status s;
  std::vector<uint64_t> waits;
  bool hold_waits = false;
  std::atomic<bool> cancelled{false};
  // Runs under mu after the sign-in address is set and before the version rises, so a waiting
  // client sees its effect in the same step.
  std::function<void(ipc::Status&)> on_login;

  // Needs mu held. The version is what long polls compare, so a change without this call would go
  // unnoticed until the wait times out.
  void Bump() {
    ++s.Version;
    cv.notify_all();
  }
  FakeService svc{[this](const Req& r) -> Ans {
    std::unique_lock l(mu);
    if (r.line() == "GET /v1/status") return Of(s);
    if (r.target.rfind("/v1/status?after=", 0) == 0) {
      // 17 is the length of "/v1/status?after=".
      uint64_t after = std::stoull(r.target.substr(17));
      waits.push_back(after);
      if (hold_waits) return Ans{0, "", true};
      // The long poll: answers once the version passes the client's, or after five seconds with
      // the status unchanged. Waiting on cv releases mu, which lets a paste arriving on another
      // connection complete the sign-in.
      cv.wait_for(l, 5s, [&] { return s.Version > after; });
      return Of(s);
    }
    if (r.line() == "POST /v1/login") {
      s.Login = "https://id.example/auth?state=abc";
      if (on_login) on_login(s);
      Bump();
      return Json(200, R"({"url":"https://id.example/auth?state=abc"})");
    }
    if (r.line() == "POST /v1/login/paste") {
      if (r.body.find("code=good") == std::string::npos) {
        // A wrong address changes neither the state nor the version, so the client's wait goes on
        // undisturbed.
        return Problem(400, "bad_redirect", "Это не адрес возврата");
      }
      s.Login.clear();
      s.SignedIn = true;
      s.Email = "anna@example.org";
      Bump();
      return Ans{};
    }
    if (r.line() == "DELETE /v1/login") {
      cancelled = true;
      s.Login.clear();
      Bump();
      return Ans{};
    }
    return Problem(404, "not_found", "нет такого пути");
  }};
};

TEST(CliLogin, InteractiveWithPastedAddress) {
  SignInService ss;
  ss.s.DaemonVersion = "v0.4.3";
  ss.s.State = "disconnected";
  // Three pasted lines: a wrong address, an empty one that must cause no request, and the good
  // one, whose surrounding blanks and carriage return must be gone when it is sent.
  Term t("не адрес\n\n   http://127.0.0.1:4321/callback?code=good&state=abc  \r\n");
  // A browser that cannot be opened neither ends the sign-in nor is reported; only the "(браузер
  // открыт)" line is absent.
  t.open_err = base::Error::New("exec: \"xdg-open\": not found");
  ASSERT_EQ(t.Run({"login", "paste"}), 0) << t.err.str();
  EXPECT_EQ(t.opened, std::vector<std::string>{"https://id.example/auth?state=abc"});
  EXPECT_EQ(t.out.str(),
            "Откройте в браузере и войдите:\n"
            "\n"
            "  https://id.example/auth?state=abc\n"
            "\n"
            "Если браузер на другом компьютере: после входа скопируйте адрес из его строки\n"
            "(начинается с http://127.0.0.1:…) и вставьте сюда, затем Enter.\n"
            "\n"
            "Вход выполнен: anna@example.org\n"
            "\n"
            "Аккаунт      anna@example.org\n"
            "Подключение  отключено\n"
            "Сервер       автоматически (самый быстрый)\n");
  // The wrong paste is reported alone and the wait goes on.
  EXPECT_EQ(t.err.str(), "Это не адрес возврата\n");
  EXPECT_EQ(
      ss.svc.Changes(),
      (std::vector<std::string>{
          "POST /v1/login", R"(POST /v1/login/paste {"address":"не адрес"})",
          R"(POST /v1/login/paste {"address":"http://127.0.0.1:4321/callback?code=good\u0026state=abc"})"}));
  // The first wait uses the counter of the first status, 0 included.
  ASSERT_FALSE(ss.waits.empty());
  // The login request has already raised the version from 0 to 1, so this first wait is answered
  // at once and the client has to wait again with the newer counter.
  EXPECT_EQ(ss.waits[0], 0u);
  EXPECT_EQ(t.slept, std::vector<std::chrono::milliseconds>{300ms});
}

TEST(CliLogin, BrowserOpenedAndSignInEndsOtherwise) {
  SignInService ss;
  ss.s.Version = 3;
  // The service gives up on the sign-in at once (its 15 minutes ran out).
  ss.on_login = [](ipc::Status& s) { s.Login.clear(); };
  Term t;
  EXPECT_EQ(t.Run({"login"}), 1);
  EXPECT_NE(t.out.str().find("\n(браузер открыт)\nЕсли браузер"), std::string::npos) << t.out.str();
  EXPECT_EQ(t.err.str(), "stavel: вход не завершён\n");
  // The first status has version 3 and the login raises it to 4, so a single wait suffices: its
  // answer shows neither a pending address nor a signed-in account, and the command gives up.
  EXPECT_EQ(ss.waits, std::vector<uint64_t>{3});
}

TEST(CliLogin, AlreadySignedIn) {
  FakeService svc(Serving(SignedIn()));
  Term t;
  EXPECT_EQ(t.Run({"login", "now"}), 0);
  EXPECT_EQ(t.out.str(),
            "Вход уже выполнен: anna@example.org. Сменить аккаунт: stavel logout, затем stavel "
            "login\n");
  EXPECT_TRUE(svc.Changes().empty());
}

TEST(CliLogin, InterruptCancelsThePendingSignIn) {
  SignInService ss;
  ss.hold_waits = true;
  Term t;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  t.env.ctx = ctx;
  // Cancels only after a long poll has reached the service, so the interrupt hits the waiting
  // phase and not an earlier request. It gives up looking after 500 × 10 ms = 5 seconds, so the
  // test cannot hang here.
  std::jthread press([&, cancel = cancel] {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard l(ss.mu);
        if (!ss.waits.empty()) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    cancel();
  });
  EXPECT_EQ(t.Run({"login"}), 1);
  EXPECT_EQ(t.err.str(), "stavel: операция отменена\n");
  EXPECT_TRUE(ss.cancelled.load());
  auto changes = ss.svc.Changes();
  // The pending sign-in has to be withdrawn at the service even though the command's context has
  // ended by then.
  EXPECT_EQ(changes.back(), "DELETE /v1/login");
}

// ---- update -------------------------------------------------------------------

TEST(CliUpdate, CheckAndManualUpdates) {
  ipc::Status none = SignedIn();
  ipc::Status newer = SignedIn();
  // Installable is left unset, so the command can only point to the download page; the loop below
  // checks that no case asks for an install.
  newer.Update = ipc::Update{};
  newer.Update->Version = "0.5.0";
  // The blank lines and the indent around the text must be trimmed in the output.
  newer.Update->Changelog = "\n  Быстрее подключение.\n\n";
  newer.Update->PageURL = "https://orvane.example/download";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<Ans(const Req&)> svc;
    int code;
    std::string out, err;
  } cases[] = {
      {"newest",
       {"update", "check"},
       Serving(none),
       0,
       "Установлена последняя версия (v0.4.3).\n",
       ""},
      {"check newer",
       {"update", "check"},
       Serving(newer),
       0,
       "Доступна версия 0.5.0 (установлена v0.4.3).\nБыстрее подключение.\n",
       ""},
      {"manual",
       {"upgrade"},
       Serving(newer),
       0,
       "Доступна версия 0.5.0 (установлена v0.4.3).\nБыстрее подключение.\n"
       "Скачайте её на https://orvane.example/download\n",
       ""},
      {"no updater",
       {"update", "check"},
       [](const Req&) { return Problem(404, "no_updates", "Обновления недоступны"); },
       1,
       "",
       "stavel: Обновления недоступны\n"},
  };
  for (const auto& k : cases) {
    FakeService svc(k.svc);
    Term t;
    EXPECT_EQ(t.Run(k.args), k.code) << k.name;
    EXPECT_EQ(t.out.str(), k.out) << k.name;
    EXPECT_EQ(t.err.str(), k.err) << k.name;
    for (const auto& c : svc.Changes()) EXPECT_NE(c, "POST /v1/update/install") << k.name;
  }
}

TEST(CliUpdate, InstallFollowsProgressAndTheRestart) {
  // The status in turn: offered, downloading twice at the same progress,
  // installing, then the service goes away while it restarts, then it is back
  // with the new version.
  std::mutex mu;
  int polls = 0;
  FakeService svc([&](const Req& r) -> Ans {
    std::lock_guard l(mu);
    if (r.method != "GET") return Ans{};
    // Only status requests advance the script, numbered from 0. Repeated answers must not repeat
    // output: the two downloading answers give one "42%" line, and the two dropped requests one
    // line about the restart.
    int n = polls++;
    ipc::Status s = SignedIn();
    s.Update = ipc::Update{};
    s.Update->Version = "0.5.0";
    s.Update->Installable = true;
    if (n == 1 || n == 2) {
      s.Update->State = "downloading";
      // The float nearest to 0.42 lies slightly below it, so cutting off the fraction in double
      // precision would show 41%.
      s.Update->Progress = 0.42f;
    } else if (n == 3) {
      s.Update->State = "installing";
    } else if (n == 4 || n == 5) {
      return Ans{0, "", false, true};
    } else if (n >= 6) {
      // The update record is gone after the restart, so the new daemon version is what shows that
      // the update succeeded.
      s.DaemonVersion = "v0.5.0";
      s.Update.reset();
    }
    return Of(s);
  });
  Term t;
  ASSERT_EQ(t.Run({"update"}), 0) << t.err.str();
  EXPECT_EQ(t.out.str(),
            "Доступна версия 0.5.0 (установлена v0.4.3).\n"
            "Скачивается: 42%\n"
            "Устанавливается…\n"
            "Устанавливается, служба перезапускается…\n"
            "Готово: Orvane Stavel 0.5.0.\n");
  EXPECT_EQ(t.slept.front(), 500ms);
  // Polling is every half second while the service answers and every second once it has gone away.
  EXPECT_EQ(t.slept.back(), 1000ms);
  auto changes = svc.Changes();
  EXPECT_EQ(changes,
            (std::vector<std::string>{"POST /v1/update/check", "POST /v1/update/install"}));
}

TEST(CliUpdate, InstallFailureIsTheRecordsError) {
  std::atomic<int> polls{0};
  FakeService svc([&](const Req& r) -> Ans {
    if (r.method != "GET") return Ans{};
    ipc::Status s = SignedIn();
    s.Update = ipc::Update{};
    s.Update->Version = "0.5.0";
    s.Update->Installable = true;
    // The first status offers the update and the later ones report the failure. The install
    // request itself is answered with success, so the error can only come from the polled record.
    if (polls++ > 0) {
      s.Update->State = "failed";
      s.Update->Error = "checksum mismatch";
    }
    return Of(s);
  });
  Term t;
  EXPECT_EQ(t.Run({"update"}), 1);
  EXPECT_EQ(t.err.str(), "stavel: checksum mismatch\n");
}

TEST(CliUpdate, ServiceThatNeverReturnsGivesUpAfterAMinute) {
  std::atomic<int> polls{0};
  FakeService svc([&](const Req& r) -> Ans {
    if (r.method != "GET") return Ans{};
    ipc::Status s = SignedIn();
    s.Update = ipc::Update{};
    s.Update->Version = "0.5.0";
    s.Update->Installable = true;
    if (polls++ > 0) return Ans{0, "", false, true};
    return Of(s);
  });
  Term t;
  EXPECT_EQ(t.Run({"update"}), 1);
  EXPECT_EQ(t.err.str(), "stavel: служба не вернулась за минуту: journalctl -u orvane-stavel\n");
  // Sixty waits of one second make up the minute named in the message; Term's sleep only records
  // them.
  EXPECT_EQ(std::count(t.slept.begin(), t.slept.end(), 1000ms), 60);
}

// The real program's input: the paste task reads standard input through the
// Env, whose end cuts the waiting read short and joins the task, while the
// input itself stays open.
TEST(CliEnv, EndingTheEnvEndsThePasteTasksReadOfStandardInput) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Keeps the real standard input so that it can be put back at descriptor 0 at the end, for the
  // tests that follow in the same process.
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(p[0], 0), 0);
  std::atomic<bool> first{false};
  // Declared outside the inner block because the task writes to them until the Env's end has
  // joined it.
  std::string line1, line2;
  bool eof = false;
  {
    Env env;
    env.spawn([&] {
      std::getline(*env.in, line1);
      first = true;
      std::getline(*env.in, line2);
      eof = env.in->eof();
    });
    // 22 bytes, the line break included. The write end stays open, so the pipe itself never
    // reports an end of input.
    ASSERT_EQ(::write(p[1], "http://127.0.0.1:1/cb\n", 22), 22);
    // Waits up to two seconds for the first line, so that the Env ends while the task is at its
    // second read.
    for (int i = 0; i < 2000 && !first; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(first);
  }
  // The Env's end has joined the task, so these values can be read without a lock.
  EXPECT_EQ(line1, "http://127.0.0.1:1/cb");
  EXPECT_EQ(line2, "");
  // With the pipe still open, this end of input can only come from the Env cutting the read short.
  EXPECT_TRUE(eof);
  ::dup2(saved, 0);
  for (int fd : {saved, p[0], p[1]}) ::close(fd);
}

}  // namespace
}  // namespace stavel::cli
