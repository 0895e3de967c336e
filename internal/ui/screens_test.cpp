/*
 * Draws whole frames of the window without a real service and checks the texts, areas and pixels
 * that come out. Tests that only look at a screen pass a null backend and set the status by hand;
 * those that start a job use a FakeBackend and wait until its log or the busy name shows the
 * result. Clicks need a Router shared between frames: one frame registers the areas, click uses
 * them and the next frame handles the click. Where animations matter, the tests pass the time in
 * themselves.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/osutil/osutil.h"
#include "internal/ui/fake_test.h"
#include "internal/ui/frame_test.h"

namespace stavel::ui {
namespace {

using namespace std::chrono_literals;
using testing::click;
using testing::draw;

StatusPtr ptr(ipc::Status s) { return std::make_shared<const ipc::Status>(std::move(s)); }

// Wraps ErrNotRunning with extra text, so the tests also cover that the screen recognises the
// error by base::Is and not by comparing it directly.
base::Error notRunning() { return base::Errorf("%w (dial: no such file)", ipc::ErrNotRunning); }

// Goes through the four branches of UI::Layout in turn: neither status nor error, an error alone,
// a status together with an error, and a status without an account.
TEST(UIScreens, ChoiceFollowsStatusAndError) {
  UI ui(nullptr, nullptr, "v0.4.3");
  auto f = draw(ui, 800, 600);
  EXPECT_FALSE(f.has("Служба не запущена"));
  EXPECT_TRUE(f.texts.empty()) << "the loading screen is a bare spinner";

  ui.SetStatus(nullptr, notRunning());
  f = draw(ui, 800, 600);
  EXPECT_TRUE(f.has("Служба не запущена"));
  EXPECT_TRUE(f.has(notRunning().Text()));

  ipc::Status s = signedIn("disconnected", 3);
  ui.SetStatus(ptr(s), notRunning());  // a success, then an outage
  f = draw(ui, 800, 600);
  EXPECT_FALSE(f.has("Служба не запущена"));
  EXPECT_TRUE(f.has("Служба работает"));

  s.SignedIn = false;
  ui.SetStatus(ptr(s), {});
  f = draw(ui, 800, 600);
  EXPECT_TRUE(f.has("Войти через Orvane"));
}

// The offer needs both the function and the right error, so each of the two failing rows takes
// away one of them. In both, the advice to reinstall has to appear instead of the button.
TEST(UIScreens, StartIsOfferedOnlyWhenTheServiceIsNotRunning) {
  struct row {
    bool startFn;
    base::Error err;
    bool offered;
  };
  const row rows[] = {
      {true, notRunning(), true},
      {false, notRunning(), false},
      {true, ipc::ProblemError("http_500", "staveld: HTTP 500"), false},
  };
  for (const auto& r : rows) {
    UI ui(nullptr, nullptr, "v0.4.3");
    if (r.startFn) ui.StartService = [](const base::Context&) { return base::Error{}; };
    ui.SetStatus(nullptr, r.err);
    auto f = draw(ui, 800, 700);
    EXPECT_EQ(f.has("Запустить службу"), r.offered) << r.err.Text();
    EXPECT_EQ(f.has("Переустановите Orvane Stavel."), !r.offered) << r.err.Text();
    // The error in the clients' words, its technical text in parentheses.
    EXPECT_TRUE(f.has(ipc::UserText(r.err))) << ipc::UserText(r.err);
  }
}

// Follows startService from the click to the end: the backend refuses at first, which keeps the
// job polling and the progress on screen, and then a status is queued that lets the next poll
// succeed.
TEST(UIScreens, StartingShowsProgressThenWakesTheWatch) {
  auto b = std::make_shared<FakeBackend>();
  b->statusErr = notRunning();
  UI ui(b, nullptr, "v0.4.3");
  std::atomic<bool> started{false};
  ui.StartService = [&](const base::Context&) {
    started = true;
    return base::Error{};
  };
  ui.SetStatus(nullptr, notRunning());
  gui::Router r;
  auto f = draw(ui, 800, 700, &r);
  // The click only reaches the router; the draw after it runs noService again, which sees the
  // click and starts the job.
  ASSERT_TRUE(click(r, f, ui.startSvc));
  draw(ui, 800, 700, &r);
  ASSERT_TRUE(b->eventually([&] { return b->log().size() >= 2; }))
      << "the service is asked again after 500 ms";
  EXPECT_TRUE(started);
  f = draw(ui, 800, 700, &r);
  // The fake still reports that it is not running, so the job cannot have ended and the frame just
  // drawn must show its progress.
  EXPECT_EQ(ui.busy_(), "start");
  EXPECT_TRUE(f.has("Запускаем службу…"));
  EXPECT_FALSE(f.has("Запустить службу"));
  EXPECT_TRUE(f.has(notRunning().Text())) << "the error stays below";
  // The service answers now: the watch is woken at once.
  b->addStatus(signedIn("disconnected", 0));
  ASSERT_TRUE(b->eventually([&] { return ui.busy_().empty(); }));
  // With a zero timeout this succeeds only if the signal has already been sent. The next line
  // checks that a successful start leaves no message for the user.
  EXPECT_TRUE(ui.wake.Wait(base::Context::Background(), 0s));
  EXPECT_TRUE(ui.takePending().empty());
}

// Calls startService directly, without a frame. A cancelled start must give no error and no status
// request, as the empty log shows; any other error must come back with its text unchanged.
TEST(UIScreens, RefusedElevationIsSilent) {
  auto b = std::make_shared<FakeBackend>();
  UI ui(b, nullptr, "v0.4.3");
  ui.StartService = [](const base::Context&) { return osutil::ErrCancelled; };
  ASSERT_FALSE(ui.startService(base::Context::Background()));
  EXPECT_TRUE(b->log().empty());
  ui.StartService = [](const base::Context&) { return base::Error::New("file not found"); };
  EXPECT_EQ(ui.startService(base::Context::Background()).Text(), "file not found");
}

TEST(UIScreens, NavigationByWidth) {
  ipc::Status s = signedIn("disconnected", 1);
  s.Email = "anna@orvane.example";
  struct row {
    float width;
    bool bottom, email;
  };
  // Pairs of widths on both sides of each limit: 599 and 600 for the change from the bottom bar to
  // the rail, 839 and 840 for the expanded rail that shows the email.
  for (const row r : {row{599, true, false}, row{600, false, false}, row{839, false, false},
                      row{840, false, true}}) {
    UI ui(nullptr, nullptr, "v0.4.3");
    ui.SetStatus(ptr(s), {});
    auto f = draw(ui, r.width, 700);
    auto home = f.text("Главная");
    ASSERT_TRUE(home) << r.width;
    // The window is 700 high, so a label below 600 can only belong to the bar at the bottom; in
    // the rail it stands much higher.
    EXPECT_EQ(home->at.Y > 600, r.bottom) << r.width;
    EXPECT_EQ(f.has(s.Email), r.email) << r.width;
  }
}

TEST(UIScreens, SignOutSendsTheForgetFlag) {
  for (bool forget : {false, true}) {
    auto b = std::make_shared<FakeBackend>();
    UI ui(b, nullptr, "v0.4.3");
    ui.SetStatus(ptr(signedIn("disconnected", 1)), {});
    ui.forget.Value = forget;
    ui.confirm.Open();
    gui::Router r;
    auto f = draw(ui, 900, 700, &r);
    // The second frame is drawn one second later, which gives the dialog time to open before its
    // button is clicked.
    f = draw(ui, 900, 700, &r, 1, std::chrono::system_clock::now() + 1s);
    ASSERT_TRUE(f.has("Выйти из аккаунта?"));
    ASSERT_TRUE(click(r, f, ui.doLogout));
    draw(ui, 900, 700, &r);
    ASSERT_TRUE(b->eventually([&] { return ui.busy_().empty() && !b->log().empty(); }));
    // The whole log is compared, so the test also fails if the sign-out is sent twice or if
    // anything else is sent along with it.
    EXPECT_EQ(b->log(), std::vector<std::string>{forget ? "logout forget" : "logout"});
    EXPECT_FALSE(ui.confirm.IsOpen());
  }
}

TEST(UIScreens, TopBarLooksScrolledOnceThePageMoves) {
  UI ui(nullptr, nullptr, "v0.4.3");
  ipc::Status s = signedIn("disconnected", 1);
  s.Servers = {{"a", std::nullopt, 0, ""}, {"b", std::nullopt, 0, ""}};
  ui.SetStatus(ptr(s), {});
  // Frames until the window is idle, so that a request for a frame below
  // comes from the scroll alone.
  auto t = std::chrono::system_clock::now();
  for (int i = 0; i < 10 && draw(ui, 700, 400, nullptr, 1, t).f.Redraw; ++i) t += 1s;
  ASSERT_FALSE(draw(ui, 700, 400, nullptr, 1, t).f.Redraw);
  EXPECT_EQ(ui.bar.t.to, 0);
  // One pixel down and then back up: the offset goes from 0 to 1 and returns to 0, and the bar has
  // to follow in both directions.
  for (int delta : {1, -1}) {
    ui.homeList.ScrollBy(delta);
    // The list moves in this frame, after the bar was drawn: the frame asks
    // for the next one, in which the bar follows.
    t += 1s;
    auto f = draw(ui, 700, 400, nullptr, 1, t);
    ASSERT_EQ(ui.homeList.Pos.Offset, delta > 0 ? 1 : 0);
    EXPECT_TRUE(f.f.Redraw) << delta;
    t += 1s;
    draw(ui, 700, 400, nullptr, 1, t);
    EXPECT_EQ(ui.bar.t.to, delta > 0 ? 1 : 0);
    // The frames must come to rest again before the next step, or a redraw left over from this one
    // would satisfy its check.
    for (int i = 0; i < 10 && draw(ui, 700, 400, nullptr, 1, t).f.Redraw; ++i) t += 1s;
  }
}

TEST(UIScreens, PowerButtonColoursFollowTheState) {
  for (const char* state : {"connected", "disconnected"}) {
    UI ui(nullptr, nullptr, "v0.4.3");
    ipc::Status s = signedIn(state, 1);
    s.Active = "🇳🇱 Нидерланды XHTTP";
    ui.SetStatus(ptr(s), {});
    // Both scales run the same checks: the button is 164 dp wide, so its area must measure 164
    // pixels and then 328.
    for (float scale : {1.0f, 2.0f}) {
      auto f = draw(ui, 1120, 780, nullptr, scale);
      const gui::AreaInfo* a = nullptr;
      for (const auto& x : f.f.Areas) {
        // The toggle's address is its tag, which finds its area without relying on a text or a
        // position.
        if (x.Tag == static_cast<const void*>(&ui.toggle)) a = &x;
      }
      ASSERT_TRUE(a);
      EXPECT_EQ(a->Bounds.Dx(), static_cast<int>(164 * scale));
      const int cx = (a->Bounds.Min.X + a->Bounds.Max.X) / 2,
                cy = (a->Bounds.Min.Y + a->Bounds.Max.Y) / 2;
      const tokens::Colors& c = ui.Theme().Colors;
      const bool on = std::string(state) == "connected";
      // Inside the inner disc, clear of the symbol; and in the halo or rim.
      EXPECT_EQ(f.f.Img.At(cx - int(50 * scale), cy),
                design::gc(on ? c.Primary : c.SurfaceContainerHighest))
          << state;
      if (on) {
        EXPECT_EQ(f.f.Img.At(cx - int(76 * scale), cy), design::gc(c.PrimaryContainer));
      } else if (scale == 2) {
        // At scale 2 the 138 pixels are 69 dp, which lies between the inner point at 50 dp and the
        // outer one at 76 dp.
        EXPECT_EQ(f.f.Img.At(cx - 138, cy), design::gc(c.OutlineVariant)) << "the 2 dp rim";
      }
    }
  }
}

TEST(UIScreens, PowerButtonTakesClicksOnItsSquareAndShowsTheHandOnItsCircle) {
  UI ui(nullptr, nullptr, "v0.4.3");
  ui.SetStatus(ptr(signedIn("disconnected", 1)), {});
  gui::Router r;
  auto f = draw(ui, 1120, 780, &r);
  const gui::AreaInfo* a = nullptr;
  for (const auto& x : f.f.Areas) {
    if (x.Tag == static_cast<const void*>(&ui.toggle)) a = &x;
  }
  ASSERT_TRUE(a);
  const gui::PointF centre{(a->Bounds.Min.X + a->Bounds.Max.X) / 2.0f,
                           (a->Bounds.Min.Y + a->Bounds.Max.Y) / 2.0f};
  // The button is 164 wide, so its circle has a radius of 82. This point is 78 from the centre on
  // both axes, about 110 in a straight line, and so outside the circle though inside the square.
  // The rim point below is 80 from the centre and just inside.
  const gui::PointF corner{a->Bounds.Min.X + 4.0f, a->Bounds.Min.Y + 4.0f};
  const gui::PointF rim{a->Bounds.Min.X + 2.0f, centre.Y};
  EXPECT_TRUE(a->Hit(corner)) << "the corners of the square still take clicks";
  r.PointerMove(centre);
  EXPECT_EQ(r.CurrentCursor(), gui::Cursor::Pointer);
  r.PointerMove(rim);
  EXPECT_EQ(r.CurrentCursor(), gui::Cursor::Pointer);
  r.PointerMove(corner);
  EXPECT_EQ(r.CurrentCursor(), gui::Cursor::Default);
}

}  // namespace
}  // namespace stavel::ui
