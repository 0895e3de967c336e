#include <fcntl.h>
#include <poll.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/base/file.h"
#include "internal/base/process.h"

extern char** environ;

namespace stavel::base {

namespace {

// The file argv[0] names: itself when it has a slash, else the first
// executable of that name on PATH. Done before fork, because the child may
// only make async-signal-safe calls.
Result<std::string> lookPath(const std::string& name) {
  if (name.empty()) return Unexpected(Errorf("exec: no program"));
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string file = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0)
      return file;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return Unexpected(Errorf("exec: %q: executable file not found in $PATH", name));
}

ExitStatus fromWait(int st) {
  ExitStatus e;
  if (WIFEXITED(st))
    e.code = WEXITSTATUS(st);
  else if (WIFSIGNALED(st))
    e.signal = WTERMSIG(st);
  return e;
}

// Marks every descriptor from 3 up close-on-exec, whatever opened it (a
// library, a socket accepted without the flag, a descriptor another thread
// made between our fork and its fcntl): the program gets its three streams
// and nothing else of ours. Async-signal-safe, for the time between fork and
// exec; the loop serves kernels without close_range's flag (before 5.11).
void closeOnExecFrom3() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  rlimit r{};
  long last = 1 << 16;
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
    last = static_cast<long>(std::min<rlim_t>(r.rlim_cur, 1 << 20));
  for (int fd = 3; fd < last; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Closes [from, to]; a loop where close_range is missing (before 5.9).
void closeRange(unsigned from, unsigned to) {
  if (::syscall(SYS_close_range, from, to, 0U) == 0) return;
  rlimit r{};
  unsigned last = 1 << 16;
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
    last = static_cast<unsigned>(std::min<rlim_t>(r.rlim_cur, 1 << 20));
  for (unsigned fd = from; fd <= to && fd < last; ++fd) ::close(static_cast<int>(fd));
}

// Makes fd the program's stream target: a copy there, or, when it is there
// already, the same descriptor kept across exec.
void giveStream(int fd, int target) {
  if (fd == target) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    return;
  }
  ::dup2(fd, target);  // the copy is not close-on-exec
}

// In the new process, between fork and exec: streams, then the program.
// Reports exec's errno through fd and ends.
[[noreturn]] void execChild(const char* file, char* const* argv, const ProcessOptions& o, int fd) {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    if (o.nullStdin) giveStream(null, 0);
    if (o.nullStdout) giveStream(null, 1);
    if (o.nullStderr) giveStream(null, 2);
  }
  if (o.stdinFd >= 0) giveStream(o.stdinFd, 0);
  if (o.stdoutFd >= 0) giveStream(o.stdoutFd, 1);
  if (o.stderrFd >= 0) giveStream(o.stderrFd, 2);
  closeOnExecFrom3();
  // Signals the parent ignores or blocks would stay so in the program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(file, argv, environ);
  int err = errno;
  (void)!::write(fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

std::string ExitStatus::String() const {
  if (signal) return Sprintf("signal: %s", ::strsignal(signal));
  return Sprintf("exit status %d", code);
}

namespace {

int readFull(int fd, void* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, static_cast<char*>(buf) + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<int>(got);
}

void waitFor(pid_t pid, int* st) {
  while (::waitpid(pid, st, 0) < 0 && errno == EINTR) {
  }
}

// Closes every descriptor from 3 up but the kept ones, in a process that
// runs on without exec (the watcher). Async-signal-safe.
template <size_t N>
void closeAllBut(std::array<int, N> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned from = 3;
  for (int k : keep) {
    if (k < static_cast<int>(from)) continue;
    if (static_cast<unsigned>(k) > from) closeRange(from, static_cast<unsigned>(k) - 1);
    from = static_cast<unsigned>(k) + 1;
  }
  closeRange(from, ~0U);
}

// The watcher of a detached program, in a grandchild of ours that init has
// adopted: it starts the program, tells us its pid and exec's outcome, and
// later how it ended, through fd. Nobody has to reap the watcher or the
// program on our side.
[[noreturn]] void watch(const char* file, char* const* argv, const ProcessOptions& o, int fd) {
  ::setsid();
  ::signal(SIGPIPE, SIG_IGN);  // we may have stopped listening
  int e[2];
  int32_t hello[2] = {-1, 0};
  if (::pipe2(e, O_CLOEXEC) != 0) {
    hello[1] = errno;
    (void)!::write(fd, hello, sizeof hello);
    ::_exit(127);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(e[0]);
    ::close(fd);
    execChild(file, argv, o, e[1]);
  }
  // The watcher lives as long as the program: it must hold none of our
  // streams open (a pipe a caller reads to its end, a terminal), nor any
  // other descriptor of ours (a client's connection, a listener).
  if (int null = ::open("/dev/null", O_RDWR); null >= 0) {
    for (int fd0 = 0; fd0 <= 2; ++fd0) ::dup2(null, fd0);
    if (null > 2) ::close(null);
  }
  ::close(e[1]);
  closeAllBut(std::array{e[0], fd});
  if (pid < 0) {
    hello[1] = errno;
  } else {
    int err = 0;
    if (readFull(e[0], &err, sizeof err) == sizeof err) hello[1] = err;
    hello[0] = pid;
  }
  ::close(e[0]);
  (void)!::write(fd, hello, sizeof hello);
  if (pid < 0) ::_exit(127);
  int st = 0;
  waitFor(pid, &st);
  int32_t out = st;
  (void)!::write(fd, &out, sizeof out);
  ::_exit(0);
}

}  // namespace

Result<Process> Process::Start(const std::vector<std::string>& args, const ProcessOptions& o) {
  if (args.empty()) return Unexpected(Errorf("exec: no program"));
  auto file = lookPath(args[0]);
  if (!file) return Unexpected(file.error());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto fail = [&](int err) {
    return Unexpected(Errorf("exec: %q: %s", args[0], std::strerror(err)));
  };

  // A child reports exec's failure through a pipe that a successful exec
  // closes; a detached program's watcher reports through it as well.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(p[0]);
    ::close(p[1]);
    return fail(err);
  }
  if (pid == 0) {
    ::close(p[0]);
    if (!o.detach) execChild(file->c_str(), argv.data(), o, p[1]);
    // This middle process ends at once, so the watcher below is adopted by
    // init.
    pid_t w = ::fork();
    if (w == 0) watch(file->c_str(), argv.data(), o, p[1]);
    ::_exit(w < 0 ? 127 : 0);
  }
  ::close(p[1]);
  int st;
  if (!o.detach) {
    int err = 0;
    if (readFull(p[0], &err, sizeof err) == sizeof err) {
      ::close(p[0]);
      waitFor(pid, &st);
      return fail(err);
    }
    ::close(p[0]);
    return Process(pid, true, -1);
  }
  waitFor(pid, &st);
  int32_t hello[2] = {-1, 0};
  if (readFull(p[0], hello, sizeof hello) != sizeof hello || hello[0] < 0 || hello[1] != 0) {
    ::close(p[0]);
    return fail(hello[1] ? hello[1] : EAGAIN);
  }
  return Process(hello[0], false, p[0]);
}

Process::Process(Process&& o) noexcept
    : pid_(o.pid_), child_(o.child_), watch_(o.watch_), done_(o.done_) {
  o.pid_ = -1;
  o.child_ = false;
  o.watch_ = -1;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    reap();
    pid_ = o.pid_;
    child_ = o.child_;
    watch_ = o.watch_;
    done_ = o.done_;
    o.pid_ = -1;
    o.child_ = false;
    o.watch_ = -1;
  }
  return *this;
}

