// The child-process host: `staveld core` under base::Process, spoken to over
// its standard input and output.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>
#include <optional>

#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/engine/engine.h"
#include "internal/engine/pipes.h"

namespace stavel::engine {

using base::Errorf;
using detail::kMarker;
using detail::LineReader;

namespace {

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
  if (!j) return j.error().Text();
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

// The child's log lines (at Debug, one per failed flow) reach our standard
// error at a bounded rate: a burst, then a steady few a second; the rest are
// counted, and the count is logged once lines pass again.
class logBudget {
 public:
  static constexpr double kBurst = 100, kPerSecond = 20;
  bool Take() {
    auto now = base::Clock::now();
    tokens_ =
        std::min(kBurst, tokens_ + kPerSecond * std::chrono::duration<double>(now - last_).count());
    last_ = now;
    if (tokens_ < 1) {
      ++dropped_;
      return false;
    }
    tokens_ -= 1;
    if (dropped_ > 0) {
      base::Log().Warn("core log lines dropped", {{"count", dropped_}});
      dropped_ = 0;
    }
    return true;
  }

 private:
  double tokens_ = kBurst;
  base::Clock::time_point last_ = base::Clock::now();
  int64_t dropped_ = 0;
};

// Reads the child's output for as long as it lives: answer lines (those
// with the marker) go to the queue, every other line to our standard error.
void readAnswers(LineReader& out, answerQueue& answers) {
  logBudget budget;
  for (;;) {
    std::string partial;
    auto l = out.ReadLine(&partial);
    if (!l) {
      if (!partial.empty() && budget.Take())
        (void)detail::WriteFd(2, partial);  // best effort: a log line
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
    if (budget.Take()) (void)detail::WriteFd(2, *l);  // best effort: a log line
  }
}

}  // namespace

struct Process::Child {
  std::unique_ptr<detail::ChildPipes> pipes;
  std::unique_ptr<LineReader> out;
  answerQueue answers;
  base::Event done;
  // Ending kill's context kills the child; only the waiter touches proc.
  std::optional<base::Process> proc;
  base::CancelFunc kill;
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
    cmd->pipes->Cancel();
    cmd->reader.join();
  }
  if (cmd->waiter.joinable()) cmd->waiter.join();
  cmd.reset();
  base::MutexLock l(mu);
  exited.reset();
}

void Process::stopLocked() {
  if (!cmd) return;
  cmd->pipes->CloseInput();
  if (!cmd->done.WaitFor(StopGrace)) {
    cmd->kill();
    cmd->done.Wait();
  }
  forgetLocked();
}

void Process::giveUpLocked() {
  // A child that does not answer is killed and forgotten at once, so that
  // no later request waits on it or takes its late answer.
  cmd->kill();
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
  if (auto e = cmd->pipes->Write(msg, deadline, &timed_out)) {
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
  base::MutexLock l(run);
  stopLocked();
  if (std::string e = JsonReaderError(config); !e.empty()) return base::Error::New(e);
  std::string line = Compact(config);

  auto pipes = detail::ChildPipes::Make();
  if (!pipes) return pipes.error();
  base::ProcessOptions o;
  (*pipes)->Give(o);
  // A console-mode service's Ctrl+C is the service's to handle: the core
  // ends when the service ends it.
  o.ownGroup = true;
  std::string exe = Exe.empty() ? detail::SelfExe() : Exe;
  auto proc = base::Process::Start({exe, "core"}, o);
  (*pipes)->Started();
  if (!proc) return proc.error();
  cmd = std::make_unique<Child>();
  cmd->pipes = std::move(*pipes);
  cmd->proc = std::move(*proc);
  cmd->out = std::make_unique<LineReader>(
      [p = cmd->pipes.get()](char* buf, size_t n) { return p->Read(buf, n); }, 64 * 1024);
  cmd->reader = std::thread([c = cmd.get()] { readAnswers(*c->out, c->answers); });
  auto [kctx, kill] = base::WithCancel(base::Context());
  cmd->kill = kill;
  // The waiter reaps the child only after it has ended or was killed
  // through kctx, so that no kill can reach a process that reused its id.
  cmd->waiter = std::thread([c = cmd.get(), kctx = kctx] {
    (void)c->proc->Wait(kctx);  // the end is all the host needs to know
    base::Event(c->done).Fire();
  });
  {
    base::MutexLock ml(mu);
    exited = cmd->done;
  }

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
  base::MutexLock l(run);
  stopLocked();
  return {};
}

base::Result<std::string> Process::ask(std::string_view line) {
  // A start or a stop under way (up to StartTimeout) is not waited for:
  // the sampler asks again a second later.
  if (!run.try_lock()) return base::Unexpected(base::Error::New("core is starting or stopping"));
  base::Result<std::string> answer = base::Unexpected(base::Error::New("core is not running"));
  if (cmd) answer = requestLocked(line, RequestTimeout);
  run.unlock();
  return answer;
}

int64_t Process::Sum(const std::vector<std::string>& names) {
  auto answer = ask("sum " + base::Join(names, ","));
  if (!answer) return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(answer->data(), answer->data() + answer->size(), v);
  if (ec != std::errc() || p != answer->data() + answer->size() || answer->empty()) return 0;
  return v;
}

std::vector<Health> Process::Observation() {
  auto answer = ask("obs");
  if (!answer) return {};
  auto list = ParseHealthList(*answer);
  if (!list) return {};
  return std::move(*list);
}

bool Process::Alive() {
  base::MutexLock l(mu);
  return exited && !exited->Fired();
}

}  // namespace stavel::engine
