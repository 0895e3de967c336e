#include "internal/engine/engine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <optional>

#include "internal/base/strings.h"
#include "platform/proxycore/proxycore.h"

extern char** environ;

namespace stavel::engine {

using base::Errorf;

namespace {

// Every answer line of the child begins with these bytes.
constexpr std::string_view kMarker = "\x1eOV ";

base::Error SysErr(std::string_view what, int err) {
  return base::Error::New(base::Sprintf("%s: %s", what, std::strerror(err)));
}

// A buffered line reader over a descriptor it owns. A line longer than the
// buffer is still read whole.
class LineReader {
 public:
  // A cancellable reader can be woken from its wait by Cancel.
  LineReader(int fd, size_t size, bool owns, bool cancellable = false)
      : fd_(fd), owns_(owns), buf_(size) {
    if (cancellable) cancel_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~LineReader() {
    if (owns_) ::close(fd_);
    if (cancel_ >= 0) ::close(cancel_);
  }
  // Makes the current and every later ReadLine fail.
  void Cancel() {
    uint64_t one = 1;
    if (cancel_ >= 0) [[maybe_unused]]
      ssize_t n = ::write(cancel_, &one, sizeof one);
  }
  // The next line with its line feed; "EOF" at the end (a last line without a
  // line feed is handed back in partial).
  base::Result<std::string> ReadLine(std::string* partial = nullptr) {
    std::string line;
    for (;;) {
      if (pos_ < len_) {
        const char* start = buf_.data() + pos_;
        const void* nl = std::memchr(start, '\n', len_ - pos_);
        if (nl) {
          size_t n = static_cast<const char*>(nl) - start + 1;
          line.append(start, n);
          pos_ += n;
          return line;
        }
        line.append(start, len_ - pos_);
        pos_ = len_ = 0;
      }
      if (cancel_ >= 0) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {cancel_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return base::Unexpected(SysErr("poll", errno));
        }
        if (p[1].revents) return base::Unexpected(base::Error::New("read cancelled"));
      }
      ssize_t r = ::read(fd_, buf_.data(), buf_.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Unexpected(SysErr("read", errno));
      if (r == 0) {
        if (partial) *partial = std::move(line);
        return base::Unexpected(base::Error::New("EOF"));
      }
      pos_ = 0;
      len_ = static_cast<size_t>(r);
    }
  }

 private:
  int fd_;
  bool owns_;
  int cancel_ = -1;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
};

// Writes all of data to fd; a deadline (when given) bounds the waits.
base::Error WriteAll(int fd, std::string_view data, bool socket,
                     std::optional<base::Clock::time_point> deadline, bool* timed_out = nullptr) {
  while (!data.empty()) {
    ssize_t r = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                       : ::write(fd, data.data(), data.size());
    if (r >= 0) {
      data.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SysErr("write", errno);
    int timeout = -1;
    if (deadline) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now())
              .count();
      if (left <= 0) {
        if (timed_out) *timed_out = true;
        return base::Error::New("write: timeout");
      }
      timeout = static_cast<int>(left);
    }
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, timeout);
  }
  return {};
}

// Removes the white space between the tokens of a valid JSON text.
std::string Compact(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false, escaped = false;
  for (char c : s) {
    if (in_string) {
      out += c;
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

std::string JsonReaderError(std::string_view config) {
  auto j = base::ParseJson(config);
  if (!j) return j.error().text();
  return {};
}

}  // namespace

// ---- Health ----------------------------------------------------------------

base::OrderedJson ToJson(const Health& h) {
  base::OrderedJson j = base::OrderedJson::object();
  j["tag"] = h.Tag;
  j["alive"] = h.Alive;
  j["delay"] = h.Delay;
  if (!h.Error.empty()) j["error"] = h.Error;
  return j;
}

base::Result<std::vector<Health>> ParseHealthList(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Unexpected(j.error());
  if (!j->is_array())
    return base::Unexpected(
        Errorf("json: cannot unmarshal %s into a list of health", base::JsonTypeName(*j)));
  std::vector<Health> out;
  for (const base::Json& e : *j) {
    Health h;
    base::ObjectReader r(e, "health");
    r.Str("tag", h.Tag).Bool("alive", h.Alive).Int("delay", h.Delay).Str("error", h.Error);
    if (r.err()) return base::Unexpected(r.err());
    out.push_back(std::move(h));
  }
  return out;
}

// ---- Engine ----------------------------------------------------------------

Engine::Engine() = default;
Engine::~Engine() { (void)Stop(); }  // nobody left to tell

base::Error Engine::Start(std::string_view config) {
  base::MutexLock l(mu);
  if (in) {
    (void)in->Close();  // ending: a failure to close changes nothing
    in.reset();
  }
  auto inst = proxycore::Instance::Start(config);
  if (!inst) return trim(inst.error());
  in = std::move(*inst);
  return {};
}

base::Error Engine::Stop() {
  base::MutexLock l(mu);
  if (!in) return {};
  base::Error e = in->Close();
  in.reset();
  return e;
}

int64_t Engine::Sum(const std::vector<std::string>& names) {
  base::MutexLock l(mu);
  if (!in || !in->HasStats()) return 0;
  int64_t total = 0;
  for (const std::string& n : names) {
    if (auto v = in->Counter(n)) total += *v;
  }
  return total;
}

std::vector<Health> Engine::Observation() {
  std::shared_ptr<proxycore::Instance> inst;
  {
    base::MutexLock l(mu);
    inst = in;
  }
  if (!inst || !inst->HasObservatory()) return {};
  auto res = inst->Observe();
  if (!res) return {};
  std::vector<Health> out;
  for (const proxycore::OutboundStatus& s : *res)
    out.push_back({s.tag, s.alive, s.delay_ms, s.last_error});
  return out;
}

// ---- Process ---------------------------------------------------------------

namespace {

// The answers the child's output reader has read and no request has taken
// yet, and the end of that output once the reader saw it. The child answers
// one line per request, so more than a few waiting means it talks out of
// turn; those beyond the bound are dropped.
class answerQueue {
 public:
  void Put(std::string answer) EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    if (lines_.size() < kMaxWaiting) lines_.push_back(std::move(answer));
    ready_.Fire();
  }
  void End(base::Error e) EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    end_ = std::move(e);
    ready_.Fire();
  }
  // The oldest answer; when there is none, the output's end once it ended;
  // nothing when neither came before deadline.
  std::optional<base::Result<std::string>> Take(base::Clock::time_point deadline) EXCLUDES(mu_) {
    for (;;) {
      base::Event ready;
      {
        base::MutexLock l(mu_);
        if (!lines_.empty()) {
          std::string a = std::move(lines_.front());
          lines_.pop_front();
          return a;
        }
        if (end_) return base::Unexpected(*end_);
        if (ready_.Fired()) ready_ = base::Event();
        ready = ready_;
      }
      if (!ready.WaitUntil(deadline)) return std::nullopt;
    }
  }

 private:
  static constexpr size_t kMaxWaiting = 16;
  base::Mutex mu_;
  std::deque<std::string> lines_ GUARDED_BY(mu_);
  std::optional<base::Error> end_ GUARDED_BY(mu_);
  base::Event ready_ GUARDED_BY(mu_);  // fired by every Put and End since the last wait
};

// Reads the child's output for as long as it lives: answer lines (those
// with the marker) go to the queue, every other line to our standard error.
void readAnswers(LineReader& out, answerQueue& answers) {
  for (;;) {
    std::string partial;
    auto l = out.ReadLine(&partial);
    if (!l) {
      if (!partial.empty())
        (void)WriteAll(2, partial, false, std::nullopt);  // best effort: a log line
      answers.End(l.error());
      return;
    }
    if (l->size() >= kMarker.size() && std::string_view(*l).starts_with(kMarker)) {
      std::string payload = l->substr(kMarker.size());
      while (!payload.empty() && (payload.back() == '\n' || payload.back() == '\r'))
        payload.pop_back();
      answers.Put(std::move(payload));
      continue;
    }
    (void)WriteAll(2, *l, false, std::nullopt);  // best effort: a log line
  }
}

}  // namespace

struct Process::Child {
  pid_t pid = -1;
  int in = -1;  // our end of the child's standard input (a socket)
  std::unique_ptr<LineReader> out;
  answerQueue answers;
  base::Event done;
  std::thread waiter;
  std::thread reader;  // the one reader of out, for the child's whole life
};

Process::Process() = default;
Process::Process(std::string exe) : Exe(std::move(exe)) {}
Process::~Process() { (void)Stop(); }  // nobody left to tell

void Process::forgetLocked() {
  if (!cmd) return;
  if (cmd->reader.joinable()) {
    // A reader still waiting (a grandchild that keeps the pipe open) is
    // woken and ends here.
    cmd->out->Cancel();
    cmd->reader.join();
  }
  if (cmd->waiter.joinable()) cmd->waiter.join();
  int status;
  while (::waitpid(cmd->pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (cmd->in >= 0) ::close(cmd->in);
  cmd.reset();
}

void Process::stopLocked() {
  if (!cmd) return;
  ::close(cmd->in);
  cmd->in = -1;
  if (!cmd->done.WaitFor(StopGrace)) {
    ::kill(cmd->pid, SIGKILL);
    cmd->done.Wait();
  }
  forgetLocked();
}

void Process::giveUpLocked() {
  // A child that does not answer is killed and forgotten at once, so that
  // no later request waits on it or takes its late answer.
  ::kill(cmd->pid, SIGKILL);
  cmd->done.Wait();
  forgetLocked();
}

base::Result<std::string> Process::requestLocked(std::string_view line,
                                                 std::chrono::milliseconds timeout) {
  if (!cmd) return base::Unexpected(base::Error::New("core is not running"));
  auto deadline = base::Clock::now() + timeout;
  std::string msg(line);
  msg += '\n';
  bool timed_out = false;
  if (auto e = WriteAll(cmd->in, msg, true, deadline, &timed_out)) {
    if (!timed_out) return base::Unexpected(Errorf("core: %w", e));
    giveUpLocked();
    return base::Unexpected(base::Error::New("core does not answer"));
  }
  auto r = cmd->answers.Take(deadline);
  if (!r) {
    giveUpLocked();
    return base::Unexpected(base::Error::New("core does not answer"));
  }
  if (!*r) return base::Unexpected(Errorf("core exited: %w", r->error()));
  return std::move(**r);
}

base::Error Process::Start(std::string_view config) {
  base::MutexLock l(mu);
  stopLocked();
  if (std::string e = JsonReaderError(config); !e.empty()) return base::Error::New(e);
  std::string line = Compact(config);

  int in_pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0)
    return SysErr("socketpair", errno);
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(in_pair[0]);
    ::close(in_pair[1]);
    return SysErr("pipe", err);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pair[1], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  std::string exe = Exe.empty() ? std::string("/proc/self/exe") : Exe;
  std::string arg0 = exe, arg1 = "core";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pair[1]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pair[0]);
    ::close(out_pipe[0]);
    return Errorf("fork/exec %s: %s", exe, std::strerror(rc));
  }
  cmd = std::make_unique<Child>();
  cmd->pid = pid;
  cmd->in = in_pair[0];
  cmd->out = std::make_unique<LineReader>(out_pipe[0], 64 * 1024, true, true);
  cmd->reader = std::thread([c = cmd.get()] { readAnswers(*c->out, c->answers); });
  // The waiter only watches: the child is reaped when it is forgotten, so
  // that its pid cannot be reused while a kill may still be sent to it.
  cmd->waiter = std::thread([pid, done = cmd->done] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    base::Event(done).Fire();
  });

  auto answer = requestLocked(line, StartTimeout);
  if (!answer) {
    stopLocked();
    return answer.error();
  }
  if (*answer == "ok") return {};
  stopLocked();
  std::string_view text = *answer;
  if (text.starts_with("err ")) text.remove_prefix(4);
  return base::Error::New(std::string(text));
}