Process::~Process() { reap(); }

void Process::reap() {
  // A detached program runs on; only our line to its watcher closes.
  if (watch_ >= 0) ::close(watch_);
  watch_ = -1;
  if (!child_ || done_) return;
  Kill();
  int st;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  done_ = fromWait(st);
}

std::optional<ExitStatus> Process::Poll() {
  if (done_) return done_;
  if (watch_ >= 0) {
    pollfd pf{watch_, POLLIN, 0};
    if (::poll(&pf, 1, 0) <= 0) return std::nullopt;
    int32_t st = 0;
    if (readFull(watch_, &st, sizeof st) == sizeof st)
      done_ = fromWait(st);
    else
      done_ = ExitStatus{.code = -1};  // the watcher was killed: unknown
    return done_;
  }
  if (!child_) return done_;
  int st;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == pid_)
    done_ = fromWait(st);
  else if (r < 0)
    done_ = ExitStatus{.code = -1};  // somebody else reaped it
  return done_;
}

Result<ExitStatus> Process::Wait(const Context& ctx) {
  if (!child_ && watch_ < 0) return done_.value_or(ExitStatus{});
  // A short poll: the standard wait cannot be woken by a context, and the
  // programs we wait for are prompts and short commands.
  for (;;) {
    if (auto st = Poll()) return *st;
    if (Error err = ctx.Sleep(std::chrono::milliseconds(20))) {
      Kill();
      if (child_) {
        int st;
        waitFor(pid_, &st);
        done_ = fromWait(st);
      }
      return Unexpected(err);
    }
  }
}

Result<Captured> Capture(const Context& ctx, const std::vector<std::string>& argv, size_t limit) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Unexpected(Errorf("pipe: %s", std::strerror(errno)));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Unexpected(Errorf("pipe: %s", std::strerror(e)));
  }
  ProcessOptions o;
  o.nullStdin = true;
  o.stdoutFd = out[1];
  o.stderrFd = err[1];
  auto p = Process::Start(argv, o);
  ::close(out[1]);
  ::close(err[1]);
  Captured c;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&c.out, &c.err};
  int open = p ? 2 : 0;
  char buf[4096];
  // Short slices, so that the context's end is seen while the program is
  // silent.
  while (open > 0 && !ctx.Err()) {
    if (::poll(fds, 2, 50) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        size_t room = limit > into[i]->size() ? limit - into[i]->size() : 0;
        into[i]->append(buf, std::min(room, static_cast<size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  if (!p) return Unexpected(p.error());
  auto st = p->Wait(ctx);
  if (!st) return Unexpected(st.error());
  c.status = *st;
  return c;
}

void Process::Kill() {
  if (pid_ <= 0 || done_) return;
  // A detached program's pid is only known to be its own until its watcher
  // reports the end, so look for that report first.
  if (!child_ && (watch_ < 0 || Poll())) return;
  ::kill(pid_, SIGKILL);
}

}  // namespace stavel::base
