#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "internal/base/interrupt.h"

namespace stavel::base {
namespace {

using namespace std::chrono_literals;

// The first signal ends every context handed out, one asked for later is
// ended already, and later signals leave the process running.
TEST(Interrupt, FirstSignalEndsEveryContext) {
  Context a = InterruptContext({.terminate = true});
  Context b = InterruptContext();
  EXPECT_FALSE(a.Err());
  EXPECT_FALSE(b.Err());
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_TRUE(a.Done().WaitFor(10s));
  EXPECT_TRUE(b.Done().WaitFor(10s));
  EXPECT_TRUE(a.Err());
  EXPECT_TRUE(InterruptContext().Err());
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
}

}  // namespace
}  // namespace stavel::base