base::Error Process::Stop() {
  base::MutexLock l(mu);
  stopLocked();
  return {};
}

int64_t Process::Sum(const std::vector<std::string>& names) {
  base::MutexLock l(mu);
  if (!cmd) return 0;
  auto answer = requestLocked("sum " + base::Join(names, ","), RequestTimeout);
  if (!answer) return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(answer->data(), answer->data() + answer->size(), v);
  if (ec != std::errc() || p != answer->data() + answer->size() || answer->empty()) return 0;
  return v;
}

std::vector<Health> Process::Observation() {
  base::MutexLock l(mu);
  if (!cmd) return {};
  auto answer = requestLocked("obs", RequestTimeout);
  if (!answer) return {};
  auto list = ParseHealthList(*answer);
  if (!list) return {};
  return std::move(*list);
}

bool Process::Alive() {
  base::MutexLock l(mu);
  return cmd && !cmd->done.Fired();
}

// ---- the child's side --------------------------------------------------------

namespace {

// Answers through a 4 KiB buffer, flushed after every answer.
class Answerer {
 public:
  explicit Answerer(int fd) : fd_(fd) { buf_.reserve(4096); }
  base::Error Send(std::string_view payload) {
    std::string line(kMarker);
    line += payload;
    for (size_t i = kMarker.size(); i < line.size(); i++)
      if (line[i] == '\n') line[i] = ' ';
    line += '\n';
    for (size_t off = 0; off < line.size();) {
      size_t n = std::min(line.size() - off, buf_.capacity() - buf_.size());
      buf_.append(line, off, n);
      off += n;
      if (buf_.size() == buf_.capacity())
        if (auto e = Flush()) return e;
    }
    return Flush();
  }

