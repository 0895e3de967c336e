/*
 * Checks UI's status watch, its action runner and its starting state against a FakeBackend that
 * records calls in log(). The watch tests run Watch on a thread through watchRun and steer it with
 * prepared answers, errors and wake.Send(). The action tests start an operation with Toggle,
 * Select or act, wait until busy_() is empty and then read the results. That wait is the
 * synchronisation point: act clears busy and queues the message under one lock, after the
 * operation has returned.
 */
#include "internal/ui/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/ui/fake_test.h"

namespace stavel::ui {
namespace {

using namespace std::chrono_literals;

struct counter : Invalidator {
  // Atomic because Invalidate is called from the watch's thread while the test's thread reads n.
  std::atomic<int> n{0};
  void Invalidate() override { ++n; }
};

// Runs Watch for the length of a scope. ctx is declared before t, so it exists when the thread
// starts; the thread captures this, so the object must stay in place, and the UI must be declared
// before it.
struct watchRun {
  UI& ui;
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Context::Background());
  std::thread t;
  explicit watchRun(UI& u) : ui(u) {
    t = std::thread([this] { ui.Watch(ctx.first); });
  }
  ~watchRun() {
    // Cancel first: Watch returns only when its context ends, so the join would otherwise hang.
    ctx.second();
    t.join();
  }
};

TEST(UIWatch, FirstStatusThenLongPollFromZero) {
  auto b = std::make_shared<FakeBackend>();
  b->statuses.push_back(signedIn("disconnected", 0));
  counter inv;
  UI ui(b, &inv, "v0.4.3");
  std::vector<std::pair<StatusPtr, base::Error>> seen;
  std::mutex seenMu;
  ui.OnStatus = [&](StatusPtr s, base::Error e) {
    std::lock_guard l(seenMu);
    seen.emplace_back(s, e);
  };
  {
    watchRun w(ui);
    ASSERT_TRUE(b->waitCalls(2));
    // The service just started: the counter is 0 and the watch still waits
    // for the next change instead of asking again at once.
    EXPECT_EQ(b->log(), (std::vector<std::string>{"status", "wait 0"}));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(b->log().size(), 2u);
  }
  ASSERT_TRUE(ui.status_());
  EXPECT_EQ(ui.status_()->State, "disconnected");
  EXPECT_FALSE(ui.offline_());
  EXPECT_GE(inv.n.load(), 1);
  std::lock_guard l(seenMu);
  // One call only: when the long poll is ended by cancelling, Watch returns before it reaches
  // OnStatus.
  ASSERT_EQ(seen.size(), 1u);
  // Compares pointers: the callback gets the very object that status_ returns.
  EXPECT_EQ(seen[0].first, ui.status_());
  EXPECT_FALSE(seen[0].second);
}

TEST(UIWatch, ServiceStoppedAsksEveryPauseAndWakesAtOnce) {
  auto b = std::make_shared<FakeBackend>();
  b->statusErr = base::Errorf("%w (dial: no such file)", ipc::ErrNotRunning);
  UI ui(b, nullptr, "v0.4.3");
  watchRun w(ui);
  ASSERT_TRUE(b->waitCalls(1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(b->log().size(), 1u) << "the watch must pause after a failure";
  EXPECT_FALSE(ui.status_());
  EXPECT_TRUE(base::Is(ui.offline_(), ipc::ErrNotRunning));
  const auto t0 = std::chrono::steady_clock::now();
  ui.wake.Send();
  ASSERT_TRUE(b->waitCalls(2));
  // About 300 ms of the 2 s pause are gone, so some 1.7 s remain; a request within 1.5 s can only
  // come from the signal.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(b->log()[1], "status");
}

TEST(UIWatch, ErrorKeepsLastGoodStatusAndStartsOverWithPlainStatus) {
  auto b = std::make_shared<FakeBackend>();
  b->statuses.push_back(signedIn("connected", 7));
  b->waitErr = base::Error::New("broken pipe");
  UI ui(b, nullptr, "v0.4.3");
  watchRun w(ui);
  ASSERT_TRUE(b->waitCalls(2));
  ASSERT_TRUE(b->eventually([&] { return bool(ui.offline_()); }));
  ASSERT_TRUE(ui.status_());
  EXPECT_EQ(ui.status_()->Version, 7u);
  EXPECT_EQ(ui.offline_().Text(), "broken pipe");
  // Cuts the pause short; if the watch has not begun it yet, the signal stays set and still
  // counts.
  ui.wake.Send();
  ASSERT_TRUE(b->waitCalls(3));
  EXPECT_EQ(b->log(), (std::vector<std::string>{"status", "wait 7", "status"}));
}

TEST(UIWatch, CancelledContextLeavesStateUntouched) {
  auto b = std::make_shared<FakeBackend>();
  b->statuses.push_back(signedIn("connected", 1));
  UI ui(b, nullptr, "v0.4.3");
  {
    watchRun w(ui);
    ASSERT_TRUE(b->waitCalls(2));
  }
  // The long poll ended with the context's own error: not an outage.
  EXPECT_FALSE(ui.offline_());
  EXPECT_TRUE(ui.status_());
}

TEST(UIAct, SecondClickWhileBusyIsDropped) {
  auto b = std::make_shared<FakeBackend>();
  b->hold = true;
  UI ui(b, nullptr, "v0.4.3");
  ui.SetStatus(std::make_shared<ipc::Status>(signedIn("disconnected", 1)), {});
  ui.Toggle();
  // act sets busy before the first Toggle returns, so the second click finds it set without any
  // waiting. The status still says "disconnected", so this click too would have asked for
  // "connect".
  ui.Toggle();
  EXPECT_EQ(ui.busy_(), "connect");
  ASSERT_TRUE(b->waitCalls(1));
  b->release();
  ASSERT_TRUE(b->eventually([&] { return ui.busy_().empty(); }));
  EXPECT_EQ(b->log(), std::vector<std::string>{"connect"});
  EXPECT_TRUE(ui.takePending().empty());
}

TEST(UIAct, ToggleChoosesByState) {
  struct row {
    const char* state;
    bool signedIn;
    std::vector<std::string> want;
  };
  // An empty state counts as not disconnected, and a signed-out status starts nothing.
  const row rows[] = {
      {"disconnected", true, {"connect"}}, {"connecting", true, {"disconnect"}},
      {"connected", true, {"disconnect"}}, {"", true, {"disconnect"}},
      {"disconnected", false, {}},
  };
  for (const auto& r : rows) {
    auto b = std::make_shared<FakeBackend>();
    UI ui(b, nullptr, "v0.4.3");
    ipc::Status s = signedIn(r.state, 1);
    s.SignedIn = r.signedIn;
    ui.SetStatus(std::make_shared<ipc::Status>(s), {});
    ui.Toggle();
    ASSERT_TRUE(b->eventually([&] { return ui.busy_().empty(); }));
    EXPECT_EQ(b->log(), r.want) << r.state;
  }
  auto b = std::make_shared<FakeBackend>();
  UI ui(b, nullptr, "v0.4.3");
  ui.Toggle();  // no status yet
  EXPECT_TRUE(ui.busy_().empty());
  EXPECT_TRUE(b->log().empty());
}

TEST(UIAct, ProblemAlreadyInStatusShowsNoSnackbar) {
  const std::string msg = "Достигнут лимит устройств тарифа";
  // The same failure twice: with its text already in the status no snackbar is due, without it one
  // is.
  for (bool delivered : {true, false}) {
    auto b = std::make_shared<FakeBackend>();
    b->connectErr = ipc::ProblemError("device_limit", msg);
    UI ui(b, nullptr, "v0.4.3");
    ipc::Status s = signedIn("disconnected", 1);
    if (delivered) s.Error = msg;
    ui.SetStatus(std::make_shared<ipc::Status>(s), {});
    ui.Toggle();
    ASSERT_TRUE(b->eventually([&] { return ui.busy_().empty(); }));
    auto notes = ui.takePending();
    if (delivered) {
      EXPECT_TRUE(notes.empty());
    } else {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0].Text, msg);
      EXPECT_EQ(notes[0].Tone, design::SnackbarError);
    }
    EXPECT_TRUE(ui.takePending().empty()) << "a message is handed over once";
  }
}

TEST(UIAct, FailureWithoutProblemIsShownAndSelectSendsOnlyTheServer) {
  auto b = std::make_shared<FakeBackend>();
  b->updateErr = base::Error::New("boom");
  UI ui(b, nullptr, "v0.4.3");
  ui.Select("🇳🇱 Нидерланды Raw");
  ASSERT_TRUE(b->eventually([&] { return ui.busy_().empty(); }));
  ASSERT_EQ(b->settings.size(), 1u);
  EXPECT_EQ(b->settings[0].Selected, "🇳🇱 Нидерланды Raw");
  // Select fills in one field alone; the others stay unset, so they test false.
  EXPECT_FALSE(b->settings[0].AutoConnect);
  EXPECT_FALSE(b->settings[0].Routing);
  auto notes = ui.takePending();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Text, "boom");
}

