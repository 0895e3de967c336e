// Programs started with CreateProcessW (Wine's cmd.exe in CI).
#include <windows.h>
// after windows.h, whose types it uses
#include <gtest/gtest.h>
#include <shellapi.h>

#include <chrono>
#include <thread>

#include "internal/base/process.h"
#include "internal/base/wide.h"

namespace stavel::base {
namespace {

using namespace std::chrono_literals;

TEST(ProcessWindows, ExitCodeAndMissingProgram) {
  auto p = Process::Start({"cmd.exe", "/c", "exit", "3"}, Quiet());
  ASSERT_TRUE(p) << p.error().Text();
  auto st = p->Wait(Context());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(st->String(), "exit status 3");
  // Wait has stored the status in the Process, so Poll answers from that copy and the code can be
  // read any number of times.
  EXPECT_EQ(p->Poll()->code, 3);

  // Start puts argv[0] into the error whichever way CreateProcessW fails, so the check looks for
  // the name and leaves the system's wording open.
  auto none = Process::Start({"no-such-program-of-ours.exe"});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("no-such-program-of-ours.exe"), std::string::npos);
}

TEST(ProcessWindows, ArgumentsReadBackUnchanged) {
  // Backslashes are literal unless a quote follows them. The last path has a space and so needs
  // quotes, and its final backslash must be doubled or it would escape the closing quote.
  const std::wstring args[] = {L"plain",         L"two words",  L"",
                               L"quote\"inside", L"trailing\\", L"tail \\\\",
                               L"a\\\"b",        L"Привет мир", L"C:\\Program Files\\Orvane\\"};
  // The first word is parsed as the program name, under other rules, so the arguments under test
  // start at back[1].
  std::wstring line = L"prog";
  for (const auto& a : args) line += L" " + QuoteArgument(a);
  int n = 0;
  wchar_t** back = CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(n, static_cast<int>(std::size(args)) + 1);
  for (size_t i = 0; i < std::size(args); ++i) EXPECT_EQ(back[i + 1], args[i]) << i;
  LocalFree(back);
}

TEST(ProcessWindows, CancelledWaitEndsTheChild) {
  // Pings the loopback address once a second for a minute.
  auto p = Process::Start({"ping.exe", "-n", "60", "127.0.0.1"}, Quiet());
  ASSERT_TRUE(p) << p.error().Text();
  auto [ctx, cancel] = WithCancel(Context());
  // Wait blocks this thread, so the cancel has to come from another one.
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto st = p->Wait(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
  // Wait returned an error, yet it stored the exit status after killing the child, which is what
  // Poll gives here.
  ASSERT_TRUE(p->Poll());  // ended and reaped, not left running
}

}  // namespace
}  // namespace stavel::base
