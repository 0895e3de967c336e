/*
 * Tests the proxy-core host layer by layer: the text helpers, Engine in this process, ServeChild
 * over two pipes, the built program at STAVELD_PATH, and Process against both that program and
 * shell scripts that play a misbehaving child. FakeChild writes the scripts into a temporary
 * directory, where they also leave files that a test reads back. StderrCapture swaps the standard
 * error of the test process itself, so a test creates it before it starts the child whose log
 * lines it wants. The last tests send real requests through danted and tinyproxy, and fail when
 * these do not start.
 */
#include "internal/engine/engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/core.h"
#include "core/testing/testpeers.h"
#include "internal/base/json.h"
#include "internal/corecfg/corecfg.h"

namespace stavel::engine {
namespace {

using base::Json;
using namespace std::chrono_literals;
namespace t = core::testing;

// One direct outbound with neither statistics nor an observatory, so against the real core Sum
// gives 0 and Observation is empty.
const std::string kFreedom = R"({"outbounds": [{"tag": "direct", "protocol": "freedom"}]})";

// Sends what the service's standard error gets to a file while it lives.
class StderrCapture {
 public:
  // Takes over descriptor 2 for the whole process, not for one thread. The old descriptor is kept
  // in saved_ until Restore puts it back.
  explicit StderrCapture(const t::TempDir& dir) : path_(dir.path() + "/stderr") {
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { Restore(); }
  // Ends the capture before it reads, so whatever is written to standard error afterwards goes to
  // the real one and not into the file.
  std::string Text() {
    Restore();
    return SoFar();
  }
  // What arrived until now; the capture goes on.
  std::string SoFar() const {
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  void Restore() {
    // saved_ is -1 after the first call, which makes the destructor harmless once Text has
    // restored the descriptor.
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

// No error stays no error. Only " > " with both spaces separates levels, so "a>b" is kept whole,
// and a text that ends in the separator leaves nothing after it.
TEST(Trim, KeepsTheInnermostLevel) {
  EXPECT_FALSE(trim(base::Error()));
  EXPECT_EQ(trim(base::Error::New("a > b > c: d")).Text(), "c: d");
  EXPECT_EQ(trim(base::Error::New("plain failure")).Text(), "plain failure");
  EXPECT_EQ(trim(base::Error::New("ends with > ")).Text(), "");
  EXPECT_EQ(trim(base::Error::New("a>b")).Text(), "a>b");
}

// The expected text is tied to core::kVersion and has to change together with it.
TEST(Version, IsTheCoresThreeNumbers) { EXPECT_EQ(Version(), "26.3.27"); }

TEST(Check, ReportsTheReadersAndTheCoresFailures) {
  EXPECT_FALSE(Check(kFreedom));
  base::Error syntax = Check("{\"outbounds\": [");
  ASSERT_TRUE(syntax);
  // The JSON reader's own text is handed on as it is; the core never sees a document that does not
  // parse.
  EXPECT_EQ(syntax.Text(), base::ParseJson("{\"outbounds\": [").error().Text());
  EXPECT_TRUE(Check("[1, 2]"));
  EXPECT_TRUE(Check(""));
  EXPECT_EQ(Check(R"({"outbounds": [{"tag": "p0", "protocol": "quantum"}]})").Text(),
            "outbound \"p0\": unknown protocol \"quantum\"");
  // The builder's own documents pass.
  auto servers =
      corecfg::ParseServers(R"([{"remarks": "A", "outbounds": [{"tag": "proxy", "protocol": "vless",
      "settings": {"vnext": [{"address": "198.51.100.1", "port": 443, "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811"}]}]}}]}])");
  ASSERT_TRUE(servers.has_value());
  corecfg::Options opts;
  opts.Interface = "eth0";
  EXPECT_FALSE(Check(*corecfg::Build(*servers, opts)));
  EXPECT_FALSE(Check(*corecfg::Probe(servers->front(), opts)));
}

