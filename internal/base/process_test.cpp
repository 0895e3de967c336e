#include "internal/base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace stavel::base {
namespace {

using namespace std::chrono_literals;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/stavel-process-XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir = t;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(ProcessTest, ExitStatusAndSignal) {
  auto p = Process::Start({"sh", "-c", "exit 3"});
  ASSERT_TRUE(p) << p.error().Text();
  auto st = p->Wait(Context());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(st->String(), "exit status 3");

  auto k = Process::Start({"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(k);
  auto ks = k->Wait(Context());
  ASSERT_TRUE(ks);
  EXPECT_EQ(ks->signal, 9);
  EXPECT_FALSE(ks->Success());
}

TEST_F(ProcessTest, MissingProgramIsTheStartError) {
  auto p = Process::Start({"stavel-no-such-program"});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(),
            "exec: \"stavel-no-such-program\": executable file not found in $PATH");
  // Found but not executable: exec's own error.
  std::string f = dir + "/plain";
  std::ofstream(f) << "#!/bin/sh\n";
  auto q = Process::Start({f});
  ASSERT_FALSE(q);
  EXPECT_NE(q.error().Text().find("Permission denied"), std::string::npos) << q.error().Text();
}

// The arguments reach the program as they are: no shell reads them.
TEST_F(ProcessTest, ArgumentsAreNotInterpreted) {
  std::string out = dir + "/args";
  auto p = Process::Start({"sh", "-c", "printf '%s|' \"$@\" > \"$0\"", out, "$HOME", "a b", ";ls"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Wait(Context()));
  std::ifstream f(out);
  std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "$HOME|a b|;ls|");
}

// With all three streams quiet the program can neither read our input nor
// write where our output goes.
TEST_F(ProcessTest, QuietStreamsGoToTheNullDevice) {
  std::string out = dir + "/streams";
  int saved_out = ::dup(1), saved_err = ::dup(2);
  int f = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(f, 0);
  std::fflush(stdout);
  ::dup2(f, 1);
  ::dup2(f, 2);
  auto p = Process::Start(
      {"sh", "-c", "echo out; echo err >&2; readlink /proc/self/fd/0 > \"$0\".in", out}, Quiet());
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  ::close(f);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Wait(Context()));
  EXPECT_EQ(std::filesystem::file_size(out), 0u);
  std::ifstream in(out + ".in");
  std::string stdin_is;
  std::getline(in, stdin_is);
  EXPECT_EQ(stdin_is, "/dev/null");
}

TEST_F(ProcessTest, CancelKillsTheChild) {
  auto p = Process::Start({"sleep", "60"}, Quiet());
  ASSERT_TRUE(p);
  auto [ctx, cancel] = WithTimeout(Context(), 50ms);
  auto st = p->Wait(ctx);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
  EXPECT_NE(::kill(p->Pid(), 0), 0);  // reaped, not a zombie
}

// Both output streams apart, each cut to the limit while the program writes
// on to its end; standard input is the null device.
TEST_F(ProcessTest, CaptureCollectsBothStreamsWithinTheLimit) {
  auto c = Capture(Context(), {"sh", "-c", "cat; echo out; echo err >&2; exit 4"});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->out, "out\n");
  EXPECT_EQ(c->err, "err\n");
  EXPECT_EQ(c->status.code, 4);

  auto big = Capture(Context(), {"sh", "-c", "head -c 200000 /dev/zero; echo done >&2"}, 1000);
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->out, std::string(1000, '\0'));
  EXPECT_EQ(big->err, "done\n");
  EXPECT_TRUE(big->status.Success());

  auto missing = Capture(Context(), {"stavel-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "exec: \"stavel-no-such-program\": executable file not found in $PATH");
}

TEST_F(ProcessTest, CaptureEndsWithItsContext) {
  auto [ctx, cancel] = WithTimeout(Context(), 50ms);
  auto c = Capture(ctx, {"sleep", "60"});
  cancel();
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrDeadlineExceeded));
}

TEST_F(ProcessTest, DroppingARunningChildKillsAndReapsIt) {
  int pid;
  {
    auto p = Process::Start({"sleep", "60"}, Quiet());
    ASSERT_TRUE(p);
    pid = p->Pid();
    EXPECT_FALSE(p->Poll());
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

// A detached program runs on after Start returns and is nobody's zombie.
TEST_F(ProcessTest, DetachedProgramRunsOn) {
  std::string mark = dir + "/ran";
  ProcessOptions o = Quiet();
  o.detach = true;
  auto p = Process::Start({"sh", "-c", "sleep 0.1; echo $PPID > \"$0\"", mark}, o);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_FALSE(std::filesystem::exists(mark));
  for (int i = 0;
       i < 200 && !(std::filesystem::exists(mark) && std::filesystem::file_size(mark) > 0); ++i)
    ::usleep(20000);
  std::ifstream f(mark);
  int parent = 0;
  f >> parent;
  EXPECT_NE(parent, ::getpid());
  EXPECT_NE(parent, 0);
  auto missing = Process::Start({"stavel-no-such-program"}, o);
  EXPECT_FALSE(missing);
  // While its Process lives, the end of a detached program is still seen.
  auto ends = Process::Start({"sh", "-c", "exit 4"}, o);
  ASSERT_TRUE(ends);
  auto st = ends->Wait(Context());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 4);
  // Found but not executable: exec's error comes back from the watcher too.
  std::ofstream(dir + "/plain") << "#!/bin/sh\n";
  EXPECT_FALSE(Process::Start({dir + "/plain"}, o));
}

// A connection this process holds (made without close-on-exec, as a library
// or an accept might) reaches no program it starts: once this process closes
// its end, the peer sees the end at once although the program still runs.
// Every way of starting is covered: plain, with pipes (Capture), detached
// (and its watcher).
TEST_F(ProcessTest, NoDescriptorButTheStreamsReachTheProgram) {
  enum class Way { Plain, Piped, Detached };
  for (Way way : {Way::Plain, Way::Piped, Way::Detached}) {
    SCOPED_TRACE(static_cast<int>(way));
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);  // no close-on-exec
    std::string marker = dir + "/started";
    std::string script = "test -e /proc/self/fd/" + std::to_string(pair[0]) +
                         " && echo held > " + marker + ".held; touch " + marker + "; sleep 5";
    std::vector<std::string> argv = {"sh", "-c", script};
    std::optional<Process> p;
    std::jthread capture;
    auto [ctx, cancel] = WithCancel(Context());
    if (way == Way::Piped) {
      capture = std::jthread([&, ctx = ctx] { (void)Capture(ctx, argv); });
    } else {
      ProcessOptions o = Quiet();
      o.detach = way == Way::Detached;
      auto started = Process::Start(argv, o);
      ASSERT_TRUE(started) << started.error().Text();
      p = std::move(*started);
    }
    for (int i = 0; i < 250 && !std::filesystem::exists(marker); ++i)
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::exists(marker + ".held"));
    ::close(pair[0]);
    pollfd pf{pair[1], POLLIN, 0};
    ASSERT_EQ(::poll(&pf, 1, 1000), 1) << "the program holds the connection";
    char c;
    EXPECT_EQ(::read(pair[1], &c, 1), 0);
    ::close(pair[1]);
    if (p) p->Kill();
    cancel();  // ends Capture's program
    std::filesystem::remove(marker);
    std::filesystem::remove(marker + ".held");
  }
}

}  // namespace
}  // namespace stavel::base
