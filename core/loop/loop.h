// The core's event loop: one pool of I/O threads (about one per core, however
// many flows there are) that every flow, outbound, transport, lookup and
// probe runs on as C++20 coroutines. A flow's coroutines share one strand of
// the pool, so that what a flow owns is touched by one thread at a time
// without locks; state shared between strands is behind a base::Mutex.
//
// Coroutines here never throw across our code: every asynchronous call is
// awaited with asio::as_tuple and its error code turned into a base::Error.
// Cancellation is the owner's Close() (which ends every pending operation of
// a stream) or a base::Context that a dial or lookup watches.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"

namespace stavel::core {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

// Awaits an asynchronous operation without exceptions: co_await
// op(..., kAwait) gives a tuple of the error code and the results.
inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

class Resolver;

// How many threads of the pool may block in a system call (the system's
// name lookups, walks of its socket tables).
inline constexpr size_t kBlockingThreads = 4;

// The I/O threads. One pool serves the whole process: the first user starts
// it, and it is joined when the last user lets go of it. Nothing that runs on
// the pool may hold the last reference (it would join its own thread).
//
// Each thread runs an io_context of its own, and a strand is one of those
// contexts, handed out in turn: a flow's work stays on one thread and one
// epoll set, and a hand-off to a flow wakes that thread alone. (One context
// shared by every thread woke an idle thread per post; at a few hundred
// thousand posts a second those wake-ups cost more than the flows' work.)
class IoPool {
 public:
  static std::shared_ptr<IoPool> Shared();
  explicit IoPool(size_t threads);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // A new strand: the executor of one flow, probe or lookup.
  Executor Strand();
  size_t Threads() const { return threads_.size(); }
  // Whether the calling thread is one of the pool's.
  bool OnPool() const;
  Resolver& resolver() { return *resolver_; }
  // The few threads for calls that block (a walk of the system's socket
  // tables), so that they never hold up the I/O threads.
  asio::thread_pool& blocking() { return blocking_; }
  // The pool whose thread calls this, or nullptr off the pool.
  static IoPool* Current();

 private:
  // What a thread is doing, for Strand's choice.
  static constexpr int kAsleep = 0, kLooking = 1, kWorking = 2;
  struct alignas(64) State {
    std::atomic<int> v{kAsleep};
  };
  void Run(size_t i);

  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<Guard> work_;
  std::atomic<size_t> next_{0};
  std::unique_ptr<State[]> states_;
  asio::thread_pool blocking_{kBlockingThreads};
  std::unique_ptr<Resolver> resolver_;
  std::vector<std::jthread> threads_;  // last: they start once the rest exists
};

// The number of I/O threads of the shared pool: one per core, at least two.
size_t PoolSize();

// Coroutines that their owner waits for before it goes: nothing is left
// running unowned. Spawn and Wait may be called from any thread; Wait not
// from the pool's own threads.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Spawn(const Executor& ex, Task<void> t);
  void Wait();
  size_t Running();

 private:
  void Done();
  base::Mutex mu_;
  std::condition_variable_any cv_;
  size_t running_ GUARDED_BY(mu_) = 0;
};

// A wake-up of one waiting coroutine, confined to one executor: Wait
// returns once Notify was called since the last Wait returned.
class Wakeup {
 public:
  explicit Wakeup(const Executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  Task<void> Wait();
  // Wait, or until the time point; true when notified.
  Task<bool> WaitUntil(asio::steady_timer::time_point t);
  void Notify() {
    pending_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

// Calls fn on ex once ctx ends, unless the watch has gone before. The watch
// is created and destroyed on ex.
class Watch {
 public:
  Watch(const base::Context& ctx, const Executor& ex, std::function<void()> fn);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  // The context's subscriber may outlive the watch and the pool (it is
  // dropped on the thread that fires the context), so it holds nothing of
  // the pool's once the watch has gone.
  struct State {
    base::Mutex mu;
    Executor ex GUARDED_BY(mu);
    bool armed GUARDED_BY(mu) = true;
    std::function<void()> fn;  // called on ex only
  };
  std::shared_ptr<State> s_;
  base::Event done_;
  uint64_t sub_ = 0;
};

// The error of a coroutine that ended by an exception (a library's, or
// memory running out): its text, never a crash.
base::Error FromException(std::exception_ptr e);

namespace detail {
template <class T>
T Fail(base::Error e) {
  if constexpr (std::is_same_v<T, base::Error>)
    return e;
  else
    return base::Unexpected(std::move(e));
}
}  // namespace detail

// Runs t on ex and blocks the caller until it ends: the blocking facade for
// callers off the loop (Instance::Dial, HttpGet, the service). Never called
// from the pool's threads. T is base::Error or a base::Result.
template <class T>
T Await(const Executor& ex, Task<T> t) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(ex, std::move(t), [&p](std::exception_ptr e, T v) {
    if (e)
      p.set_value(detail::Fail<T>(FromException(e)));
    else
      p.set_value(std::move(v));
  });
  return f.get();
}

// Runs f (a blocking call) on the calling pool's blocking threads and
// resumes on the caller's executor. T is base::Error or a base::Result.
template <class T, class F>
Task<T> OffLoop(F f) {
  IoPool* pool = IoPool::Current();
  if (!pool) co_return f();
  auto body = [f = std::move(f)]() mutable -> Task<T> { co_return f(); };
  auto [e, v] = co_await asio::co_spawn(pool->blocking(), std::move(body),
                                        asio::as_tuple(asio::use_awaitable));
  if (e) co_return detail::Fail<T>(FromException(e));
  co_return std::move(v);
}

}  // namespace stavel::core
