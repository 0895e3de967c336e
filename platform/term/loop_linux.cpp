/*
 * Drives the loop with poll over three descriptors: the input, a pipe written when a message is
 * posted, and a pipe written by the signal handler. Wait turns what arrives into decoded keys,
 * size changes or the end of the loop. Open puts the terminal in raw mode and installs the
 * handlers, and Restore undoes both. The background query runs outside the loop, with its own
 * decoder and its own switch to raw mode.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/term/loop.h"

namespace stavel::term {

namespace {

// Signals reach the loop through one pipe: SIGWINCH redraws, SIGTERM, SIGHUP
// and SIGINT end the program so the terminal is restored.
int g_sig_pipe[2] = {-1, -1};

// Does no more than write the signal's number as a byte, SIGTERM as 15, since little else may be
// called in a handler. errno is put back because the interrupted code may be about to read it.
void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  if (g_sig_pipe[1] >= 0) (void)!::write(g_sig_pipe[1], &b, 1);
  errno = saved;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // write may take part of the bytes; the rest goes in the next round.
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// With ISIG off, Ctrl+C arrives as byte 3, which the decoder names ctrl+c, and with ICRNL off
// Enter stays 0x0d. VMIN 1 and VTIME 0 let a read return as soon as one byte is there. Output
// flags are left alone.
void MakeRaw(termios& t) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

// Wakes the loop's poll through a pipe.
class PipeQueue : public MsgQueue {
 public:
  PipeQueue() {
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
  }
  ~PipeQueue() override {
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }
  int wake[2] = {-1, -1};

 protected:
  // The pipe does not block: when it is full the byte is dropped, but those already in it wake the
  // loop just the same.
  void Wake() override {
    char b = 1;
    (void)!::write(wake[1], &b, 1);
  }
};

class TermLoop : public LoopState {
 public:
  TermLoop(ProgramOptions o, std::shared_ptr<PipeQueue> q) : LoopState(o, q), pipe_(std::move(q)) {}

  base::Error Open() override {
    // Made before the handlers are installed, and kept for later loops in the process.
    if (g_sig_pipe[0] < 0 && ::pipe2(g_sig_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      return base::Errorf("terminal: %s", std::strerror(errno));
    }
    tty_ = ::isatty(o.inFd) == 1;
    if (tty_) {
      if (::tcgetattr(o.inFd, &saved_) != 0) return base::Errorf("terminal: %s", std::strerror(errno));
      termios raw = saved_;
      MakeRaw(raw);
      if (::tcsetattr(o.inFd, TCSAFLUSH, &raw) != 0) return base::Errorf("terminal: %s", std::strerror(errno));
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, &old_term_);
    ::sigaction(SIGHUP, &sa, &old_hup_);
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGWINCH, &sa, &old_winch_);
    return {};
  }

  void Restore() override {
    // TCSAFLUSH throws away input not yet read, so it does not reach whatever reads the terminal
    // next.
    if (tty_) ::tcsetattr(o.inFd, TCSAFLUSH, &saved_);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    ::sigaction(SIGHUP, &old_hup_, nullptr);
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGWINCH, &old_winch_, nullptr);
  }

  bool Wait() override {
    // poll skips a negative descriptor. Without this, an input at its end would stay ready and
    // wake the loop endlessly.
    pollfd p[3] = {{eof ? -1 : o.inFd, POLLIN, 0}, {pipe_->wake[0], POLLIN, 0}, {g_sig_pipe[0], POLLIN, 0}};
    // A lone Esc may begin a sequence, so it is held for escDelay; if nothing follows, poll
    // returns 0 and it goes out as a key.
    int timeout = decoder.Pending() ? static_cast<int>(o.escDelay.count()) : -1;
    int n = ::poll(p, 3, timeout);
    if (n < 0) return errno == EINTR;
    if (n == 0) {
      FlushKeys();
      return true;
    }
    if (p[2].revents) {
      unsigned char sigs[16];
      ssize_t got = ::read(g_sig_pipe[0], sigs, sizeof sigs);
      for (ssize_t i = 0; i < got; ++i) {
        if (sigs[i] != SIGWINCH) return false;
        Resized();
      }
    }
    if (p[1].revents) {
      char drain[64];
      // Emptying the pipe loses no message: a message is queued before its byte is written, and
      // Next looks in the queue again after this.
      while (::read(pipe_->wake[0], drain, sizeof drain) > 0) {
      }
    }
    if (p[0].revents) {
      char buf[4096];
      ssize_t got = ::read(o.inFd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) return true;
      if (got <= 0) {
        InputEnded();
        return true;
      }
      Typed(std::string_view(buf, static_cast<size_t>(got)));
    }
    return true;
  }

  void Write(std::string_view bytes) override { WriteAll(o.outFd, bytes); }

  void Resized() override {
    winsize ws{};
    // Output that is no terminal fails here and the size stays 0, so Frame does not cut lines.
    if (::ioctl(o.outFd, TIOCGWINSZ, &ws) != 0) return;
    SetSize(ws.ws_col, ws.ws_row);
  }

 private:
  std::shared_ptr<PipeQueue> pipe_;
  bool tty_ = false;
  termios saved_{};
  struct sigaction old_term_ {}, old_hup_ {}, old_int_ {}, old_winch_ {};
};

}  // namespace

std::unique_ptr<LoopState> NewLoopState(ProgramOptions o) {
  return std::make_unique<TermLoop>(o, std::make_shared<PipeQueue>());
}

// A terminal takes UTF-8 as it is.
void UseConsoleText() {}

bool HasDarkBackground(int inFd, int outFd, std::chrono::milliseconds wait) {
  if (::isatty(inFd) != 1 || ::isatty(outFd) != 1) return DarkFromReplyOrEnv(nullptr);
  termios saved{};
  if (::tcgetattr(inFd, &saved) != 0) return DarkFromReplyOrEnv(nullptr);
  termios raw = saved;
  MakeRaw(raw);
  ::tcsetattr(inFd, TCSANOW, &raw);
  WriteAll(outFd, kBackgroundQuery);
  KeyDecoder d;
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!d.SawDeviceAttributes()) {
    // Counted anew each round, so a reply in pieces cannot stretch the wait: with 100 ms allowed
    // and 30 gone, poll gets at most 70.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{inFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(inFd, buf, sizeof buf);
    if (n <= 0) break;
    d.Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::tcsetattr(inFd, TCSANOW, &saved);
  return DarkFromReplyOrEnv(&d);
}

}  // namespace stavel::term
