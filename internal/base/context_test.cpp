#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <any>
#include <thread>

#include "internal/base/event.h"

namespace stavel::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesWaiterOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithTimeout(ctx, 1h);
  Error got;
  std::thread t([&, c = child] { got = c.Sleep(1h); });
  std::this_thread::sleep_for(20ms);
  cancel();
  t.join();
  EXPECT_TRUE(Is(got, ErrCanceled));
  EXPECT_EQ(child.Err().Text(), "context canceled");
  child_cancel();
}

TEST(Context, DeadlineEndsWaitAndInheritsDown) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto [child, cc] = WithTimeout(ctx, 1h);  // the parent's earlier deadline holds
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_LE(*child.Deadline(), *ctx.Deadline());
  Event never;
  Error got = child.WaitEvent(never);
  EXPECT_TRUE(Is(got, ErrDeadlineExceeded));
  EXPECT_EQ(got.Text(), "context deadline exceeded");
  cancel();
  cc();
}

TEST(Context, ValuesSurviveWithoutCancel) {
  auto [ctx, cancel] = WithCancel(WithValue(Context::Background(), "req", std::string("42")));
  Context detached = WithoutCancel(ctx);
  cancel();
  EXPECT_TRUE(ctx.Err());
  EXPECT_FALSE(detached.Err());
  EXPECT_FALSE(detached.Deadline());
  ASSERT_NE(detached.Value("req"), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*detached.Value("req")), "42");
  EXPECT_EQ(detached.Value("other"), nullptr);
  EXPECT_FALSE(detached.Done().WaitFor(5ms));
  // A child of a cancelled context starts cancelled.
  auto [late, lc] = WithCancel(ctx);
  EXPECT_TRUE(Is(late.Err(), ErrCanceled));
  lc();
}

// A request's operation that ignores its client's departure but not the
// service's stop: the values of the request, the end of either context.
TEST(Context, MergeEndsWithEitherAndKeepsTheParentsValues) {
  auto [service, stop] = WithCancel(Context::Background());
  auto [request, leave] = WithCancel(WithValue(Context::Background(), "peer", 7));

  auto [op, done] = Merge(WithoutCancel(request), service);
  leave();  // the client goes away: the operation goes on
  EXPECT_FALSE(op.Err());
  ASSERT_NE(op.Value("peer"), nullptr);
  EXPECT_EQ(std::any_cast<int>(*op.Value("peer")), 7);
  Error got;
  std::thread t([&, c = op] { got = c.Sleep(1h); });
  std::this_thread::sleep_for(20ms);
  stop();  // the service stops: it ends, with the service's error
  t.join();
  EXPECT_TRUE(Is(got, ErrCanceled));
  done();

  // Either side ends it, also when it ended before the merge; the earlier
  // deadline of the two holds; one that never ends changes nothing.
  auto [ended, end] = WithCancel(Context::Background());
  end();
  EXPECT_TRUE(Is(Merge(Context::Background(), ended).first.Err(), ErrCanceled));
  EXPECT_TRUE(Is(Merge(ended, Context::Background()).first.Err(), ErrCanceled));
  auto [soon, sc] = WithTimeout(Context::Background(), 30ms);
  auto [m, mc] = Merge(Context::Background(), soon);
  ASSERT_TRUE(m.Deadline().has_value());
  EXPECT_TRUE(Is(m.WaitEvent(Event()), ErrDeadlineExceeded));
  auto [free, fc] = Merge(Context::Background(), WithoutCancel(soon));
  EXPECT_FALSE(free.Deadline().has_value());
  EXPECT_FALSE(free.Err());
  fc();
  EXPECT_TRUE(Is(free.Err(), ErrCanceled));
  sc();
  mc();
}

TEST(Context, WaitEventOutcomes) {
  Context bg;
  Event ev;
  EXPECT_TRUE(Is(bg.WaitEvent(ev, 10ms), ErrTimeout));
  std::thread t([ev]() mutable {
    std::this_thread::sleep_for(10ms);
    ev.Fire();
  });
  EXPECT_FALSE(bg.WaitEvent(ev, 10s));
  t.join();
  EXPECT_FALSE(bg.WaitEvent(ev));  // an event stays fired
}

TEST(Event, BroadcastsToEveryWaiterAndLateSubscribers) {
  Event ev;
  std::atomic<int> woke = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, ev] {
      ev.Wait();
      ++woke;
    });
  ev.Fire();
  ev.Fire();  // a second fire is a no-op
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke, 8);
  bool called = false;
  ev.Subscribe([&] { called = true; });
  EXPECT_TRUE(called);
}

TEST(Mailbox, SecondSendIsDroppedUntilReceived) {
  Mailbox<int> box;
  EXPECT_TRUE(box.TrySend(1));
  EXPECT_FALSE(box.TrySend(2));
  EXPECT_EQ(box.TryReceive(), 1);
  EXPECT_EQ(box.TryReceive(), std::nullopt);
  EXPECT_EQ(box.ReceiveFor(1ms), std::nullopt);
  EXPECT_TRUE(box.TrySend(3));
  EXPECT_EQ(box.ReceiveFor(1s), 3);
}

}  // namespace
}  // namespace stavel::base
