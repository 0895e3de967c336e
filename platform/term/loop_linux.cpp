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
    s.remove_prefix(static_cast<size_t>(n));
  }
}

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
  void Wake() override {
    char b = 1;
    (void)!::write(wake[1], &b, 1);
  }
};

}  // namespace

struct Loop::Impl : LoopState {
  Impl(ProgramOptions o, std::shared_ptr<PipeQueue> q) : LoopState(o, q), pipe(std::move(q)) {}
  std::shared_ptr<PipeQueue> pipe;
  bool tty = false;
  termios saved{};
  struct sigaction old_term {}, old_hup {}, old_int {}, old_winch {};
  void Resized() {
    winsize ws{};
    if (::ioctl(o.outFd, TIOCGWINSZ, &ws) != 0) return;
    SetSize(ws.ws_col, ws.ws_row);
  }
};

Loop::Loop(ProgramOptions o) : impl_(std::make_unique<Impl>(o, std::make_shared<PipeQueue>())) {}
Loop::~Loop() { Stop(); }

bool Loop::stopped() const { return impl_->stopped; }

base::Error Loop::Start() {
  auto& m = *impl_;
  if (m.started) return {};
  if (g_sig_pipe[0] < 0 && ::pipe2(g_sig_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Errorf("terminal: %s", std::strerror(errno));
  }
  m.tty = ::isatty(m.o.inFd) == 1;
  if (m.tty) {
    if (::tcgetattr(m.o.inFd, &m.saved) != 0) return base::Errorf("terminal: %s", std::strerror(errno));
    termios raw = m.saved;
    MakeRaw(raw);
    if (::tcsetattr(m.o.inFd, TCSAFLUSH, &raw) != 0) return base::Errorf("terminal: %s", std::strerror(errno));
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, &m.old_term);
  ::sigaction(SIGHUP, &sa, &m.old_hup);
  ::sigaction(SIGINT, &sa, &m.old_int);
  ::sigaction(SIGWINCH, &sa, &m.old_winch);
  m.started = true;
  WriteAll(m.o.outFd, m.StartSequence());
  m.Resized();
  return {};
}

void Loop::Stop() {
  auto& m = *impl_;
  if (m.started && !m.stopped) {
    m.Close();
    WriteAll(m.o.outFd, m.StopSequence());
    if (m.tty) ::tcsetattr(m.o.inFd, TCSAFLUSH, &m.saved);
    ::sigaction(SIGTERM, &m.old_term, nullptr);
    ::sigaction(SIGHUP, &m.old_hup, nullptr);
    ::sigaction(SIGINT, &m.old_int, nullptr);
    ::sigaction(SIGWINCH, &m.old_winch, nullptr);
  }
  // After the terminal is the user's again.
  m.EndTasks();
}

void Loop::Post(Msg msg) { impl_->queue->Post(std::move(msg)); }

void Loop::Run(Cmd c) { impl_->RunTask(std::move(c)); }

std::optional<Msg> Loop::Next() {
  auto& m = *impl_;
  for (;;) {
    if (auto msg = m.queue->Pop()) return msg;
    if (m.stopped) return std::nullopt;
    pollfd p[3] = {{m.eof ? -1 : m.o.inFd, POLLIN, 0}, {m.pipe->wake[0], POLLIN, 0}, {g_sig_pipe[0], POLLIN, 0}};
    int timeout = m.decoder.Pending() ? static_cast<int>(m.o.escDelay.count()) : -1;
    int n = ::poll(p, 3, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) {
      m.FlushKeys();
      continue;
    }
    if (p[2].revents) {
      unsigned char sigs[16];
      ssize_t got = ::read(g_sig_pipe[0], sigs, sizeof sigs);
      for (ssize_t i = 0; i < got; ++i) {
        if (sigs[i] == SIGWINCH) {
          m.Resized();
        } else {
          return std::nullopt;
        }
      }
    }
    if (p[1].revents) {
      char drain[64];
      while (::read(m.pipe->wake[0], drain, sizeof drain) > 0) {
      }
    }
    if (p[0].revents) {
      char buf[4096];
      ssize_t got = ::read(m.o.inFd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        m.InputEnded();
        continue;
      }
      m.Typed(std::string_view(buf, static_cast<size_t>(got)));
    }
  }
}

void Loop::Render(const std::string& view) {
  if (auto frame = impl_->NextFrame(view)) WriteAll(impl_->o.outFd, *frame);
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