 private:
  base::Error Flush() {
    auto e = WriteAll(fd_, buf_, false, std::nullopt);
    buf_.clear();
    return e;
  }
  int fd_;
  std::string buf_;
};

}  // namespace

base::Error ServeChild(int in, int out) {
  LineReader r(in, 1024 * 1024, false);
  Answerer w(out);
  auto first = r.ReadLine();
  if (!first) return first.error();
  Engine eng;
  if (auto e = eng.Start(*first)) {
    (void)w.Send("err " + e.text());  // the parent hears the end of input either way
    return e;
  }
  if (auto e = w.Send("ok")) {
    (void)eng.Stop();  // ending: the parent is gone
    return e;
  }
  for (;;) {
    auto line = r.ReadLine();
    if (!line) break;
    std::string_view cmd = base::TrimSpace(*line);
    std::string answer;
    if (cmd.starts_with("sum ")) {
      answer = std::to_string(eng.Sum(base::Split(cmd.substr(4), ",")));
    } else if (cmd == "obs") {
      auto list = eng.Observation();
      if (list.empty()) {
        answer = "null";
      } else {
        base::OrderedJson arr = base::OrderedJson::array();
        for (const Health& h : list) arr.push_back(ToJson(h));
        answer = base::DumpJson(arr);
      }
    } else {
      answer = "err unknown command";
    }
    if (auto e = w.Send(answer)) {
      (void)eng.Stop();  // ending: the parent is gone
      return e;
    }
  }
  (void)eng.Stop();  // ending: the parent closed our input
  return {};
}

