// A group of tasks that belong together: each runs on a thread of its own,
// the group's context ends them all at once, and the group waits for every
// one of them (also at its destruction), so that nothing is detached and
// nothing outlives what it uses.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"

namespace stavel::base {

class TaskGroup {
 public:
  // A group whose context ends only with Cancel.
  TaskGroup();
  // Cancels, then waits for every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context, for the tasks to end with: it ends at Cancel.
  const Context& ctx() const { return ctx_; }
  // Starts fn on a thread of its own; an error when no thread can be made
  // (fn does not run then). A task may start further tasks. Tasks that
  // ended are joined here, so that a long-lived group holds only the ones
  // still running.
  Error Go(std::function<void()> fn) EXCLUDES(mu_);
  // Ends the group's context; the tasks end as they notice.
  void Cancel();
  // Returns once every task has ended, also those started meanwhile by
  // other tasks. Never from a task of the group's own.
  void Wait() EXCLUDES(mu_);

 private:
  struct task {
    std::jthread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Context ctx_;
  CancelFunc cancel_;
  Mutex mu_;
  std::list<task> tasks_ GUARDED_BY(mu_);
};

}  // namespace stavel::base