// An action that runs out of time (its context's deadline, as the local-API
// client reports it) shows the clients' Russian words, not the library's.
TEST(UIAct, TimedOutActionIsShownInRussian) {
  auto b = std::make_shared<FakeBackend>();
  UI ui(b, nullptr, "v0.4.3");
  ui.act("refresh", [](const base::Context& ctx) {
    // The inner 1 ms limit ends long before the action's own 120 s, so the error comes from a real
    // deadline without the long wait.
    auto [short_, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(1));
    (void)short_.Sleep(std::chrono::seconds(5));
    return short_.Err();
  });
  ASSERT_TRUE(b->eventually([&] { return ui.busy_().empty(); }));
  auto notes = ui.takePending();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Text, "время ожидания истекло");
  EXPECT_EQ(notes[0].Tone, design::SnackbarError);
}

TEST(UIAct, ActionContextHasItsOwnDeadline) {
  auto b = std::make_shared<FakeBackend>();
  UI ui(b, nullptr, "v0.4.3");
  std::optional<std::chrono::steady_clock::time_point> dl;
  ui.act("refresh", [&](const base::Context& ctx) {
    dl = ctx.Deadline();
    return base::Error{};
  });
  ASSERT_TRUE(b->eventually([&] { return ui.busy_().empty(); }));
  ASSERT_TRUE(dl);
  const auto left = *dl - std::chrono::steady_clock::now();
  // The limit is 120 s from the start of the task: the time passed since then lowers it a little,
  // and 20 s of slack allow for a slow machine.
  EXPECT_GT(left, 100s);
  EXPECT_LE(left, 120s);
}

