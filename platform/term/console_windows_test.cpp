// The loop and the console text on Windows: over pipes, and on a console of
// the test's own (Wine's console in CI).
#include <windows.h>
// After windows.h:
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "internal/base/wide.h"
#include "platform/term/term.h"
#include "platform/term/testmodel.h"

namespace stavel::term {
namespace {

using namespace std::chrono_literals;

using termtest::Counter;

TEST(ConsoleWindows, ProgramOverPipes) {
  HANDLE in_r, in_w, out_r, out_w;
  ASSERT_TRUE(CreatePipe(&in_r, &in_w, nullptr, 0));
  ASSERT_TRUE(CreatePipe(&out_r, &out_w, nullptr, 0));
  int inFd = _open_osfhandle(reinterpret_cast<intptr_t>(in_r), _O_RDONLY | _O_BINARY);
  int outFd = _open_osfhandle(reinterpret_cast<intptr_t>(out_w), _O_WRONLY | _O_BINARY);
  std::string screen;
  std::thread reader([&] {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(out_r, buf, sizeof buf, &n, nullptr) && n > 0) screen.append(buf, n);
  });
  std::thread typist([&] {
    DWORD n = 0;
    std::this_thread::sleep_for(100ms);
    WriteFile(in_w, "ab\xd0", 3, &n, nullptr);
    std::this_thread::sleep_for(60ms);  // longer than the Esc wait
    WriteFile(in_w, "\xb9q", 2, &n, nullptr);
  });
  base::Result<Counter> result = base::Unexpected(base::Error::New("not run"));
  {
    Program<Counter> p(Counter{}, ProgramOptions{inFd, outFd, true, 20ms});
    result = p.Run();
  }
  typist.join();
  _close(outFd);
  reader.join();
  _close(inFd);
  CloseHandle(in_w);
  CloseHandle(out_r);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->keys, 3);
  EXPECT_NE(result->typed.find("abй"), std::string::npos) << result->typed;
  EXPECT_NE(result->typed.find("[ready]"), std::string::npos);
  EXPECT_NE(screen.find("\x1b[?1049h"), std::string::npos);
  EXPECT_NE(screen.find("keys: 3\x1b[K\r\n[ready]abй"), std::string::npos) << screen;
  EXPECT_NE(screen.rfind("\x1b[?1049l"), std::string::npos);
}

// The console the test runs on (in CI, Wine's on the pseudo-terminal of
// tests/wine/in_terminal.py), reached through its own handles.
class OwnConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
    in_ = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (out_ == INVALID_HANDLE_VALUE || in_ == INVALID_HANDLE_VALUE ||
        !GetConsoleScreenBufferInfo(out_, &info))
      GTEST_SKIP() << "no console: run on a terminal (tests/wine/in_terminal.py)";
    saved_out_ = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, out_);
  }
  void TearDown() override {
    if (saved_out_) SetStdHandle(STD_OUTPUT_HANDLE, saved_out_);
    if (out_ != INVALID_HANDLE_VALUE) CloseHandle(out_);
    if (in_ != INVALID_HANDLE_VALUE) CloseHandle(in_);
  }
  // The characters of the console's row y.
  std::wstring Row(int y) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(out_, &info);
    std::wstring row(static_cast<size_t>(info.dwSize.X), L' ');
    DWORD n = 0;
    ReadConsoleOutputCharacterW(out_, row.data(), static_cast<DWORD>(row.size()),
                                COORD{0, static_cast<SHORT>(y)}, &n);
    row.resize(n);
    while (!row.empty() && row.back() == L' ') row.pop_back();
    return row;
  }
  int Rows() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(out_, &info);
    return info.dwSize.Y;
  }
  void Type(std::wstring_view text) {
    std::vector<INPUT_RECORD> recs;
    for (wchar_t c : text) {
      INPUT_RECORD r{};
      r.EventType = KEY_EVENT;
      r.Event.KeyEvent.bKeyDown = TRUE;
      r.Event.KeyEvent.wRepeatCount = 1;
      r.Event.KeyEvent.uChar.UnicodeChar = c;
      recs.push_back(r);
      r.Event.KeyEvent.bKeyDown = FALSE;
      recs.push_back(r);
    }
    DWORD n = 0;
    WriteConsoleInputW(in_, recs.data(), static_cast<DWORD>(recs.size()), &n);
  }
  HANDLE out_ = INVALID_HANDLE_VALUE, in_ = INVALID_HANDLE_VALUE, saved_out_ = nullptr;
};

TEST_F(OwnConsole, CyrillicReachesTheConsoleAsCharacters) {
  std::streambuf* saved = std::cout.rdbuf();
  UseConsoleText();
  CONSOLE_SCREEN_BUFFER_INFO info{};
  GetConsoleScreenBufferInfo(out_, &info);
  int row = info.dwCursorPosition.Y;
  // Written in pieces that cut a character, as a buffered stream may.
  std::string text = "Подключено: Нидерланды ✓";
  std::cout << text.substr(0, 3) << std::flush << text.substr(3) << "\n" << std::flush;
  std::cout.rdbuf(saved);
  EXPECT_EQ(Row(row), L"Подключено: Нидерланды ✓");
}

TEST_F(OwnConsole, ProgramReadsKeysAndRestoresTheConsole) {
  int inFd = _open_osfhandle(reinterpret_cast<intptr_t>(in_), _O_RDONLY);
  int outFd = _open_osfhandle(reinterpret_cast<intptr_t>(out_), _O_WRONLY);
  DWORD in_before = 0, out_before = 0;
  GetConsoleMode(in_, &in_before);
  GetConsoleMode(out_, &out_before);
  std::thread typist([&] {
    std::this_thread::sleep_for(200ms);
    Type(L"xй\x03q");
  });
  base::Result<Counter> result = base::Unexpected(base::Error::New("not run"));
  {
    Program<Counter> p(Counter{}, ProgramOptions{inFd, outFd, false, 20ms});
    result = p.Run();
  }
  typist.join();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->typed.substr(result->typed.find('x')), "xйctrl+c");
  DWORD in_after = 0, out_after = 0;
  GetConsoleMode(in_, &in_after);
  GetConsoleMode(out_, &out_after);
  EXPECT_EQ(in_after, in_before);
  EXPECT_EQ(out_after, out_before);
  // No alternate screen: the last frame stays on the console, as characters.
  // (Wine's console keeps the escape sequences in its buffer beside the
  // text, so the rows are searched rather than compared.)
  bool keys = false, typed = false;
  for (int y = 0; y < Rows(); ++y) {
    std::wstring row = Row(y);
    keys = keys || row.find(L"keys: 3") != std::wstring::npos;
    typed = typed || row.find(L"[ready]xйctrl+c") != std::wstring::npos;
  }
  EXPECT_TRUE(keys);
  EXPECT_TRUE(typed);
  // The descriptors own the handles now.
  _close(inFd);
  _close(outFd);
  in_ = out_ = INVALID_HANDLE_VALUE;
}

}  // namespace
}  // namespace stavel::term
