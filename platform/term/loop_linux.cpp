#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/base/file.h"
#include "platform/term/term.h"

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

// Messages posted by commands and other threads; outlives the loop so late
// commands post into nothing.
struct Queue {
  std::mutex mu;
  std::deque<Msg> q;
  int wake[2] = {-1, -1};
  bool closed = false;
  Queue() {
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
  }
  ~Queue() {
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }
  void Post(Msg m) {
    std::lock_guard l(mu);
    if (closed) return;
    q.push_back(std::move(m));
    char b = 1;
    (void)!::write(wake[1], &b, 1);
  }
};

}  // namespace

struct Loop::Impl {
  ProgramOptions o;
  // The commands' tasks, joined as they end and when the loop stops; their
  // context ends then.
  struct task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread t;
  };
  std::vector<task> tasks;
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  KeyDecoder decoder;
  bool tty = false;
  bool started = false;
  bool stopped = false;
  termios saved{};
  struct sigaction old_term {}, old_hup {}, old_int {}, old_winch {};
  std::string last_view;
  bool eof = false;
  // The terminal's size, 0 when unknown (not a terminal); a change makes
  // the next render a whole one.
  int width = 0, height = 0;
  bool redraw = true;
  void Resized() {
    winsize ws{};
    if (::ioctl(o.outFd, TIOCGWINSZ, &ws) != 0) return;
    width = ws.ws_col;
    height = ws.ws_row;
    redraw = true;
    queue->Post(WindowSize{width, height});
  }
};

Loop::Loop(ProgramOptions o) : impl_(std::make_unique<Impl>()) {
  impl_->o = o;
  std::tie(impl_->ctx, impl_->cancel) = base::WithCancel(base::Context());
}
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
  std::string init;
  if (m.o.altScreen) init += "\x1b[?1049h";
  init += "\x1b[?25l\x1b[?2004h\x1b[2J\x1b[H";
  WriteAll(m.o.outFd, init);
  m.Resized();
  return {};
}

void Loop::Stop() {
  auto& m = *impl_;
  if (m.started && !m.stopped) {
    m.stopped = true;
    {
      std::lock_guard l(m.queue->mu);
      m.queue->closed = true;
    }
    std::string fini = "\x1b[?2004l\x1b[?25h";
    if (m.o.altScreen) fini += "\x1b[?1049l";
    WriteAll(m.o.outFd, fini);
    if (m.tty) ::tcsetattr(m.o.inFd, TCSAFLUSH, &m.saved);
    ::sigaction(SIGTERM, &m.old_term, nullptr);
    ::sigaction(SIGHUP, &m.old_hup, nullptr);
    ::sigaction(SIGINT, &m.old_int, nullptr);
    ::sigaction(SIGWINCH, &m.old_winch, nullptr);
  }
  // Whatever still runs is abandoned: its context ends and it is waited
  // for, after the terminal is the user's again.
  m.cancel();
  m.tasks.clear();
}

void Loop::Post(Msg msg) { impl_->queue->Post(std::move(msg)); }

void Loop::Run(Cmd c) {
  auto& m = *impl_;
  std::erase_if(m.tasks, [](const Impl::task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  m.tasks.push_back({done, std::jthread([q = m.queue, ctx = m.ctx, c = std::move(c), done] {
                       Msg out;
                       try {
                         out = c(ctx);
                       } catch (...) {
                       }
                       if (out.has_value()) q->Post(std::move(out));
                       *done = true;
                     })});
}

std::optional<Msg> Loop::Next() {
  auto& m = *impl_;
  for (;;) {
    {
      std::lock_guard l(m.queue->mu);
      if (!m.queue->q.empty()) {
        Msg out = std::move(m.queue->q.front());
        m.queue->q.pop_front();
        return out;
      }
    }
    if (m.stopped) return std::nullopt;
    pollfd p[3] = {{m.eof ? -1 : m.o.inFd, POLLIN, 0}, {m.queue->wake[0], POLLIN, 0}, {g_sig_pipe[0], POLLIN, 0}};
    int timeout = m.decoder.Pending() ? static_cast<int>(m.o.escDelay.count()) : -1;
    int n = ::poll(p, 3, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) {
      for (auto& k : m.decoder.Flush()) m.queue->Post(k);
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
      while (::read(m.queue->wake[0], drain, sizeof drain) > 0) {
      }
    }
    if (p[0].revents) {
      char buf[4096];
      ssize_t got = ::read(m.o.inFd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // The input is gone: nothing more can be typed.
        m.eof = true;
        for (auto& k : m.decoder.Flush()) m.queue->Post(k);
        m.queue->Post(QuitMsg{});
        continue;
      }
      for (auto& k : m.decoder.Feed(std::string_view(buf, static_cast<size_t>(got)))) m.queue->Post(k);
    }
  }
}

void Loop::Render(const std::string& view) {
  auto& m = *impl_;
  if (m.stopped || (!m.redraw && view == m.last_view)) return;
  m.last_view = view;
  std::string out = Frame(view, m.width, m.height, m.redraw);
  m.redraw = false;
  WriteAll(m.o.outFd, out);
}

// A terminal takes UTF-8 as it is.
void UseConsoleText() {}

bool HasDarkBackground(int inFd, int outFd, std::chrono::milliseconds wait) {
  auto fallback = [] { return DarkFromCOLORFGBG(base::Getenv("COLORFGBG")).value_or(false); };
  if (::isatty(inFd) != 1 || ::isatty(outFd) != 1) return fallback();
  termios saved{};
  if (::tcgetattr(inFd, &saved) != 0) return fallback();
  termios raw = saved;
  MakeRaw(raw);
  ::tcsetattr(inFd, TCSANOW, &raw);
  // The device-attributes query is the fence: every terminal answers it, so
  // its answer says the background query got no answer of its own.
  WriteAll(outFd, "\x1b]11;?\x1b\\\x1b[c");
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
  if (auto dark = DarkFromOSC11(d.BackgroundReply())) return *dark;
  return fallback();
}

}  // namespace stavel::term
