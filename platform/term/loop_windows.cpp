// The loop on a Windows console: virtual-terminal mode for output and input,
// so the view's escape sequences draw and keys arrive as the same sequences
// a terminal sends; key events and size changes come from the console's
// input records. Standard streams that are no console (pipes in tests) are
// read and written as bytes.
#include <windows.h>
// After windows.h:
#include <io.h>

#include <iostream>
#include <streambuf>

#include "internal/base/file.h"
#include "internal/base/wide.h"
#include "platform/term/loop.h"

namespace stavel::term {

namespace {

HANDLE osHandle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

// Writes UTF-8 text: as characters to a console, as bytes elsewhere.
void WriteAll(HANDLE h, std::string_view s) {
  if (isConsole(h)) {
    std::wstring w = base::Widen(s);
    for (size_t off = 0; off < w.size();) {
      DWORD n = 0;
      DWORD len = static_cast<DWORD>(std::min<size_t>(w.size() - off, 16384));
      if (!WriteConsoleW(h, w.data() + off, len, &n, nullptr) || n == 0) return;
      off += n;
    }
    return;
  }
  while (!s.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, s.data(), static_cast<DWORD>(std::min<size_t>(s.size(), 1 << 20)), &n,
                   nullptr) ||
        n == 0)
      return;
    s.remove_prefix(n);
  }
}

// The typed text of a batch of console input records, as UTF-8; a surrogate
// pair split between batches waits in high. Size changes are counted.
std::string typedText(const INPUT_RECORD* recs, DWORD n, wchar_t& high, bool& resized) {
  std::wstring w;
  if (high) w += high;
  high = 0;
  for (DWORD i = 0; i < n; ++i) {
    if (recs[i].EventType == WINDOW_BUFFER_SIZE_EVENT) resized = true;
    if (recs[i].EventType != KEY_EVENT) continue;
    const KEY_EVENT_RECORD& k = recs[i].Event.KeyEvent;
    if (!k.bKeyDown || k.uChar.UnicodeChar == 0) continue;
    for (WORD r = 0; r < std::max<WORD>(k.wRepeatCount, 1); ++r) w += k.uChar.UnicodeChar;
  }
  if (!w.empty() && w.back() >= 0xD800 && w.back() < 0xDC00) {
    high = w.back();
    w.pop_back();
  }
  return base::Narrow(w);
}

// The console's end (its window closed, the user logging off) ends the loop
// as a terminal's hang-up does, and the handler waits a moment for the
// console's modes to be put back.
HANDLE g_end = CreateEventW(nullptr, TRUE, FALSE, nullptr);
HANDLE g_restored = CreateEventW(nullptr, TRUE, FALSE, nullptr);

BOOL WINAPI onConsoleEvent(DWORD what) {
  SetEvent(g_end);
  if (what == CTRL_C_EVENT || what == CTRL_BREAK_EVENT) return TRUE;
  WaitForSingleObject(g_restored, 3000);
  return FALSE;
}

// Wakes the loop's wait through an event.
class EventQueue : public MsgQueue {
 public:
  ~EventQueue() override { CloseHandle(wake); }
  HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);

 protected:
  void Wake() override { SetEvent(wake); }
};

class ConsoleLoop : public LoopState {
 public:
  ConsoleLoop(ProgramOptions o, std::shared_ptr<EventQueue> q)
      : LoopState(o, q), event_(std::move(q)) {}

  base::Error Open() override {
    in_ = osHandle(o.inFd);
    out_ = osHandle(o.outFd);
    console_in_ = in_ != INVALID_HANDLE_VALUE && GetConsoleMode(in_, &saved_in_);
    console_out_ = out_ != INVALID_HANDLE_VALUE && GetConsoleMode(out_, &saved_out_);
    if (console_out_ &&
        !SetConsoleMode(out_, saved_out_ | ENABLE_PROCESSED_OUTPUT |
                                  ENABLE_VIRTUAL_TERMINAL_PROCESSING | DISABLE_NEWLINE_AUTO_RETURN))
      return base::Errorf("terminal: the console has no virtual-terminal mode: %s",
                          base::SystemMessage(GetLastError()));
    // Raw input: no line editing, no echo, Ctrl+C as a key.
    if (console_in_ &&
        !SetConsoleMode(in_, ENABLE_VIRTUAL_TERMINAL_INPUT | ENABLE_WINDOW_INPUT |
                                 ENABLE_EXTENDED_FLAGS)) {
      SetConsoleMode(out_, saved_out_);
      return base::Errorf("terminal: %s", base::SystemMessage(GetLastError()));
    }
    ResetEvent(g_end);
    ResetEvent(g_restored);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    return {};
  }

  void Restore() override {
    if (console_in_) SetConsoleMode(in_, saved_in_);
    if (console_out_) SetConsoleMode(out_, saved_out_);
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    SetEvent(g_restored);
  }

