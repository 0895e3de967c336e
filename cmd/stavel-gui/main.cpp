// stavel-gui: the window program. It lives in the tray; the window comes and
// goes on request. With -shot it renders one screen off screen to a PNG.
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "cmd/stavel-gui/shot.h"
#include "design/theme/theme.h"
#include "internal/base/file.h"
#include "internal/base/flags.h"
#include "internal/ipc/client.h"
#include "internal/osutil/osutil.h"
#include "internal/tray/tray.h"
#include "internal/ui/state.h"
#include "platform/gui/window.h"
#include "platform/trayicon/trayicon.h"

#ifdef _WIN32
#include <windows.h>

#include "internal/base/wide.h"
#else
#include <signal.h>
#endif

using namespace stavel;

namespace {

struct nopInvalidator : ui::Invalidator {
  void Invalidate() override {}
};

struct windowInvalidator : ui::Invalidator {
  gui::Window* w = nullptr;
  void Invalidate() override { w->Invalidate(); }
};

// The open and quit requests: each holds at most one waiting request, and a
// send never blocks, so a burst collapses into one.
class requests {
 public:
  void open() { send(open_); }
  void quit() { send(quit_); }
  // Waits for a request, or for stop (when given) to become true.
  enum class kind { open, quit, stopped };
  kind wait(const std::atomic<bool>* stop = nullptr) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_ || quit_ || (stop && *stop); });
    if (quit_) {
      quit_ = false;
      return kind::quit;
    }
    if (open_) {
      open_ = false;
      return kind::open;
    }
    return kind::stopped;
  }
  void wakeAll() {
    std::lock_guard l(mu_);
    cv_.notify_all();
  }

 private:
  void send(bool& flag) {
    std::lock_guard l(mu_);
    flag = true;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false, quit_ = false;
};

// A window program started from the shell has no standard error anyone
// reads: on Windows the reason is shown in a message box too, except in the
// screenshot mode, which scripts run and which must not wait for a click.
[[noreturn]] void fatal(const std::string& text, bool box = true) {
  trayicon::RemovePictures();
  std::fprintf(stderr, "stavel-gui: %s\n", text.c_str());
  std::fflush(nullptr);
#ifdef _WIN32
  if (box) {
    MessageBoxW(nullptr, base::Widen("Orvane Stavel не запускается: " + text).c_str(),
                L"Orvane Stavel", MB_OK | MB_ICONERROR);
  }
#else
  (void)box;
#endif
  std::_Exit(1);
}

// The program's long-running tasks, each ended by its owner's stop on the
// way out.
struct tasks {
  base::CancelFunc stopWatch;  // ends the status watch's long poll
  std::thread watch;
  std::unique_ptr<tray::Tray> tray;
#ifndef _WIN32
  std::atomic<bool> ending{false};
  std::thread signals;
#endif

  // Stops and joins every task, then ends the process with status 0. The
  // window state's own request may still be in flight, so no destructors run.
  [[noreturn]] void exit_() {
    if (stopWatch) stopWatch();
    if (watch.joinable()) watch.join();
    // After the watch, which hands its results to the tray; the destructor
    // quits the icon and waits for its loop and tasks.
    tray.reset();
    osutil::StopSingle();
#ifndef _WIN32
    if (signals.joinable()) {
      ending = true;
      // The signal is blocked everywhere and taken by this thread's sigwait.
      pthread_kill(signals.native_handle(), SIGTERM);
      signals.join();
    }
#endif
    // Pictures a platform icon could not remove at its end.
    trayicon::RemovePictures();
    std::fflush(nullptr);
    std::_Exit(0);
  }
};

base::Error run(gui::Window& w, ui::UI& u) {
  return w.Run([&](gui::Context& g) { u.Layout(g); });
}

