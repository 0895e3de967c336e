// The child-process host on Windows: a stand-in core started through
// CreateProcessW, spoken to over overlapped named pipes.
#include <windows.h>
// After windows.h:
#include <gtest/gtest.h>

#include <chrono>

#include "internal/engine/engine.h"

namespace stavel::engine {
namespace {

using namespace std::chrono_literals;

const std::string kConfig = R"({"outbounds": [{"tag": "direct", "protocol": "freedom"}]})";

// The stand-in's behaviour for the children started while it lives.
struct Mode {
  explicit Mode(const char* m) { SetEnvironmentVariableA("STAVEL_FAKE_CORE", m); }
  ~Mode() { SetEnvironmentVariableA("STAVEL_FAKE_CORE", nullptr); }
};

TEST(HostWindows, AnswersComeThroughAndTheChildEndsWithItsInput) {
  Mode m("answer");
  Process p(FAKE_CORE_PATH);
  ASSERT_FALSE(p.Start(kConfig));
  EXPECT_TRUE(p.Alive());
  EXPECT_EQ(p.Sum({"a", "b"}), 42);
  EXPECT_EQ(p.Observation(), (std::vector<Health>{{"p0", true, 12, ""}}));
  ASSERT_FALSE(p.Start(kConfig));  // a restart replaces the child
  EXPECT_EQ(p.Sum({"a"}), 42);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // it ended on its own
  EXPECT_FALSE(p.Alive());
  EXPECT_EQ(p.Sum({"a"}), 0);
}

TEST(HostWindows, ChildHoldsNoHandleButItsStreams) {
  // An inheritable pipe of ours that the child must not get a copy of: with
  // our write end closed, the pipe is broken at once only if no child holds
  // one.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  ASSERT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
  Mode m("answer");
  Process p(FAKE_CORE_PATH);
  ASSERT_FALSE(p.Start(kConfig));
  CloseHandle(wr);
  DWORD avail = 0;
  EXPECT_FALSE(PeekNamedPipe(rd, nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(rd);
  EXPECT_FALSE(p.Stop());
}

TEST(HostWindows, ChildrenThatMisbehave) {
  {
    Mode m("silent");
    Process p(FAKE_CORE_PATH);
    p.StartTimeout = 300ms;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p.Start(kConfig).Text(), "core does not answer");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(p.Alive());
  }
  {
    Mode m("die");
    Process p(FAKE_CORE_PATH);
    EXPECT_EQ(p.Start(kConfig).Text(), "core exited: EOF");
    EXPECT_FALSE(p.Alive());
  }
  {
    Mode m("deaf");
    Process p(FAKE_CORE_PATH);
    p.StopGrace = 200ms;
    ASSERT_FALSE(p.Start(kConfig));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(p.Stop());  // killed after the grace
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_FALSE(p.Alive());
  }
  Process missing("no-such-core-of-ours.exe");
  EXPECT_NE(missing.Start(kConfig).Text().find("no-such-core-of-ours.exe"), std::string::npos);
}

TEST(HostWindows, LargeConfigurationTravelsAsOneLine) {
  // Many times the pipe's buffer: the write waits for the child's reads.
  std::string big = R"({"outbounds": [{"tag": "direct", "protocol": "freedom", "pad": ")" +
                    std::string(3 << 20, 'x') + "\"}]}";
  Mode m("answer");
  Process p(FAKE_CORE_PATH);
  ASSERT_FALSE(p.Start(big));
  EXPECT_EQ(p.Sum({"a"}), 42);
}

#ifdef STAVELD_PATH
// The build's path as Wine's Z: drive shows it; a Windows path as it is.
std::string WindowsPath(std::string p) {
  if (p.starts_with("/")) p = "Z:" + p;
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

TEST(HostWindows, RealCoreChild) {
  Process p(WindowsPath(STAVELD_PATH));
  ASSERT_FALSE(p.Start(kConfig));
  EXPECT_TRUE(p.Alive());
  EXPECT_EQ(p.Sum({"outbound>>>direct>>>traffic>>>uplink"}), 0);  // no statistics configured
  EXPECT_TRUE(p.Observation().empty());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // it ended with its input
  EXPECT_FALSE(p.Alive());

  base::Error refused = p.Start(R"({"outbounds": 3})");
  EXPECT_EQ(refused.Text(), "outbounds: want array, have number");
  EXPECT_FALSE(p.Alive());
}
#endif

}  // namespace
}  // namespace stavel::engine
