/*
 * Runs the proxy core inside this process and serves it to a parent process one line at a time.
 * Engine keeps the current instance behind a mutex; ServeChild owns an Engine, feeds it the first
 * input line as its configuration and then turns each further line into one answer. Delay and
 * Check use no Engine: the one starts an instance of its own, the other only loads the text.
 * Errors of a start, a load or a probe's request pass through trim.
 */
#include "internal/engine/engine.h"

#include <cstring>

#include "core/core.h"
#include "internal/base/strings.h"
#include "internal/engine/pipes.h"

namespace stavel::engine {

using base::Errorf;
using detail::kMarker;
using detail::LineReader;

// ---- Engine ----------------------------------------------------------------

Engine::Engine() = default;
Engine::~Engine() { (void)Stop(); }  // nobody left to tell

base::Error Engine::Start(std::string_view config) {
  base::MutexLock l(mu);
  // The old instance goes before the new one is tried, so a refused configuration leaves none
  // running. The lock is held throughout, and the other methods wait for it.
  if (in) {
    (void)in->Close();  // ending: a failure to close changes nothing
    in.reset();
  }
  auto inst = core::Instance::Start(config);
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
    // A name without a counter adds nothing: 5, unknown and 7 sum to 12.
    if (auto v = in->Counter(n)) total += *v;
  }
  return total;
}

std::vector<Health> Engine::Observation() {
  std::shared_ptr<core::Instance> inst;
  {
    // Only the pointer is copied under the lock; shared ownership keeps the instance in memory if
    // Stop or Start drops it while Observe runs.
    base::MutexLock l(mu);
    inst = in;
  }
  if (!inst || !inst->HasObservatory()) return {};
  auto res = inst->Observe();
  if (!res) return {};
  std::vector<Health> out;
  for (const core::OutboundStatus& s : *res)
    out.push_back({s.tag, s.alive, s.delayMs, s.lastError});
  return out;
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
    // A line feed in the payload would end the answer early and shift each later answer by one.
    for (size_t i = kMarker.size(); i < line.size(); i++)
      if (line[i] == '\n') line[i] = ' ';
    line += '\n';
    // A line longer than the buffer goes out in pieces: with a capacity of 4096, 10000 bytes leave
    // as 4096, 4096 and 1808.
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
    auto e = detail::WriteFd(fd_, buf_);
    buf_.clear();
    return e;
  }
  int fd_;
  std::string buf_;
};

}  // namespace

base::Error ServeChild(int in, int out) {
  LineReader r([in](char* buf, size_t n) { return detail::ReadFd(in, buf, n); }, 1024 * 1024);
  Answerer w(out);
  auto first = r.ReadLine();
  if (!first) return first.error();
  Engine eng;
  if (auto e = eng.Start(*first)) {
    (void)w.Send("err " + e.Text());  // the parent hears the end of input either way
    return e;
  }
  if (auto e = w.Send("ok")) {
    (void)eng.Stop();  // ending: the parent is gone
    return e;
  }
  for (;;) {
    // Any failed read, the end of input included, ends the loop, and the child still returns
    // success.
    auto line = r.ReadLine();
    if (!line) break;
    std::string_view cmd = base::TrimSpace(*line);
    std::string answer;
    // The line is already trimmed, so "sum " without names arrives as "sum" and falls through to
    // the unknown command.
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
  auto inst = core::Instance::Start(config);
  if (!inst) return base::Unexpected(trim(inst.error()));
  std::shared_ptr<core::Instance> in = std::move(*inst);
  auto [pctx, cancel] =
      base::WithTimeout(ctx, std::chrono::duration_cast<base::Clock::duration>(timeout));
  auto deadline = *pctx.Deadline();
  auto t0 = base::Clock::now();
  auto status = in->HttpGet(pctx, url);
  // Taken before cancel and Close, so the shutdown does not count as delay.
  auto elapsed = base::Clock::now() - t0;
  cancel();
  (void)in->Close();  // ending: a failure to close changes nothing
  if (!status) {
    // The clock is asked too, so a failure at or past the deadline reads as a timeout even when
    // the context does not say so.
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
  // Any JSON value gets past the parser; [1, 2] is refused here by its type name.
  if (!j->is_object())
    return Errorf("json: cannot unmarshal %s into a configuration object", base::JsonTypeName(*j));
  auto cfg = core::Load(config);
  if (!cfg) return trim(cfg.error());
  return {};
}

base::Error trim(const base::Error& err) {
  if (!err) return err;
  const std::string& t = err.Text();
  size_t at = t.rfind(" > ");
  if (at == std::string::npos) return base::Error::New(t);
  return base::Error::New(t.substr(at + 3));
}

std::string Version() {
  return base::Sprintf("%v.%v.%v", core::kVersion.major, core::kVersion.minor,
                       core::kVersion.patch);
}

}  // namespace stavel::engine
