#include "core/loop/loop.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "core/loop/net.h"
#include "internal/base/log.h"

namespace stavel::core {

namespace {

thread_local IoPool* t_pool = nullptr;  // the pool whose thread this is

base::Mutex g_pool_mu;
std::weak_ptr<IoPool> g_pool GUARDED_BY(g_pool_mu);

// How long an I/O thread keeps looking for work after it had some before it
// sleeps: a flow's next event (the answer to what it just sent, the stack's
// hand-off) is often a few microseconds away, and waking a sleeping thread
// costs more than that.
constexpr auto kSpin = std::chrono::microseconds(50);

}  // namespace

void IoPool::Run(size_t i) {
  asio::io_context& io = *ios_[i];
  std::atomic<int>& state = states_[i].v;
  auto set = [&state](int v) {
    if (state.load(std::memory_order_relaxed) != v) state.store(v, std::memory_order_relaxed);
  };
  auto until = std::chrono::steady_clock::now() + kSpin;
  while (!io.stopped()) {
    if (io.poll() > 0) {
      set(kWorking);
      until = std::chrono::steady_clock::now() + kSpin;
      continue;
    }
    if (std::chrono::steady_clock::now() < until) {
      set(kLooking);
      // On a machine with more runnable threads than cores, looking must
      // not keep another thread from its work.
      std::this_thread::yield();
      continue;
    }
    set(kAsleep);
    if (io.run_one() > 0) {
      set(kWorking);
      until = std::chrono::steady_clock::now() + kSpin;
    }
  }
}

size_t PoolSize() { return std::max<size_t>(2, std::thread::hardware_concurrency()); }

std::shared_ptr<IoPool> IoPool::Shared() {
  base::MutexLock l(g_pool_mu);
  if (auto p = g_pool.lock()) return p;
  auto p = std::make_shared<IoPool>(PoolSize());
  g_pool = p;
  return p;
}

IoPool::IoPool(size_t threads) : resolver_(std::make_unique<Resolver>(blocking_)) {
  threads = std::max<size_t>(threads, 1);
  states_ = std::make_unique<State[]>(threads);
  for (size_t i = 0; i < threads; i++) {
    ios_.push_back(std::make_unique<asio::io_context>(1));
    work_.push_back(asio::make_work_guard(*ios_.back()));
  }
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; i++)
    threads_.emplace_back([this, i] {
      t_pool = this;
      // A handler that throws (none of ours should) ends that handler, not
      // the process.
      for (;;) {
        try {
          Run(i);
          return;
        } catch (const std::exception& e) {
          base::Log().Error("core loop: a handler failed", {{"error", std::string_view(e.what())}});
        }
      }
    });
}

IoPool::~IoPool() {
  blocking_.join();
  work_.clear();
  // Whatever is still queued ends now: its owners are gone.
  for (auto& io : ios_) io->stop();
  for (auto& t : threads_) t.join();
  resolver_.reset();
}

// A context run by one thread is a strand already. A thread that is awake
// and has nothing to do takes the new strand first: a flow started there
// needs no wake-up, and threads that are busy keep their work to themselves.
Executor IoPool::Strand() {
  size_t n = ios_.size(), start = next_++;
  for (size_t k = 0; k < n; k++) {
    size_t i = (start + k) % n;
    // Claimed, so that flows that start together are spread out.
    int looking = kLooking;
    if (states_[i].v.load(std::memory_order_relaxed) == kLooking &&
        states_[i].v.compare_exchange_strong(looking, kWorking, std::memory_order_relaxed))
      return ios_[i]->get_executor();
  }
  return ios_[start % n]->get_executor();
}

bool IoPool::OnPool() const { return t_pool == this; }

IoPool* IoPool::Current() { return t_pool; }

void TaskGroup::Spawn(const Executor& ex, Task<void> t) {
  {
    base::MutexLock l(mu_);
    running_++;
  }
  asio::co_spawn(ex, std::move(t), [this](std::exception_ptr e) {
    if (e) {
      std::string text = FromException(e).Text();
      base::Log().Error("core loop: a task failed", {{"error", std::string_view(text)}});
    }
    Done();
  });
}

void TaskGroup::Done() {
  base::MutexLock l(mu_);
  if (--running_ == 0) cv_.notify_all();
}

void TaskGroup::Wait() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&]() NO_THREAD_SAFETY_ANALYSIS { return running_ == 0; });
}

size_t TaskGroup::Running() {
  base::MutexLock l(mu_);
  return running_;
}

Task<void> Wakeup::Wait() {
  while (!pending_) co_await timer_.async_wait(kAwait);
  pending_ = false;
}

Task<bool> Wakeup::WaitUntil(asio::steady_timer::time_point t) {
  timer_.expires_at(t);  // the one waiter is this one: nothing pending is cut
  while (!pending_) {
    auto [ec] = co_await timer_.async_wait(kAwait);
    if (!ec) break;  // the time ran out
  }
  timer_.expires_at(asio::steady_timer::time_point::max());
  bool got = pending_;
  pending_ = false;
  co_return got;
}

Watch::Watch(const base::Context& ctx, const Executor& ex, std::function<void()> fn)
    : s_(std::make_shared<State>()), done_(ctx.Done()) {
  s_->fn = std::move(fn);
  {
    base::MutexLock l(s_->mu);
    s_->ex = ex;
  }
  std::weak_ptr<State> w = s_;
  sub_ = done_.Subscribe([w] {
    auto s = w.lock();
    if (!s) return;
    base::MutexLock l(s->mu);
    if (!s->armed) return;
    asio::post(s->ex, [s] {
      {
        base::MutexLock l2(s->mu);
        if (!s->armed) return;
        s->armed = false;
      }
      s->fn();
    });
  });
}

Watch::~Watch() {
  {
    base::MutexLock l(s_->mu);
    s_->armed = false;
    s_->ex = Executor();
  }
  done_.Unsubscribe(sub_);
}

base::Error FromException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return base::Error::New(x.what());
  } catch (...) {
    return base::Error::New("unknown failure");
  }
}

}  // namespace stavel::core
