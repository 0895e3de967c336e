// The proxy-core host: the in-process host (`Engine`), the child-process host
// (`Process`) that runs `staveld core` and talks to it over a line protocol,
// the child's side of that protocol (`ServeChild`), one-off delay probes and
// configuration checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/event.h"
#include "internal/base/json.h"
#include "internal/base/thread_annotations.h"

namespace stavel::core {
class Instance;
}

namespace stavel::engine {

// The health of one outbound as the observatory reports it.
struct Health {
  std::string Tag;
  bool Alive = false;
  int64_t Delay = 0;  // milliseconds
  std::string Error;  // left out of the JSON when empty

  bool operator==(const Health&) const = default;
};

// {"tag", "alive", "delay", "error"?} in that order.
base::OrderedJson ToJson(const Health& h);
// A JSON array of Health; null (or anything but an array) is an error.
base::Result<std::vector<Health>> ParseHealthList(std::string_view text);

// The in-process host: at most one running proxy-core instance.
class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  base::Error Start(std::string_view config) EXCLUDES(mu);
  base::Error Stop() EXCLUDES(mu);
  int64_t Sum(const std::vector<std::string>& names) EXCLUDES(mu);
  // Empty when there is no instance, no observatory or no result yet.
  std::vector<Health> Observation() EXCLUDES(mu);

 private:
  base::Mutex mu;
  std::shared_ptr<core::Instance> in GUARDED_BY(mu);
};

// The child-process host: runs `Exe core` and speaks the line protocol over
// its standard input and output.
class Process {
 public:
  Process();
  explicit Process(std::string exe);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The service's own executable; the child is `Exe core`. Empty means
  // this very program.
  std::string Exe;
  // How long the child may take to answer its configuration, a request, and
  // to exit after its input was closed. Tests shorten them.
  std::chrono::milliseconds StartTimeout{30000};
  std::chrono::milliseconds RequestTimeout{5000};
  std::chrono::milliseconds StopGrace{3000};

  base::Error Start(std::string_view config) EXCLUDES(mu);
  base::Error Stop() EXCLUDES(mu);                                  // always succeeds
  int64_t Sum(const std::vector<std::string>& names) EXCLUDES(mu);  // 0 when no answer
  std::vector<Health> Observation() EXCLUDES(mu);                   // empty when no answer
  // A child was started and has not exited.
  bool Alive() EXCLUDES(mu);

  struct Child;  // the running child, its pipes, its waiter and its reader

 private:
  void stopLocked() REQUIRES(run) EXCLUDES(mu);
  base::Result<std::string> requestLocked(std::string_view line, std::chrono::milliseconds timeout)
      REQUIRES(run) EXCLUDES(mu);
  void forgetLocked() REQUIRES(run) EXCLUDES(mu);
  void giveUpLocked() REQUIRES(run) EXCLUDES(mu);
  // One request, unless a start or stop holds the exchange lock.
  base::Result<std::string> ask(std::string_view line) EXCLUDES(run, mu);

  // The exchange lock: a start, a stop and every request hold it for the
  // whole exchange with the child, so that requests go one at a time. Sum
  // and Observation do not wait for it: while a start or a stop holds it
  // they answer as a core that gives no answer does.
  base::Mutex run ACQUIRED_BEFORE(mu);
  std::unique_ptr<Child> cmd GUARDED_BY(run);
  // Held only for a moment, never across the pipes or a start: what Alive
  // reads, so that it answers at once also while a core starts.
  base::Mutex mu;
  std::optional<base::Event> exited GUARDED_BY(mu);  // the running child's end
};

// The child's side of the protocol on these file descriptors: the first line
// is the configuration, then "sum a,b,..." and "obs" until the input ends.
// Fails (exit status 1) when the first line never came or the start failed.
base::Error ServeChild(int in, int out);

// One delay probe: a throw-away instance from config, a GET of url through it
// within timeout. Plain http:// and https:// URLs are supported.
base::Result<std::chrono::nanoseconds> Delay(const base::Context& ctx, std::string_view config,
                                             std::string_view url,
                                             std::chrono::nanoseconds timeout);

// Whether the proxy core accepts config, without starting it.
base::Error Check(std::string_view config);

// The text after the last " > " of err's text (the innermost level).
base::Error trim(const base::Error& err);

// The proxy core's version, "26.3.27".
std::string Version();

}  // namespace stavel::engine