// ---- one-off operations ------------------------------------------------------

base::Result<std::chrono::nanoseconds> Delay(const base::Context& ctx, std::string_view config,
                                             std::string_view url,
                                             std::chrono::nanoseconds timeout) {
  auto inst = proxycore::Instance::Start(config);
  if (!inst) return base::Unexpected(trim(inst.error()));
  std::shared_ptr<proxycore::Instance> in = std::move(*inst);
  auto [pctx, cancel] =
      base::WithTimeout(ctx, std::chrono::duration_cast<base::Clock::duration>(timeout));
  auto deadline = *pctx.Deadline();
  proxycore::Dialer dial = [&](const base::Context& c, std::string_view net,
                               std::string_view addr) { return in->Dial(c, net, addr); };
  auto t0 = base::Clock::now();
  auto status = proxycore::HttpGet(pctx, dial, url);
  auto elapsed = base::Clock::now() - t0;
  cancel();
  (void)in->Close();  // ending: a failure to close changes nothing
  if (!status) {
    if (base::Is(pctx.Err(), base::ErrDeadlineExceeded) || base::Clock::now() >= deadline)
      return base::Unexpected(base::Error::New("timeout"));
    return base::Unexpected(trim(status.error()));
  }
  if (*status >= 400) return base::Unexpected(Errorf("HTTP %d", *status));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

base::Error Check(std::string_view config) {
  auto j = base::ParseJson(config);
  if (!j) return j.error();
  if (!j->is_object())
    return Errorf("json: cannot unmarshal %s into a configuration object", base::JsonTypeName(*j));
  auto cfg = proxycore::Load(config);
  if (!cfg) return trim(cfg.error());
  return {};
}

base::Error trim(const base::Error& err) {
  if (!err) return err;
  const std::string& t = err.text();
  size_t at = t.rfind(" > ");
  if (at == std::string::npos) return base::Error::New(t);
  return base::Error::New(t.substr(at + 3));
}

std::string Version() {
  return base::Sprintf("%v.%v.%v", proxycore::kVersion.major, proxycore::kVersion.minor,
                       proxycore::kVersion.patch);
}

}  // namespace stavel::engine