  bool Wait() override {
    DWORD timeout = decoder.Pending() ? static_cast<DWORD>(o.escDelay.count()) : INFINITE;
    // A pipe cannot be waited on: it is looked at in short slices.
    bool pipe_in = !eof && !console_in_;
    if (pipe_in) timeout = std::min<DWORD>(timeout, 10);
    HANDLE hs[3] = {event_->wake, g_end, in_};
    DWORD n = (console_in_ && !eof) ? 3 : 2;
    DWORD w = WaitForMultipleObjects(n, hs, FALSE, timeout);
    if (w == WAIT_OBJECT_0 + 1) return false;
    std::string got;
    bool ended = false, resized = false;
    if (w == WAIT_OBJECT_0 + 2) {
      INPUT_RECORD recs[128];
      DWORD count = 0;
      if (!ReadConsoleInputW(in_, recs, 128, &count)) ended = true;
      got = typedText(recs, count, high_, resized);
    } else if (pipe_in) {
      DWORD avail = 0;
      if (!PeekNamedPipe(in_, nullptr, 0, nullptr, &avail, nullptr)) {
        // A file is always ready; a broken pipe is the input's end.
        avail = GetLastError() == ERROR_BROKEN_PIPE ? 0 : 4096;
        if (avail == 0) ended = true;
      }
      if (avail > 0) {
        char buf[4096];
        DWORD r = 0;
        if (!ReadFile(in_, buf, std::min<DWORD>(avail, sizeof buf), &r, nullptr) || r == 0)
          ended = true;
        got.assign(buf, r);
      } else if (!ended && w == WAIT_TIMEOUT && !decoder.Pending()) {
        return true;
      }
    } else if (w == WAIT_FAILED) {
      return false;
    }
    if (resized) Resized();
    auto now = std::chrono::steady_clock::now();
    if (!got.empty()) {
      last_input_ = now;
      Typed(got);
    } else if (w == WAIT_TIMEOUT && decoder.Pending() &&
               (console_in_ || now - last_input_ >= o.escDelay)) {
      FlushKeys();
    }
    if (ended) InputEnded();
    return true;
  }

  void Write(std::string_view bytes) override { WriteAll(out_, bytes); }

  void Resized() override {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!console_out_ || !GetConsoleScreenBufferInfo(out_, &info)) return;
    int w = info.srWindow.Right - info.srWindow.Left + 1;
    int h = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (w == width && h == height) return;
    SetSize(w, h);
  }

 private:
  std::shared_ptr<EventQueue> event_;
  HANDLE in_ = INVALID_HANDLE_VALUE, out_ = INVALID_HANDLE_VALUE;
  bool console_in_ = false, console_out_ = false;
  DWORD saved_in_ = 0, saved_out_ = 0;
  wchar_t high_ = 0;
  std::chrono::steady_clock::time_point last_input_;
};

}  // namespace

std::unique_ptr<LoopState> NewLoopState(ProgramOptions o) {
  return std::make_unique<ConsoleLoop>(o, std::make_shared<EventQueue>());
}

namespace {

// A stream buffer that hands whole UTF-8 characters to a console.
class consoleBuf : public std::streambuf {
 public:
  explicit consoleBuf(HANDLE h) : h_(h) {}

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) pending_ += static_cast<char>(c);
    if (pending_.size() >= 4096) sync();
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<size_t>(n));
    if (pending_.size() >= 4096) sync();
    return n;
  }
  int sync() override {
    // The bytes of a character cut by the buffer wait for the rest.
    size_t keep = 0;
    for (size_t i = pending_.size(); i > 0 && keep < 4; --i) {
      unsigned char b = static_cast<unsigned char>(pending_[i - 1]);
      ++keep;
      if ((b & 0xC0) != 0x80) {
        size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
        if (len <= keep) keep = 0;
        break;
      }
    }
    std::string_view whole(pending_.data(), pending_.size() - keep);
    WriteAll(h_, whole);
    pending_.erase(0, whole.size());
    return 0;
  }

 private:
  HANDLE h_;
  std::string pending_;
};

}  // namespace

void UseConsoleText() {
  // The console's code pages stay as they are: they belong to the console,
  // which outlives this program.
  struct stream {
    std::ostream& os;
    DWORD which;
  };
  for (stream s : {stream{std::cout, STD_OUTPUT_HANDLE}, stream{std::cerr, STD_ERROR_HANDLE}}) {
    HANDLE h = GetStdHandle(s.which);
    if (!isConsole(h)) continue;
    s.os.flush();
    // Never freed: the stream writes through it until the process ends.
    s.os.rdbuf(new consoleBuf(h));
  }
}

bool HasDarkBackground(int inFd, int outFd, std::chrono::milliseconds wait) {
  HANDLE in = osHandle(inFd), out = osHandle(outFd);
  DWORD saved_in = 0, saved_out = 0;
  if (!GetConsoleMode(in, &saved_in) || !GetConsoleMode(out, &saved_out))
    return DarkFromReplyOrEnv(nullptr);
  if (!SetConsoleMode(out, saved_out | ENABLE_VIRTUAL_TERMINAL_PROCESSING) ||
      !SetConsoleMode(in, ENABLE_VIRTUAL_TERMINAL_INPUT | ENABLE_EXTENDED_FLAGS)) {
    SetConsoleMode(out, saved_out);
    return DarkFromReplyOrEnv(nullptr);
  }
  WriteAll(out, kBackgroundQuery);
  KeyDecoder d;
  wchar_t high = 0;
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!d.SawDeviceAttributes()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (WaitForSingleObject(in, static_cast<DWORD>(left.count())) != WAIT_OBJECT_0) break;
    INPUT_RECORD recs[64];
    DWORD n = 0;
    if (!ReadConsoleInputW(in, recs, 64, &n)) break;
    bool resized = false;
    d.Feed(typedText(recs, n, high, resized));
  }
  SetConsoleMode(in, saved_in);
  SetConsoleMode(out, saved_out);
  return DarkFromReplyOrEnv(&d);
}

}  // namespace stavel::term