TEST(UIState, NewStartsOnHomeInRussianAndOpenURLIsUnsupported) {
  UI ui(nullptr, nullptr, "v0.4.3");
  EXPECT_EQ(ui.nav.Value, "home");
  EXPECT_EQ(ui.Theme().Lang, "ru");
  EXPECT_TRUE(base::Is(ui.OpenURL("https://x.example"), ErrUnsupported));
  EXPECT_FALSE(ui.StartService);
}

TEST(UIState, ClearingTheWindowWaitsForItsRedrawsInProgress) {
  struct slow : Invalidator {
    std::atomic<bool> in{false}, out{false};
    void Invalidate() override {
      in = true;
      std::this_thread::sleep_for(200ms);
      out = true;
    }
  } inv;
  UI ui(nullptr, &inv, "v0.4.3");
  // act asks for its first frame on its caller's thread, so it gets a thread here to leave this
  // one free for SetWindow.
  std::thread t([&] { ui.act("refresh", [](const base::Context&) { return base::Error{}; }); });
  while (!inv.in) std::this_thread::sleep_for(1ms);
  // Invalidate has begun and is counted in calling, so this blocks until it returns. The task's
  // later redraw finds no window and is skipped.
  ui.SetWindow(nullptr);
  EXPECT_TRUE(inv.out) << "the window went away while it was being asked for a frame";
  t.join();
}

}  // namespace
}  // namespace stavel::ui