TEST(Health, JsonFormAndReading) {
  // An empty error leaves its key out, while alive and delay are written even when they are false
  // and 0.
  EXPECT_EQ(base::DumpJson(ToJson({"p0", true, 42, ""})),
            R"({"tag":"p0","alive":true,"delay":42})");
  EXPECT_EQ(base::DumpJson(ToJson({"p1", false, 0, "timeout"})),
            R"({"tag":"p1","alive":false,"delay":0,"error":"timeout"})");
  // Keys match whatever their case, unknown keys are skipped and absent ones keep their defaults,
  // so p1 reads as not alive with delay 0. A value of the wrong type, as in the last check, fails
  // the whole list.
  auto list = ParseHealthList(
      R"([{"TAG":"p0","alive":true,"delay":7,"extra":1},{"tag":"p1","error":"x"}])");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<Health>{{"p0", true, 7, ""}, {"p1", false, 0, "x"}}));
  EXPECT_FALSE(ParseHealthList("null").has_value());
  EXPECT_FALSE(ParseHealthList("err unknown command").has_value());
  EXPECT_FALSE(ParseHealthList(R"([{"tag": 5}])").has_value());
}

TEST(Engine, HostsOneInstance) {
  Engine e;
  // With no instance, Stop succeeds, Sum gives 0 and Observation is empty; callers need not ask
  // first whether something runs.
  EXPECT_FALSE(e.Stop());
  EXPECT_EQ(e.Sum({"outbound>>>p0>>>traffic>>>uplink"}), 0);
  EXPECT_TRUE(e.Observation().empty());
  // The failed start leaves the engine empty but usable, which the next start proves.
  base::Error refused = e.Start(R"({"outbounds": {}})");
  EXPECT_EQ(refused.Text(), "outbounds: want array, have object");
  EXPECT_FALSE(e.Start(kFreedom));
  EXPECT_FALSE(e.Start(kFreedom));                                // replaces the running one
  EXPECT_EQ(e.Sum({"outbound>>>direct>>>traffic>>>uplink"}), 0);  // no statistics
  EXPECT_TRUE(e.Observation().empty());                           // no observatory
  EXPECT_FALSE(e.Stop());
}

// Runs ServeChild over pipes with this input and returns its answers.
struct Served {
  // What ServeChild returned, kept apart from what it told its parent, because the two can differ
  // in their text.
  base::Error err;
  std::string out;
};
// Both directions have a thread of their own because a pipe holds a limited number of bytes:
// writing a large input, or leaving large answers unread, would otherwise block for ever. Closing
// in[1] gives ServeChild the end of its input.
Served Serve(const std::string& input) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  std::thread feed([&] {
    for (size_t off = 0; off < input.size();) {
      ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += n;
    }
    ::close(in[1]);
  });
  Served s;
  std::thread drain([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) s.out.append(buf, n);
  });
  // Once this returns, closing out[1] is what lets the drain thread see the end of its stream, so
  // the close has to come before drain.join(). Only after that join is s.out complete.
  s.err = ServeChild(in[0], out[1]);
  ::close(out[1]);
  feed.join();
  drain.join();
  ::close(in[0]);
  ::close(out[0]);
  return s;
}

TEST(ServeChild, AnswersEveryLineInOrder) {
  std::string cfg = R"({"outbounds":[{"tag":"p0","protocol":"freedom"}],"stats":{},)"
                    R"("policy":{"system":{"statsOutboundUplink":true}}})";
  // The configuration and eight commands give nine answers. Trimming makes "  obs  " a valid
  // command but also turns "sum " into the unknown "sum". "sum ,," keeps its prefix and asks for
  // names without a counter, hence 0. The blank line is answered too: one answer for each line
  // keeps both sides in step.
  Served s = Serve(cfg +
                   "\nsum outbound>>>p0>>>traffic>>>uplink,nothing\n  obs  \nsum\nsum \n"
                   "sum ,,\nstats\n\nobs now\n");
  EXPECT_FALSE(s.err);
  EXPECT_EQ(s.out,
            "\x1eOV ok\n"
            "\x1eOV 0\n"
            "\x1eOV null\n"
            "\x1eOV err unknown command\n"
            "\x1eOV err unknown command\n"
            "\x1eOV 0\n"
            "\x1eOV err unknown command\n"
            "\x1eOV err unknown command\n"
            "\x1eOV err unknown command\n");
}

