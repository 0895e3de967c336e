#include "internal/osutil/osutil.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "internal/base/file.h"

namespace stavel::osutil {
namespace {

namespace fs = std::filesystem;

TEST(OpenURL, PassesTheAddressAsOneArgumentWithoutAShell) {
  fs::path dir = fs::temp_directory_path() / ("stavel-open-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path out = dir / "args";
  {
    std::ofstream f(dir / "xdg-open");
    f << "#!/bin/sh\nprintf '%s|' \"$@\" > " << out.string() << ".tmp && mv " << out.string()
      << ".tmp " << out.string() << "\n";
  }
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  std::string old = base::Getenv("PATH");
  ::setenv("PATH", (dir.string() + ":" + old).c_str(), 1);
  std::string addr = "https://id.example/auth?a=1&b=$(touch x);c";
  base::Error e = OpenURL(addr);
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_FALSE(e) << e.Text();
  for (int i = 0; i < 200 && !fs::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(*base::ReadFile(out), addr + "|");
  EXPECT_TRUE(OpenURL("--help"));
  fs::remove_all(dir);
}

// Only web addresses reach the opener, which would also open files, run
// programs or read an option.
TEST(OpenURL, OnlyHttpAndHttpsAddressesAreOpened) {
  struct tc {
    const char* address;
    bool ok;
  };
  for (const tc& c : {
           tc{"https://id.orvane.example/auth?a=1&b=2", true},
           tc{"http://127.0.0.1:8080/account", true},
           tc{"HTTPS://Example.org", true},
           tc{"https://пример.рф/путь", true},
           tc{"file:///C:/Windows/System32/calc.exe", false},
           tc{"file://host/share/x.exe", false},
           tc{"C:\\Windows\\System32\\calc.exe", false},
           tc{"\\\\host\\share\\x.exe", false},
           tc{"javascript:alert(1)", false},
           tc{"ms-settings:network", false},
           tc{"mailto:a@b.example", false},
           tc{"ftp://example.org/", false},
           tc{"--help", false},
           tc{"https:///etc/passwd", false},
           tc{"https://", false},
           tc{"https://a.example/?q=two words", true},
           tc{"https://a.example/\t", false},
           tc{"https://a.example/\"x", false},
           tc{"https://a.example/\n", false},
           tc{"", false},
       }) {
    EXPECT_EQ(!detail::webAddress(c.address), c.ok) << c.address;
  }
}

TEST(OpenURL, MissingOpenerIsAnError) {
  std::string old = base::Getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  base::Error e = OpenURL("https://example.org");
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_TRUE(e);
}

// A fresh folder for one test, removed at the end.
struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& tag) {
    std::string t = (fs::temp_directory_path() / ("stavel-" + tag + "-XXXXXX")).string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Scripts that outlive the test must not hold its output open.
void writeScript(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\nexec >/dev/null 2>&1\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
}

// Sets an environment variable for the life of the value.
struct Env {
  std::string name, old;
  bool had;
  Env(const char* n, const std::string& v) : name(n), had(::getenv(n) != nullptr) {
    if (had) old = ::getenv(n);
    ::setenv(n, v.c_str(), 1);
  }
  ~Env() {
    if (had)
      ::setenv(name.c_str(), old.c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

TEST(OsutilAutostart, RoundTripInTheConfigFolder) {
  TempDir cfg("xdg");
  Env x("XDG_CONFIG_HOME", cfg.path.string());
  fs::path entry = cfg.path / "autostart" / "orvane-stavel.desktop";

  EXPECT_FALSE(Autostart());
  EXPECT_FALSE(SetAutostart(false)) << "switching off what is not there succeeds";

  ASSERT_FALSE(SetAutostart(true));
  EXPECT_TRUE(Autostart());
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  auto text = base::ReadFile(entry.string());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nExec=\"" + exe + "\" -hidden\n"), std::string::npos) << *text;

  ASSERT_FALSE(SetAutostart(true)) << "turning on twice keeps one entry";
  ASSERT_FALSE(SetAutostart(false));
  EXPECT_FALSE(Autostart());
  EXPECT_FALSE(fs::exists(entry));

  // Something that is no entry reads as off.
  fs::create_directories(entry);
  EXPECT_FALSE(Autostart());
}

TEST(OsutilAutostart, RelativeConfigHomeFallsBackToHome) {
  TempDir home("home");
  Env h("HOME", home.path.string());
  Env x("XDG_CONFIG_HOME", "relative/cfg");
  ASSERT_FALSE(SetAutostart(true));
  EXPECT_TRUE(fs::exists(home.path / ".config/autostart/orvane-stavel.desktop"));
  EXPECT_TRUE(Autostart());
}

TEST(OsutilAutostart, ExecQuotesThePath) {
  struct Case {
    std::string exe, exec;
  } cases[] = {
      {"/opt/Orvane Stavel/stavel-gui", "Exec=\"/opt/Orvane Stavel/stavel-gui\" -hidden"},
      {"/home/a$b/`x`/gui", "Exec=\"/home/a\\\\$b/\\\\`x\\\\`/gui\" -hidden"},
      {"/q\"uote/100%/gui", "Exec=\"/q\\\\\"uote/100%%/gui\" -hidden"},
      {"/back\\slash/gui", "Exec=\"/back\\\\\\\\slash/gui\" -hidden"},
  };
  for (const auto& c : cases) {
    std::string e = detail::autostartEntry(c.exe);
    EXPECT_NE(e.find("\n" + c.exec + "\n"), std::string::npos) << c.exe << "\n" << e;
    EXPECT_EQ(e.rfind("[Desktop Entry]\n", 0), 0u);
  }
}

struct Fake {
  TempDir dir{"pkexec"};
  fs::path service = dir.path / "staveld";
  fs::path args = dir.path / "args";
  std::unique_ptr<Env> path;
  // pkexec's body; $1 is the service program, $2 its word.
  explicit Fake(const std::string& pkexec) {
    fs::create_directories(dir.path / "bin");
    writeScript(dir.path / "bin" / "pkexec", pkexec);
    writeScript(service, "echo \"$@\" > " + args.string() + ".tmp; mv " + args.string() + ".tmp " +
                             args.string() + "; sleep 2");
    path = std::make_unique<Env>("PATH", (dir.path / "bin").string() + ":" + base::Getenv("PATH"));
  }
};

TEST(OsutilStartService, RunsTheServiceThroughPkexecWithoutWaitingForIt) {
  Fake f("exec \"$1\" \"$2\"");
  ASSERT_FALSE(detail::startService(base::Context(), f.service.string()));
  for (int i = 0; i < 300 && !fs::exists(f.args); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(*base::ReadFile(f.args.string()), "start\n");
}

TEST(OsutilStartService, PkexecOutcomes) {
  struct Case {
    std::string body;
    bool fails, cancelled;
  } cases[] = {
      {"exit 0", false, false},  {"exit 126", true, true},  // the user dismissed the prompt
      {"exit 127", true, false},                            // no agent, or the password was wrong
      {"exit 1", true, false},   {"kill -9 $$", true, false},
  };
  for (const auto& c : cases) {
    Fake f(c.body);
    base::Error e = detail::startService(base::Context(), f.service.string());
    EXPECT_EQ(bool(e), c.fails) << c.body;
    EXPECT_EQ(base::Is(e, ErrCancelled), c.cancelled) << c.body << ": " << (e ? e.Text() : "");
  }
  EXPECT_EQ(ErrCancelled.Text(), "запуск отменён");
}

TEST(OsutilStartService, MissingProgramOrPkexec) {
  Fake f("exit 0");
  base::Error e = detail::startService(base::Context(), (f.dir.path / "nothing").string());
  EXPECT_TRUE(base::Is(e, base::ErrNotExist)) << (e ? e.Text() : "");

  Env p("PATH", "/nonexistent");
  EXPECT_TRUE(detail::startService(base::Context(), f.service.string()));
}

TEST(OsutilStartService, APendingPromptHonoursTheContext) {
  Fake f("sleep 3");
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(200));
  base::Error e = detail::startService(ctx, f.service.string());
  EXPECT_TRUE(base::Is(e, base::ErrDeadlineExceeded)) << (e ? e.Text() : "");
  cancel();
}

std::string uniqueName(const char* tag) {
  return std::string("stavel-test-") + tag + "-" + std::to_string(::getpid());
}

// Waits until n activations were counted.
bool waitFor(std::atomic<int>& count, int n) {
  for (int i = 0; i < 500 && count.load() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return count.load() == n;
}

TEST(OsutilSingle, ASecondStartWakesTheFirst) {
  EXPECT_EQ(detail::singleName(), "orvane-stavel-gui-" + std::to_string(::getuid()));
  std::string name = uniqueName("single");
  std::atomic<int> first{0}, second{0};
  ASSERT_TRUE(detail::single(name, [&] { ++first; }));
  EXPECT_FALSE(detail::single(name, [&] { ++second; }));
  EXPECT_TRUE(waitFor(first, 1));
  EXPECT_FALSE(detail::single(name, [&] { ++second; }));
  EXPECT_TRUE(waitFor(first, 2));
  EXPECT_EQ(second.load(), 0);
  EXPECT_TRUE(detail::single(uniqueName("other"), [] {})) << "another name is its own first";
}

// Runs fn in a child process under the nobody user; the child's exit code.
int asNobody(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::_exit(fn());
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 99;
}

int connectTo(const std::string& name) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  socklen_t len = offsetof(sockaddr_un, sun_path) + 1 + name.size();
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 ? fd : -1;
}

// The guard's owner ends it: the accept task is joined, the name is given up
// and a later start is a first instance again.
TEST(OsutilSingle, StopEndsTheGuardAndFreesTheName) {
  std::string name = uniqueName("stop");
  std::atomic<int> woken{0};
  ASSERT_TRUE(detail::single(name, [&] { ++woken; }));
  EXPECT_FALSE(detail::single(name, [] {}));
  EXPECT_TRUE(waitFor(woken, 1));
  StopSingle();
  int fd = connectTo(name);
  EXPECT_LT(fd, 0) << "nobody listens after the stop";
  if (fd >= 0) ::close(fd);
  EXPECT_TRUE(detail::single(name, [] {}));
  StopSingle();
  StopSingle();  // without a guard: nothing
  EXPECT_EQ(woken.load(), 1);
}

TEST(OsutilSingle, OtherUsersNeitherWakeNorBlockUs) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::string name = uniqueName("users");
  std::atomic<int> woken{0};
  ASSERT_TRUE(detail::single(name, [&] { ++woken; }));
  // Another user's connection is not counted; ours after it is.
  ASSERT_EQ(asNobody([&] { return connectTo(name) >= 0 ? 0 : 1; }), 0);
  int fd = connectTo(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(waitFor(woken, 1));

  // A name another user holds does not stop this user's program.
  std::string held = uniqueName("held");
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, held.data(), held.size());
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    socklen_t len = offsetof(sockaddr_un, sun_path) + 1 + held.size();
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(s, 4) != 0) ::_exit(1);
    char b = 1;
    if (::write(ready[1], &b, 1) != 1) ::_exit(2);
    if (::read(done[0], &b, 1) < 0) ::_exit(3);
    ::_exit(0);
  }
  char b;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  EXPECT_TRUE(detail::single(held, [] {}));
  ASSERT_EQ(::write(done[1], &b, 1), 1);
  int st;
  ::waitpid(pid, &st, 0);
  for (int f : {ready[0], ready[1], done[0], done[1]}) ::close(f);
}

}  // namespace
}  // namespace stavel::osutil
