#include "internal/base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace stavel::base {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, CancelEndsTheTasksAndWaitJoinsThemAllWithTheirChildren) {
  std::atomic<int> ended{0};
  TaskGroup g;
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(g.Go([&] {
      // Waits for the cancel, then starts a task of its own before it ends.
      (void)g.ctx().Sleep(1h);  // expected: cut by the cancel
      ASSERT_FALSE(g.Go([&] { ++ended; }));
      ++ended;
    }));
  }
  EXPECT_FALSE(g.ctx().Err());
  g.Cancel();
  g.Wait();
  EXPECT_TRUE(g.ctx().Err());
  EXPECT_EQ(ended.load(), 8) << "Wait also waits for the tasks the tasks started";
}

TEST(TaskGroup, TheDestructorCancelsAndWaitsAndEndedTasksAreJoinedAsTheGroupGoesOn) {
  std::atomic<int> ended{0};
  {
    TaskGroup g;
    // Many short tasks one after another: each Go joins the ones that ended.
    for (int i = 0; i < 200; ++i) ASSERT_FALSE(g.Go([&] { ++ended; }));
    ASSERT_FALSE(g.Go([&] {
      (void)g.ctx().Sleep(1h);  // expected: cut by the destructor's cancel
      ++ended;
    }));
  }
  EXPECT_EQ(ended.load(), 201);
}

}  // namespace
}  // namespace stavel::base