TEST(ServeChild, FailsWithoutAFirstLineOrWithARefusedConfiguration) {
  Served none = Serve("");
  EXPECT_TRUE(none.err);
  EXPECT_EQ(none.out, "");
  Served partial = Serve("{\"outbounds\": []}");  // the input ends before the line does
  EXPECT_TRUE(partial.err);
  EXPECT_EQ(partial.out, "");

  Served bad = Serve("this is not JSON\nobs\n");
  EXPECT_TRUE(bad.err);
  ASSERT_TRUE(bad.out.starts_with("\x1eOV err ")) << bad.out;
  // The first line feed is also the last byte, so there is exactly one answer: after a refused
  // configuration the obs line is not served.
  EXPECT_EQ(bad.out.find('\n'), bad.out.size() - 1);

  // A failure text with a line feed inside still travels as one line.
  Served lf = Serve(R"({"outbounds":[{"tag":"a","protocol":"freedom"}],"routing":{"rules":)"
                    R"([{"domain":["ext:no\nsuch.dat:x"],"outboundTag":"a"}]}})"
                    "\n");
  EXPECT_TRUE(lf.err);
  // The \n in the raw string is a JSON escape, so the configuration itself is one line and the
  // line feed appears only once it is decoded. The returned error keeps it; the answer on the pipe
  // has a space in its place.
  EXPECT_NE(lf.err.Text().find('\n'), std::string::npos);
  ASSERT_TRUE(lf.out.starts_with("\x1eOV err ")) << lf.out;
  EXPECT_EQ(lf.out.find('\n'), lf.out.size() - 1) << lf.out;
  EXPECT_NE(lf.out.find("no such.dat"), std::string::npos) << lf.out;
}

// ---- the child process -------------------------------------------------------

// The exit status of `staveld core` with this input, and its standard output.
std::pair<int, std::string> RunCore(const std::string& input) {
  // The input comes from a file and not a pipe, so it needs no feeding thread. The program's log
  // lines are thrown away, and the text returned is its standard output alone.
  t::TempDir dir;
  std::string in = dir.File("in", input), out = dir.path() + "/out";
  std::string cmd = std::string(STAVELD_PATH) + " core <" + in + " >" + out + " 2>/dev/null";
  int status = std::system(cmd.c_str());
  std::ifstream f(out);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // std::system returns a wait status with the exit code packed inside; -1 stands for any other
  // way the shell ended.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(ChildProgram, ExitStatusAndOnlyAnswersOnItsOutput) {
  EXPECT_EQ(RunCore(kFreedom + "\nobs\n"),
            std::make_pair(0, std::string("\x1eOV ok\n\x1eOV null\n")));
  // Without a configuration line there is nothing to answer, so the output stays empty and only
  // the status tells of the failure.
  EXPECT_EQ(RunCore(""), std::make_pair(1, std::string()));
  auto refused = RunCore("{\"outbounds\": 3}\n");
  EXPECT_EQ(refused.first, 1);
  EXPECT_EQ(refused.second, "\x1eOV err outbounds: want array, have number\n");
}

TEST(Process, RealChildLifecycle) {
  Process p(STAVELD_PATH);
  // Before the first start each call has to return at once with its empty answer, and Stop counts
  // as a success.
  EXPECT_FALSE(p.Alive());
  EXPECT_EQ(p.Sum({"x"}), 0);
  EXPECT_TRUE(p.Observation().empty());
  EXPECT_FALSE(p.Stop());

  ASSERT_FALSE(p.Start(kFreedom));
  EXPECT_TRUE(p.Alive());
  EXPECT_EQ(p.Sum({}), 0);  // "sum " goes out as "err unknown command"
  EXPECT_EQ(p.Sum({"outbound>>>direct>>>traffic>>>uplink", "no such counter"}), 0);
  EXPECT_TRUE(p.Observation().empty());
  ASSERT_FALSE(p.Start(kFreedom));  // a restart replaces the child
  EXPECT_TRUE(p.Alive());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.Stop());
  // The default StopGrace is 3 s, so an end within 2 s shows that the closed input was enough and
  // the grace did not run out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // the child ends on its own
  EXPECT_FALSE(p.Alive());
  EXPECT_FALSE(p.Stop());
}

