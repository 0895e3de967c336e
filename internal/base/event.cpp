#include "internal/base/event.h"

#include <vector>

namespace stavel::base {

Event::Event() : s_(std::make_shared<State>()) {}

void Event::Fire() {
  std::map<uint64_t, std::function<void()>> subs;
  {
    std::lock_guard l(s_->mu);
    if (s_->fired) return;
    s_->fired = true;
    subs.swap(s_->subs);
  }
  s_->cv.notify_all();
  for (auto& [id, fn] : subs) fn();
}

bool Event::Fired() const {
  std::lock_guard l(s_->mu);
  return s_->fired;
}

void Event::Wait() const {
  std::unique_lock l(s_->mu);
  s_->cv.wait(l, [&] { return s_->fired; });
}

bool Event::WaitFor(std::chrono::steady_clock::duration d) const {
  return WaitUntil(std::chrono::steady_clock::now() + d);
}

bool Event::WaitUntil(std::chrono::steady_clock::time_point t) const {
  std::unique_lock l(s_->mu);
  return s_->cv.wait_until(l, t, [&] { return s_->fired; });
}

uint64_t Event::Subscribe(std::function<void()> fn) const {
  {
    std::lock_guard l(s_->mu);
    if (!s_->fired) {
      uint64_t id = s_->next++;
      s_->subs.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Event::Unsubscribe(uint64_t id) const {
  if (id == 0) return;
  std::lock_guard l(s_->mu);
  s_->subs.erase(id);
}

}  // namespace stavel::base
