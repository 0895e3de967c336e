/*
 * Keeps a std::jthread per task in a list under mu_; destroying an entry joins its thread, so Go
 * and Wait move entries out and destroy them unlocked.
 */
#include "internal/base/tasks.h"

#include <system_error>
#include <utility>

namespace stavel::base {

TaskGroup::TaskGroup() { std::tie(ctx_, cancel_) = WithCancel(Context()); }

TaskGroup::~TaskGroup() {
  Cancel();
  Wait();
}

Error TaskGroup::Go(std::function<void()> fn) {
  std::list<task> finished;  // joined when it goes, outside the lock
  // Declared after finished, so it is released before those joins.
  MutexLock l(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    tasks_.push_back(task{std::jthread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          }),
                          done});
  } catch (const std::system_error& e) {
    return Errorf("start a task: %s", e.what());
  }
  return {};
}

void TaskGroup::Cancel() { cancel_(); }

void TaskGroup::Wait() {
  // A task being joined may call Go, which takes mu_ and adds an entry, so this repeats until the
  // list is empty.
  for (;;) {
    std::list<task> all;
    {
      MutexLock l(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    all.clear();  // joins
  }
}

}  // namespace stavel::base