TEST(Process, RefusedConfigurationsAndBadInput) {
  Process p(STAVELD_PATH);
  base::Error refused = p.Start(
      R"({"outbounds": [{"tag": "p0", "protocol": "socks", "settings": {"servers": [{"address": "h", "port": 0}]}}]})");
  // The parent hands on only the text after the "err " of the answer; the prefix belongs to the
  // protocol.
  EXPECT_EQ(refused.Text(), "outbound \"p0\".settings.servers[0].port: 0 is not a port");
  EXPECT_FALSE(p.Alive());

  base::Error syntax = p.Start("{\"outbounds\": ");
  EXPECT_EQ(syntax.Text(), base::ParseJson("{\"outbounds\": ").error().Text());
  EXPECT_FALSE(p.Alive());

  base::Error lf = p.Start(R"({"outbounds":[{"tag":"a","protocol":"freedom"}],"routing":{"rules":)"
                           R"([{"domain":["ext:no\nsuch.dat:x"],"outboundTag":"a"}]}})");
  ASSERT_TRUE(lf);
  // This text has crossed the pipe, so its line feed is already a space, unlike in the error that
  // ServeChild returns directly.
  EXPECT_EQ(lf.Text().find('\n'), std::string::npos) << lf.Text();
  EXPECT_NE(lf.Text().find("no such.dat"), std::string::npos) << lf.Text();

  Process missing("/nonexistent/staveld");
  base::Error e = missing.Start(kFreedom);
  // A program that cannot be run is named in the error by its path.
  EXPECT_NE(e.Text().find("/nonexistent/staveld"), std::string::npos) << e.Text();
  EXPECT_FALSE(missing.Alive());
}

