// A one-shot broadcast event and a capacity-1 mailbox.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace stavel::base {

// Event fires once and stays fired; every waiter, present and future, sees it.
// Copies share one state. Replace the Event (not reset it) to signal again.
class Event {
 public:
  Event();

  void Fire();
  bool Fired() const;
  void Wait() const;
  // True when fired before the time ran out.
  bool WaitFor(std::chrono::steady_clock::duration d) const;
  bool WaitUntil(std::chrono::steady_clock::time_point t) const;

  // Calls fn once, on the firing thread (or at once when already fired).
  // The returned id removes it with Unsubscribe before it runs.
  uint64_t Subscribe(std::function<void()> fn) const;
  void Unsubscribe(uint64_t id) const;

  bool operator==(const Event& o) const { return s_ == o.s_; }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
    uint64_t next = 1;
    std::map<uint64_t, std::function<void()>> subs;
  };
  std::shared_ptr<State> s_;
};

// Mailbox holds at most one value: a send while full is dropped, so bursts of
// requests collapse into one.
template <typename T>
class Mailbox {
 public:
  // False when the box was full and v was dropped.
  bool TrySend(T v) {
    std::lock_guard l(mu_);
    if (v_) return false;
    v_ = std::move(v);
    cv_.notify_one();
    return true;
  }
  std::optional<T> TryReceive() {
    std::lock_guard l(mu_);
    std::optional<T> out = std::move(v_);
    v_.reset();
    return out;
  }
  // Waits up to d for a value.
  std::optional<T> ReceiveFor(std::chrono::steady_clock::duration d) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, d, [&] { return v_.has_value(); });
    std::optional<T> out = std::move(v_);
    v_.reset();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> v_;
};

}  // namespace stavel::base