// Shows one window until it is closed; true when a quit request closed it.
bool window(ui::UI& u, requests& q) {
  gui::WindowOptions o;
  o.Title = "Orvane Stavel";
  o.WidthDp = 1120;
  o.HeightDp = 780;
  o.MinWidthDp = 360;
  o.MinHeightDp = 520;
  auto w = gui::Window::Open(o);
  if (!w) fatal(w.error().Text());
  windowInvalidator inv;
  inv.w = w->get();
  u.SetWindow(&inv);
  auto stopFollow = design::FollowSystem(inv);
  std::atomic<bool> done{false}, quit{false};
  std::thread control([&] {
    for (;;) {
      switch (q.wait(&done)) {
        case requests::kind::stopped:
          return;
        case requests::kind::quit:
          quit = true;
          (*w)->Close();
          return;
        case requests::kind::open:
          // The window is open already: show it again.
          (*w)->Raise();
          break;
      }
    }
  });
  base::Error err = run(**w, u);
  done = true;
  q.wakeAll();
  control.join();
  stopFollow();
  u.SetWindow(nullptr);
  if (err) fatal(err.Text());
  return quit;
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet fs("stavel-gui");
  std::string shot, demo = "connected", themeText;
  int64_t width = 1120, height = 780;
  double scale = 1.0;
  bool hidden = false;
  fs.String("shot", &shot, "render one frame to this PNG and exit (no service needed)");
  fs.String("demo", &demo,
            "for -shot: signed-out, login, connected, error, offline, settings, routing, rule, "
            "update, updating, live (the running service)");
  fs.String("theme", &themeText, "for -shot: theme as in the ov_theme cookie");
  fs.Int("w", &width, "shot width, px");
  fs.Int("h", &height, "shot height, px");
  fs.Float("scale", &scale, "shot pixels per dp");
  fs.Bool("hidden", &hidden, "start in the tray, without the window (autostart at login)");
  // -h is the shot's height, so the usage is "--help" (or "-help"); both it
  // and "--version" answer on standard output, as the other two programs do.
  fs.SetVersion([](std::ostream& out) { out << "stavel-gui " << gui_main::kVersion << "\n"; });
  fs.SetAnswerStream(&std::cout);
  switch (fs.Parse(base::Arguments(argc, argv), std::cerr)) {
    case base::FlagSet::Outcome::Help:
      return 0;
    case base::FlagSet::Outcome::Error:
      return 2;
    case base::FlagSet::Outcome::Ok:
      break;
  }
  // A frame needs a positive, finite number of pixels per dp.
  if (!(scale > 0) || !std::isfinite(scale)) {
    std::cerr << "invalid value " << scale << " for flag -scale: must be above 0\n";
    fs.PrintUsage(std::cerr);
    return 2;
  }

  if (!shot.empty()) {
    nopInvalidator nop;
    ui::UI u(nullptr, &nop, gui_main::kVersion);
    u.StartService = osutil::StartService;
    u.Tray = true;
    if (!themeText.empty()) u.Theme().State = theme::Parse(themeText);
    if (base::Error err = gui_main::screenshot(u, demo, shot, static_cast<int>(width),
                                               static_cast<int>(height),
                                               static_cast<float>(scale))) {
      fatal(err.Text(), false);
    }
    return 0;
  }

#ifndef _WIN32
  // The toolkit's application identifier, which also names the window class.
  ::setenv("SDL_VIDEO_X11_WMCLASS", "orvane-stavel", 0);
  // A termination signal (the session ending) ends the program, window or
  // not, instead of only closing the window.
  ::setenv("SDL_NO_SIGNAL_HANDLERS", "1", 0);
#endif
  static requests q;
#ifndef _WIN32
  // A termination signal (the session ending, Ctrl+C in the terminal it was
  // started from) takes the quit path, so the tray's files go with it. The
  // signals are blocked before any thread starts, so only the waiter below
  // takes them.
  static sigset_t quitSignals;
  sigemptyset(&quitSignals);
  sigaddset(&quitSignals, SIGTERM);
  sigaddset(&quitSignals, SIGINT);
  sigaddset(&quitSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);
#endif
  if (!osutil::Single([] { q.open(); })) return 0;
  static tasks run;
#ifndef _WIN32
  run.signals = std::thread([] {
    int sig = 0;
    while (sigwait(&quitSignals, &sig) != 0) {
    }
    if (!run.ending) q.quit();
  });
#endif
  auto client = ipc::NewClient();
  static ui::UI u(ui::FromClient(client), nullptr, gui_main::kVersion);
  u.OpenURL = osutil::OpenURL;
  u.StartService = osutil::StartService;
  tray::Actions a;
  a.Open = [] { q.open(); };
  a.Toggle = [] { u.Toggle(); };
  a.Select = [](const std::string& name) { u.Select(name); };
  a.Quit = [] { q.quit(); };
  run.tray = tray::Run(std::move(a));
  u.OnStatus = [](ui::StatusPtr s, base::Error err) {
    run.tray->Update(s ? std::optional<ipc::Status>(*s) : std::nullopt, err);
  };
  u.Tray = true;
  // Started once OnStatus is in place, which the watch reads without a lock.
  auto [watchCtx, stopWatch] = base::WithCancel(base::Context::Background());
  run.stopWatch = std::move(stopWatch);
  run.watch = std::thread([ctx = watchCtx] { u.Watch(ctx); });
  if (!hidden) q.open();
  // The toolkit's windows live on the thread that started the program, so
  // the app loop runs here.
  for (;;) {
    if (q.wait() == requests::kind::quit) run.exit_();
    if (window(u, q)) run.exit_();
  }
}