TEST(Process, LargeConfigurationTravelsAsOneLine) {
  // Far above the child's 1 MiB input buffer.
  Json ips = Json::array();
  for (int i = 0; i < 90000; i++)
    ips.push_back("10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".0/24");
  Json cfg = Json::parse(kFreedom);
  cfg["routing"] = {{"rules", Json::array({{{"ip", ips}, {"outboundTag", "direct"}}})}};
  // The indent spreads the document over many lines, while the child takes just its first line as
  // the configuration. The start can succeed only if Process sends it all as one line.
  std::string text = cfg.dump(2);
  // 1u << 21 is 2 MiB, twice the size of that buffer.
  ASSERT_GT(text.size(), 1u << 21);
  Process p(STAVELD_PATH);
  EXPECT_FALSE(p.Start(text));
  EXPECT_TRUE(p.Alive());
}

// A child that is a shell script, for the ways a child can misbehave.
class FakeChild {
 public:
  // Sets $starts to a path in the test's directory before the body runs. Scripts append a line to
  // it at each start or build further names from it, such as $starts.go. Mode 0755 lets Process
  // run the file directly, and the scripts here ignore the argument they are given.
  explicit FakeChild(const std::string& body)
      : path_(dir_.File("child.sh", "#!/bin/sh\nstarts=\"" + dir_.path() + "/starts\"\n" + body,
                        0755)) {}
  const std::string& path() const { return path_; }
  // Counts lines, so it is meaningful only for a script that writes one at each start; without the
  // file it gives 0.
  int starts() const {
    std::ifstream f(dir_.path() + "/starts");
    std::string l;
    int n = 0;
    while (std::getline(f, l)) n++;
    return n;
  }
  const t::TempDir& dir() const { return dir_; }

 private:
  // Has to stay ahead of path_: members are built in the order of declaration, and path_ is made
  // from this directory.
  t::TempDir dir_;
  std::string path_;
};

TEST(Process, ChildThatNeverAnswersIsKilled) {
  // exec puts sleep in the shell's own process, so killing the child leaves no second process that
  // holds the output pipe open.
  FakeChild c("echo start >> \"$starts\"\nexec sleep 600\n");
  Process p(c.path());
  p.StartTimeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  base::Error e = p.Start(kFreedom);
  EXPECT_EQ(e.Text(), "core does not answer");
  // 5 s is far below both the 600 s sleep and the default StartTimeout of 30 s, so the limit holds
  // only if the 300 ms are respected and the child is not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(p.Alive());
  EXPECT_EQ(p.Sum({"x"}), 0);
}

// A start holds the exchange for as long as the child takes to answer (up
// to 30 s); whether the core runs, and the once-a-second samples, are
// answered meanwhile instead of waiting behind it.
TEST(Process, AliveAndSamplesAnswerWhileACoreStarts) {
  // The script holds back its answer until starts.go exists, so the test decides how long the
  // start lasts. \036 is octal for 0x1e, the byte that opens the marker.
  FakeChild c(
      "read -r line\n"
      "while [ ! -e \"$starts.go\" ]; do sleep 0.05; done\n"
      "printf '\\036OV ok\\n'\n"
      "exec sleep 600\n");
  Process p(c.path());
  p.StartTimeout = 20s;
  // After its exec the script does not react to a closed input, so a stop uses up the grace; 100
  // ms keeps the test short.
  p.StopGrace = 100ms;
  std::atomic<bool> started{false};
  std::jthread t([&] {
    EXPECT_FALSE(p.Start(kFreedom));
    started = true;
  });
  // Waits at most about 10 s (1000 times 10 ms) for the child to exist, well within the 20 s
  // StartTimeout, so the start is still pending when the checks below run.
  for (int i = 0; i < 1000 && !p.Alive(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(p.Alive());
  EXPECT_EQ(p.Sum({"x"}), 0);
  EXPECT_TRUE(p.Observation().empty());
  EXPECT_FALSE(started) << "Alive and the samples waited for the start";
  std::ofstream(c.dir().path() + "/starts.go") << "go";
  t.join();
  EXPECT_TRUE(started);
  EXPECT_TRUE(p.Alive());
  EXPECT_FALSE(p.Stop());
  EXPECT_FALSE(p.Alive());
}

TEST(Process, GrandchildHoldingTheOutputDoesNotHoldTheHost) {
  // The script's own child keeps the output pipe open after the script is
  // killed, so the reader never sees the end of the stream.
  FakeChild c("sleep 30 &\necho $! > \"$starts.bg\"\nexec sleep 600\n");
  {
    // The inner scope puts the destructor inside the test as well: it too has to return while the
    // pipe is still held open.
    Process p(c.path());
    p.StartTimeout = 300ms;
    EXPECT_EQ(p.Start(kFreedom).Text(), "core does not answer");
    EXPECT_FALSE(p.Alive());
  }
  std::ifstream bg(c.dir().path() + "/starts.bg");
  pid_t pid = 0;
  // The background sleep is not a child of the host, so the test ends it by the number the script
  // stored. A missing number leaves pid at 0, and a kill of 0 would signal the test's own process
  // group.
  if (bg >> pid && pid > 0) ::kill(pid, SIGKILL);
}

TEST(Process, ChildThatDiesBeforeAnswering) {
  FakeChild c("read -r line\nexit 3\n");
  Process p(c.path());
  base::Error e = p.Start(kFreedom);
  // The error speaks of the end of the child's output; the exit status 3 does not appear in it.
  EXPECT_EQ(e.Text(), "core exited: EOF");
  EXPECT_FALSE(p.Alive());
}

TEST(Process, LogLinesGoToStandardErrorAndAnswersComeThrough) {
  // Three lines come before the first answer: a plain one, one with OV but without the byte 0x1e,
  // and one of 100000 bytes. None of them may pass for the answer, and the carriage return after
  // "ok" must not spoil it. Later each request is logged before it is answered, so a log line lies
  // between every question and its answer.
  FakeChild c(
      "read -r line\n"
      "echo 'starting the core'\n"
      "printf 'OV not an answer without the marker\\n'\n"
      "head -c 100000 /dev/zero | tr '\\0' 'x'; echo\n"
      "printf '\\036OV ok\\r\\n'\n"
      "while read -r line; do\n"
      "  echo \"got $line\"\n"
      "  case \"$line\" in\n"
      "    sum*) printf '\\036OV 42\\n' ;;\n"
      "    obs) printf '\\036OV [{\"tag\":\"p0\",\"alive\":true,\"delay\":12}]\\n' ;;\n"
      "    *) printf '\\036OV err unknown command\\n' ;;\n"
      "  esac\n"
      "done\n");
  StderrCapture cap(c.dir());
  Process p(c.path());
  ASSERT_FALSE(p.Start(kFreedom));
  EXPECT_EQ(p.Sum({"a", "b"}), 42);
  EXPECT_EQ(p.Observation(), (std::vector<Health>{{"p0", true, 12, ""}}));
  EXPECT_TRUE(p.Alive());
  (void)p.Stop();
  std::string err = cap.Text();
  EXPECT_NE(err.find("starting the core\nOV not an answer without the marker\n"), std::string::npos)
      << err;
  // The long line has to arrive whole and in one piece, with neither a cut nor a break inside.
  EXPECT_NE(err.find(std::string(100000, 'x') + "\n"), std::string::npos);
  // The request as it went over the pipe: the two names joined by a comma.
  EXPECT_NE(err.find("got sum a,b\n"), std::string::npos);
  // Answers are for the host alone and must not show up among the log lines.
  EXPECT_EQ(err.find("\x1eOV"), std::string::npos);
}

TEST(Process, LogLinesBetweenRequestsReachStandardError) {
  // The child's output is read for its whole life, not only while a request
  // waits: a line it logs between requests reaches standard error without one.
  FakeChild c("read -r line\nprintf '\\036OV ok\\n'\necho 'between requests'\nexec sleep 600\n");
  StderrCapture cap(c.dir());
  Process p(c.path());
  p.StopGrace = 100ms;
  ASSERT_FALSE(p.Start(kFreedom));
  bool seen = false;
  for (int i = 0; i < 1000 && !seen; i++) {
    // SoFar and not Text, because Text would end the capture at the first look and the awaited
    // line would miss the file.
    seen = cap.SoFar().find("between requests\n") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen) << cap.Text();
  EXPECT_TRUE(p.Alive());
  (void)p.Stop();
}

TEST(Process, LogLinesOfAChattyChildAreBoundedAndTheRestCounted) {
  // 2,000 lines at once (a flood of failed flows at Debug), then one more
  // after a pause in which the budget fills again.
  FakeChild c(
      "read -r line\n"
      "i=0; while [ $i -lt 2000 ]; do echo \"flow $i failed\"; i=$((i+1)); done\n"
      "printf '\\036OV ok\\n'\n"
      "sleep 1; echo 'after the pause'\n"
      "exec sleep 600\n");
  StderrCapture cap(c.dir());
  Process p(c.path());
  p.StopGrace = 100ms;
  // The flood lies ahead of the answer, so the start has to read through all 2000 lines to reach
  // it, including those that are then dropped.
  ASSERT_FALSE(p.Start(kFreedom));
  bool seen = false;
  // Allows at least 5 s for a line that the script writes about 1 s after its answer.
  for (int i = 0; i < 500 && !seen; i++) {
    seen = cap.SoFar().find("after the pause\n") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  (void)p.Stop();
  std::string err = cap.Text();
  ASSERT_TRUE(seen) << err.substr(0, 2000);
  // The first line of the burst falls within the budget and the last one far outside it.
  EXPECT_NE(err.find("flow 0 failed\n"), std::string::npos);
  EXPECT_EQ(err.find("flow 1999 failed\n"), std::string::npos);
  size_t lines = std::count(err.begin(), err.end(), '\n');
  EXPECT_LT(lines, 200u) << "bounded: a burst and a second's worth";
  EXPECT_NE(err.find("core log lines dropped"), std::string::npos) << err.substr(err.size() - 500);
  // The note about dropped lines has to stand where the gap is, ahead of the next line that gets
  // through.
  EXPECT_LT(err.find("core log lines dropped"), err.find("after the pause"));
}

TEST(Process, ChildThatDiesLater) {
  // The script reads one request and leaves without an answer, so Sum meets the end of the output
  // and returns 0.
  FakeChild c("read -r line\nprintf '\\036OV ok\\n'\nread -r line\nexit 0\n");
  Process p(c.path());
  ASSERT_FALSE(p.Start(kFreedom));
  EXPECT_EQ(p.Sum({"a"}), 0);
  // Polls for about 1 s, because the exit may be noticed a moment later than the end of the
  // output.
  for (int i = 0; i < 100 && p.Alive(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(p.Alive());
  EXPECT_TRUE(p.Observation().empty());
  EXPECT_FALSE(p.Stop());
}

TEST(Process, SumTimeOutForgetsTheChildAtOnce) {
  // Keeps two records: $starts gets a line for each start, and $starts.lines a line for each
  // request that was read.
  FakeChild c(
      "echo start >> \"$starts\"\n"
      "read -r line\nprintf '\\036OV ok\\n'\n"
      "read -r line\n"
      "echo \"after $line\" >> \"$starts.lines\"\n"
      "exec sleep 600\n");
  Process p(c.path());
  p.RequestTimeout = 200ms;
  p.StopGrace = 100ms;
  ASSERT_FALSE(p.Start(kFreedom));
  EXPECT_EQ(p.Sum({"a"}), 0);
  // No polling here, unlike after a child's own death: the timed-out Sum gives the child up
  // itself, so Alive is already false when it returns.
  EXPECT_FALSE(p.Alive());
  EXPECT_EQ(p.Sum({"a"}), 0);  // asks no child
  EXPECT_TRUE(p.Observation().empty());
  ASSERT_FALSE(p.Start(kFreedom));
  EXPECT_TRUE(p.Alive());
  EXPECT_EQ(c.starts(), 2);
  std::ifstream lines(c.dir().path() + "/starts.lines");
  std::string all((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
  // One line in all: the first Sum reached its child, the second found none, and the new child has
  // been sent no request.
  EXPECT_EQ(all, "after sum a\n");
}

TEST(Process, ChildThatIgnoresTheEndOfItsInputIsKilled) {
  // A signal that is ignored stays ignored across exec, so sleep heeds neither the end of its
  // input nor TERM. Only KILL, which cannot be ignored, ends it.
  FakeChild c("read -r line\nprintf '\\036OV ok\\n'\ntrap '' TERM\nexec sleep 600\n");
  Process p(c.path());
  p.StopGrace = 200ms;
  ASSERT_FALSE(p.Start(kFreedom));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.Stop());
  // 3 s is also the default StopGrace, so the limit fails if the 200 ms set above are not used.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(p.Alive());
}

// ---- through real proxies ------------------------------------------------------

std::string ProbeDoc(const Json& outbound) {
  corecfg::Server s{"S", outbound};
  return *corecfg::Probe(s, corecfg::Options{});
}

Json Socks(int port) {
  return {{"tag", "proxy"},
          {"protocol", "socks"},
          {"settings", {{"servers", Json::array({{{"address", "127.0.0.1"}, {"port", port}}})}}}};
}
Json HttpProxy(int port) {
  // Both protocols take the same shape of settings, so only the name changes.
  Json j = Socks(port);
  j["protocol"] = "http";
  return j;
}

TEST(Delay, ThroughRealProxies) {
  t::TempDir dir;
  auto danted = t::StartDanted(dir);
  ASSERT_TRUE(danted) << "danted did not start";
  auto tiny = t::StartTinyproxy(dir);
  ASSERT_TRUE(tiny) << "tinyproxy did not start";
  // The number is the status the endpoint answers with; the one made with 0 sends no response,
  // which the timeout case below needs.
  auto ok = t::HttpEndpoint(204);
  auto failing = t::HttpEndpoint(500);
  auto silent = t::HttpEndpoint(0);
  auto ctx = base::Context::Background();
  std::string url = "http://" + ok->addr() + "/generate_204";

  for (const Json& ob : {Socks(danted->port()), HttpProxy(tiny->port())}) {
    auto d = Delay(ctx, ProbeDoc(ob), url, 3s);
    ASSERT_TRUE(d.has_value()) << ob.dump() << ": " << d.error().Text();
    EXPECT_GT(d->count(), 0);
  }
  int before = ok->accepted();
  ASSERT_TRUE(Delay(ctx, ProbeDoc(Socks(danted->port())), url, 3s).has_value());
  // One probe makes exactly one connection to the target, with no retry and no request to warm up.
  EXPECT_EQ(ok->accepted(), before + 1);

  auto e500 = Delay(ctx, ProbeDoc(Socks(danted->port())), "http://" + failing->addr() + "/", 3s);
  ASSERT_FALSE(e500.has_value());
  EXPECT_EQ(e500.error().Text(), "HTTP 500");

  auto t0 = std::chrono::steady_clock::now();
  // The proxy itself works and only the target stays silent, so the 300 ms run out while the probe
  // waits for a response.
  auto slow =
      Delay(ctx, ProbeDoc(HttpProxy(tiny->port())), "http://" + silent->addr() + "/", 300ms);
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().Text(), "timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  // Nothing listens on a port that was just found free, so it is the connection to the proxy that
  // is refused, not the one to the target.
  std::string dead = std::to_string(t::FreePort());
  auto refused = Delay(ctx, ProbeDoc(Socks(std::stoi(dead))), url, 3s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "dial tcp 127.0.0.1:" + dead + ": connect: Connection refused");

  auto bad = Delay(ctx, R"({"outbounds": 1})", url, 3s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "outbounds: want array, have number");

  auto [cctx, cancel] = base::WithCancel(ctx);
  cancel();
  // The context ends before the probe begins. Its error is not the deadline's, so it has to keep
  // its own text and not be reported as a timeout.
  auto canceled = Delay(cctx, ProbeDoc(Socks(danted->port())), url, 3s);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_EQ(canceled.error().Text(), base::ErrCanceled.Text());
}

TEST(Process, ObservatoryAndCountersOfARealChild) {
  t::TempDir dir;
  auto danted = t::StartDanted(dir);
  ASSERT_TRUE(danted);
  auto tiny = t::StartTinyproxy(dir);
  ASSERT_TRUE(tiny);
  auto ok = t::HttpEndpoint(204);
  // The order matters, since the results are checked by position: h[0] is danted, h[1] is
  // tinyproxy and h[2] is the port without a listener.
  auto servers = corecfg::ParseServers(
      Json::array({{{"remarks", "socks"}, {"outbounds", {Socks(danted->port())}}},
                   {{"remarks", "http"}, {"outbounds", {HttpProxy(tiny->port())}}},
                   {{"remarks", "dead"}, {"outbounds", {Socks(t::FreePort())}}}})
          .dump());
  ASSERT_TRUE(servers.has_value());
  auto doc = corecfg::Build(*servers, corecfg::Options{});
  ASSERT_TRUE(doc.has_value());
  Json cfg = Json::parse(*doc);
  // Points the probes at the local endpoint, so the test depends on no outside host.
  cfg["observatory"]["probeUrl"] = "http://" + ok->addr() + "/generate_204";
  // A probe may take up to the interval; a busy machine needs that second.
  cfg["observatory"]["probeInterval"] = "1s";

  Process p(STAVELD_PATH);
  ASSERT_FALSE(p.Start(cfg.dump()));
  std::vector<Health> h;
  // The list stays empty until the observatory has its first results; 300 waits of 20 ms give it
  // about 6 s.
  for (int i = 0; i < 300 && h.empty(); i++) {
    std::this_thread::sleep_for(20ms);
    h = p.Observation();
  }
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].Tag, "p0");
  EXPECT_TRUE(h[0].Alive) << h[0].Error;
  EXPECT_TRUE(h[1].Alive) << h[1].Error;
  EXPECT_FALSE(h[2].Alive);
  // The first letter is left out so that both "Connection" and "connection" match.
  EXPECT_NE(h[2].Error.find("onnection refused"), std::string::npos) << h[2].Error;

  // The names cover all three servers, so the traffic of the working proxies is enough to make
  // both sums positive, whatever the dead one adds.
  auto names = corecfg::TrafficCounters(3);
  int64_t up = p.Sum(names.Uplink), down = p.Sum(names.Downlink);
  EXPECT_GT(up, 0);
  EXPECT_GT(down, 0);
  // The probes go on.
  for (int i = 0; i < 250 && (p.Sum(names.Uplink) <= up || p.Sum(names.Downlink) <= down); i++)
    std::this_thread::sleep_for(20ms);
  // With a probe interval of 1 s, the 250 waits of 20 ms leave room for several rounds, so
  // counters that have not grown by now point to probes that stopped.
  EXPECT_GT(p.Sum(names.Uplink), up);
  EXPECT_GT(p.Sum(names.Downlink), down);
  EXPECT_FALSE(p.Stop());
}

}  // namespace
}  // namespace stavel::engine
