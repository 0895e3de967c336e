#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/trayicon/sample_test.h"
#include "platform/trayicon/trayicon.h"

extern char** environ;

// GLib and GTK keep allocations for the life of the process that the leak
// checker, with its short stacks, cannot always trace to a global.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libgtk-3.so\n"
         "leak:libgdk-3.so\nleak:libfontconfig.so\nleak:libayatana-appindicator3.so\n"
         "leak:libdbusmenu-glib.so\n";
}

namespace stavel::trayicon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Env {
  std::string name, old;
  bool had;
  Env(const char* n, const char* v) : name(n), had(::getenv(n) != nullptr) {
    if (had) old = ::getenv(n);
    if (v)
      ::setenv(n, v, 1);
    else
      ::unsetenv(n);
  }
  ~Env() {
    if (had)
      ::setenv(name.c_str(), old.c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

TEST(TrayIconPlatform, StartsAndQuitsWithoutADisplay) {
  Env d("DISPLAY", nullptr), w("WAYLAND_DISPLAY", nullptr), b("DBUS_SESSION_BUS_ADDRESS", nullptr);
  auto icon = New();
  std::atomic<bool> ready{false};
  std::thread loop([&] { icon->Run([&] { ready = true; }); });
  icon->SetIcon(sampleIco());
  icon->AddItem("A", "").Disable();
  std::this_thread::sleep_for(100ms);
  icon->Quit();
  loop.join();
  EXPECT_FALSE(ready) << "nothing can be shown without a display";
  EXPECT_EQ(icon->Snapshot().entries.size(), 1u);
}

// Xvfb on a display of its own; stopped with the value. Numbers from 100 on,
// picked by process id, keep clear of the low ones other tests reuse quickly.
struct Xvfb {
  pid_t pid = -1;
  std::string display;
  Xvfb() {
    for (int k = 0; k < 8 && display.empty(); ++k) start(100 + (::getpid() + 37 * k) % 800);
  }
  void start(int n) {
    int p[2];
    if (::pipe(p) != 0) return;
    std::string fd = std::to_string(p[1]), d = ":" + std::to_string(n);
    const char* argv[] = {"Xvfb", d.c_str(), "-displayfd", fd.c_str(),   "-nolisten",
                          "tcp",  "-screen", "0",          "640x480x24", nullptr};
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addclose(&fa, p[0]);
    pid_t child;
    int rc = ::posix_spawnp(&child, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
    ::posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    char buf[32] = {};
    bool ok = rc == 0 && ::read(p[0], buf, sizeof buf - 1) > 0 && std::atoi(buf) == n;
    ::close(p[0]);
    if (rc != 0) return;
    if (!ok) {
      ::kill(child, SIGTERM);
      ::waitpid(child, nullptr, 0);
      return;
    }
    pid = child;
    display = d;
  }
  ~Xvfb() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(TrayIconPlatform, ShowsTheIconOnADisplayWithoutASessionBus) {
  fs::path rt = fs::temp_directory_path() / ("stavel-tray-rt-" + std::to_string(::getpid()));
  fs::create_directories(rt);
  // Folders left by processes that are gone are cleaned; a live one's stays.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  fs::path stale = rt / ("orvane-stavel-tray-" + std::to_string(gone) + "-abcdef");
  fs::path live = rt / "orvane-stavel-tray-1-abcdef";
  fs::create_directories(stale);
  fs::create_directories(live);
  std::ofstream(stale / "orvane-stavel-1.png") << "x";
  Env d("DISPLAY", nullptr), w("WAYLAND_DISPLAY", nullptr), r("XDG_RUNTIME_DIR", rt.c_str()),
      b("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (rt / "no-bus").string()).c_str());

  // Many X servers starting at once on a loaded machine now and then refuse
  // a client that connects right after the server said it was ready; that is
  // the test bed, not the tray, so a fresh server gets another chance.
  std::unique_ptr<Xvfb> x;
  std::shared_ptr<Icon> icon;
  std::thread loop;
  std::atomic<bool> ready{false};
  for (int attempt = 0; attempt < 3 && !ready; ++attempt) {
    if (loop.joinable()) {
      icon->Quit();
      loop.join();
    }
    x = std::make_unique<Xvfb>();
    if (x->display.empty()) GTEST_SKIP() << "Xvfb is not available";
    ::setenv("DISPLAY", x->display.c_str(), 1);
    icon = New();
    loop = std::thread([&, ic = icon.get()] {
      ic->Run([&, ic] {
        ic->SetIcon(sampleIco());
        Item sub = ic->AddItem("Sub", "");
        sub.AddSubItemCheckbox("C", "tip", true);
        ready = true;
      });
    });
    for (int i = 0; i < 1000 && !ready; ++i) std::this_thread::sleep_for(10ms);
  }
  if (!ready) {
    icon->Quit();
    loop.join();
    FAIL() << "the icon did not get ready on " << x->display;
  }

  // The largest picture lands in a private folder under the runtime folder.
  auto picture = [&]() -> std::string {
    for (auto& dir : fs::directory_iterator(rt)) {
      if (!dir.is_directory()) continue;
      for (auto& f : fs::directory_iterator(dir)) {
        if (f.path().extension() == ".png") return f.path().string();
      }
    }
    return "";
  };
  std::string png;
  for (int i = 0; i < 3000 && (png = picture()).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(png.empty());
  if (!png.empty()) {
    EXPECT_EQ(fs::file_size(png), std::string("PNG-thirty-two!!").size());
  }

  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
  // The fatal path's cleanup works while the loop still runs.
  fs::path folder = fs::path(png).parent_path();
  RemovePictures();
  EXPECT_FALSE(fs::exists(folder));

  icon->Quit();
  loop.join();
  EXPECT_FALSE(fs::exists(png)) << "the folder goes with the icon";
  fs::remove_all(rt);
}

}  // namespace
}  // namespace stavel::trayicon
