/*
 * Checks parsing, seed colours, the stored file, the desktop replies and the system-dark watch on
 * a POSIX system. The file tests run in a temporary folder that the fixture puts in place through
 * the environment, so Path, Load and Save work on real files there. The watch tests share one
 * process-wide watch: they install a reader that stands in for the desktop, register listeners,
 * and then change what the reader returns or deliver a flag by hand. Reader and interval are read
 * by the poll thread without a lock, so they have to be set while no listener is registered, and
 * each of these tests removes its listeners before it ends.
 */
#include "design/theme/theme.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace stavel::theme {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact. A file that can't be opened gives an empty string, just as an
// empty file does.
std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A fresh configuration folder for one test, restored afterwards.
class ThemeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/theme-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    saveEnv("XDG_CONFIG_HOME");
    saveEnv("HOME");
    // The config folder is only named here, not created, so the first Save has to make it.
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    // A variable that was unset before is unset again, not left as an empty string.
    for (auto& [k, v] : env_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
    fs::remove_all(root_);
  }
  void saveEnv(const char* k) {
    const char* v = getenv(k);
    // The value is copied because a later setenv may invalidate the pointer that getenv returned.
    env_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // Spelled out by hand and not taken from Path(), so a change to the stored location fails the
  // tests.
  fs::path themeFile() const { return root_ / "config" / "orvane" / "theme"; }

  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
};

TEST(ThemeParse, Texts) {
  struct Case {
    const char* text;
    const char* mode;
    const char* seed;
  };
  // Each part falls back separately. "dark.pond.x" splits at the first full stop, and the seed
  // "pond.x" is unknown, so it gives dark and egret. In "light .pond" only the outer space is
  // trimmed, so "light " matches no mode, yet pond is kept. Matching is case-sensitive.
  const Case cases[] = {
      {"dark.pond", "dark", "pond"},
      {" light.citrus\n", "light", "citrus"},
      {"\u00a0\u2003dark.orchid\u3000", "dark", "orchid"},
      {"dark", "dark", "egret"},
      {"", "dynamic", "egret"},
      {"Dark.pond", "dynamic", "pond"},
      {".ember", "dynamic", "ember"},
      {"dark.pond.x", "dark", "egret"},
      {"light.", "light", "egret"},
      {"dynamic.GRAPHITE", "dynamic", "egret"},
      {"light .pond", "dynamic", "pond"},
      {"\xff\xfe", "dynamic", "egret"},
  };
  for (const Case& c : cases) {
    const State s = Parse(c.text);
    EXPECT_EQ(s.Mode, c.mode) << c.text;
    EXPECT_EQ(s.Seed.str(), c.seed) << c.text;
  }
  EXPECT_EQ(DefaultState.String(), "dynamic.egret");
  EXPECT_EQ((State{"dark", "pond"}).String(), "dark.pond");
}

TEST(ThemeSeed, TableAndFallback) {
  ASSERT_EQ(Seeds.size(), 6u);
  EXPECT_EQ(Seeds[0].str(), "egret");
  EXPECT_EQ(Seeds[5].str(), "graphite");
  // Exact comparison of doubles works because the table's constants are returned without
  // arithmetic.
  EXPECT_EQ(Seed("ember").Hue(), 38);
  EXPECT_EQ(Seed("ember").Chroma(), 0.145);
  EXPECT_TRUE(Seed("pond").valid());
  EXPECT_FALSE(Seed("").valid());
  EXPECT_FALSE(Seed("Pond").valid());
  // Hue, Chroma and Swatch use the first table row for an unknown name; valid() is what tells the
  // two cases apart.
  EXPECT_EQ(Seed("nope").Hue(), 212);
  EXPECT_EQ(Seed("nope").Chroma(), 0.125);
  EXPECT_EQ(Seed("egret").Swatch(), (tokens::Color{0, 142, 170, 255}));
  EXPECT_EQ(Seed("nope").Swatch(), Seed("egret").Swatch());
  EXPECT_EQ(Seed("graphite").Swatch(), (tokens::Color{109, 124, 140, 255}));
}

TEST(ThemeState, IsDarkAndColors) {
  struct Case {
    const char* mode;
    bool system, dark;
  };
  // An unknown mode such as "sepia" follows the system, because IsDark tests only for "dark" and
  // "light".
  const Case cases[] = {
      {"dark", false, true},   {"dark", true, true},    {"light", true, false},
      {"light", false, false}, {"dynamic", true, true}, {"dynamic", false, false},
      {"sepia", true, true},   {"sepia", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((State{c.mode, "egret"}).IsDark(c.system), c.dark) << c.mode << c.system;
  }

  // The system flag is set against the fixed modes, light with a dark system and dark with a light
  // one, so a mode that failed to win would pick the wrong palette.
  for (const Seed& seed : Seeds) {
    const tokens::Palettes p = tokens::NewPalettes(seed.Hue(), seed.Chroma());
    EXPECT_EQ((State{"light", seed}).Colors(true, false), tokens::LightColors(p)) << seed.str();
    EXPECT_EQ((State{"dynamic", seed}).Colors(true, false), tokens::DarkColors(p)) << seed.str();
    const tokens::Palettes vivid = tokens::NewPalettes(seed.Hue(), 0.16);
    EXPECT_EQ((State{"dark", seed}).Colors(false, true), tokens::DarkColors(vivid)) << seed.str();
  }
  EXPECT_EQ((State{"light", "egret"}).Colors(false, false).Primary,
            (tokens::Color{0, 110, 134, 255}));
  EXPECT_EQ((State{"light", "egret"}).Colors(false, true).Primary,
            (tokens::Color{0, 113, 145, 255}));
  // Graphite's own chroma is 0.03; vivid raises it to 0.16 and keeps hue 250, so the result is a
  // clear blue.
  EXPECT_EQ((State{"light", "graphite"}).Colors(false, true).Primary,
            (tokens::Color{0, 94, 179, 255}));
  EXPECT_EQ((State{"light", "unknown"}).Colors(false, false),
            (State{"light", "egret"}).Colors(false, false));
}

TEST_F(ThemeFile, RoundTripAndExactBytes) {
  EXPECT_EQ(Load(), DefaultState);  // nothing stored yet

  // An Error converts to true on failure, so ASSERT_FALSE means that the save worked.
  ASSERT_FALSE(Save(DefaultState));
  EXPECT_EQ(readAll(themeFile()), "dynamic.egret\n");
  // Thirteen characters of "dynamic.egret" and the newline.
  EXPECT_EQ(fs::file_size(themeFile()), 14u);

  for (const State& s :
       {State{"dark", "pond"}, State{"light", "graphite"}, State{"dynamic", "orchid"}}) {
    ASSERT_FALSE(Save(s));
    EXPECT_EQ(Load(), s);
  }
  // An unknown choice is stored as it is and read back with fall-backs.
  ASSERT_FALSE(Save(State{"sepia", "mauve"}));
  EXPECT_EQ(readAll(themeFile()), "sepia.mauve\n");
  EXPECT_EQ(Load(), (State{"dynamic", "egret"}));

  // No temporary file is left beside the theme file.
  int n = 0;
  for (auto& e : fs::directory_iterator(themeFile().parent_path())) {
    (void)e;
    ++n;
  }
  EXPECT_EQ(n, 1);
}

TEST_F(ThemeFile, CreatesMissingFolders) {
  setenv("XDG_CONFIG_HOME", (root_ / "deep" / "er").c_str(), 1);
  auto p = Path();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, (root_ / "deep" / "er" / "orvane" / "theme").string());
  ASSERT_FALSE(Save(State{"dark", "ember"}));
  struct stat st;
  ASSERT_EQ(::stat((root_ / "deep" / "er" / "orvane").c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Load(), (State{"dark", "ember"}));
}

TEST_F(ThemeFile, HomeFallback) {
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", (root_ / "home").c_str(), 1);
  // Path only builds the name, so nothing has to exist below HOME.
  auto p = Path();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, (root_ / "home" / ".config" / "orvane" / "theme").string());
}

TEST_F(ThemeFile, UnknownFolderWritesNothing) {
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  // The test moves into an empty folder, so a file written to a relative path by mistake would
  // show up there. The old folder is restored before the checks.
  const fs::path cwd = fs::current_path();
  fs::create_directories(root_ / "cwd");
  fs::current_path(root_ / "cwd");
  EXPECT_FALSE(Path().has_value());
  base::Error err = Save(State{"dark", "pond"});
  EXPECT_TRUE(err);
  EXPECT_EQ(Load(), DefaultState);
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(root_ / "cwd"));
  EXPECT_FALSE(fs::exists(root_ / "config"));

  // HOME is still unset, so no fallback can turn the relative folder into a usable path.
  setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  EXPECT_FALSE(Path().has_value());
  EXPECT_TRUE(Save(DefaultState));
}

TEST_F(ThemeFile, FailedSaveKeepsOldFile) {
  ASSERT_FALSE(Save(State{"light", "citrus"}));
  // Root ignores permission bits, so the failure comes from a file-size
  // limit of zero: the temporary file cannot take a single byte.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past the limit raises SIGXFSZ, which by default ends the process; when it is ignored,
  // the write returns an error instead.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit zero = old;
  // Only the soft limit is lowered; the hard limit stays, so the old value can be set again
  // without privileges.
  zero.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &zero), 0);
  base::Error err = Save(State{"dark", "pond"});
  // Limit and handler are restored before the first ASSERT, which would leave the function early
  // and keep the limit for the rest of the run.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  ASSERT_TRUE(err);
  EXPECT_EQ(readAll(themeFile()), "light.citrus\n");
  int n = 0;
  for (auto& e : fs::directory_iterator(themeFile().parent_path())) {
    EXPECT_EQ(e.path().filename(), "theme");
    ++n;
  }
  EXPECT_EQ(n, 1);

  // A folder in the way of the theme file fails the rename the same way.
  fs::remove(themeFile());
  // A regular file can't be renamed over a folder, and reading the folder as a file fails too, so
  // Load answers with the default.
  fs::create_directories(themeFile() / "x");
  EXPECT_TRUE(Save(State{"dark", "pond"}));
  EXPECT_TRUE(fs::is_directory(themeFile()));
  EXPECT_EQ(Load(), DefaultState);
}

TEST(ThemeSystem, ParsesDesktopAnswers) {
  struct Case {
    const char* out;
    bool ok, dark;
  };
  // Here ok means that the answer was understood, not that it was dark. The 12 guards against a
  // match on the leading digit 1 alone.
  const Case portal[] = {
      {"(<<uint32 1>>,)\n", true, true},
      {"(<uint32 1>,)\n", true, true},
      {"(<<uint32 0>>,)\n", true, false},
      {"(<<uint32 2>>,)\n", true, false},
      {"(<<uint32 12>>,)\n", true, false},
      {"Error: no such interface", false, false},
      {"", false, false},
  };
  for (const Case& c : portal) {
    bool dark = false;
    EXPECT_EQ(detail::parsePortalReply(c.out, &dark), c.ok) << c.out;
    // The flag is compared only for an understood answer; nothing is expected of it otherwise.
    if (c.ok) {
      EXPECT_EQ(dark, c.dark) << c.out;
    }
  }
  const Case gs[] = {
      {"'prefer-dark'\n", true, true},
      {"'default'\n", true, false},
      {"'prefer-light'\n", true, false},
      {"No such key\n", false, false},
  };
  for (const Case& c : gs) {
    bool dark = false;
    EXPECT_EQ(detail::parseGsettingsReply(c.out, &dark), c.ok) << c.out;
    if (c.ok) {
      EXPECT_EQ(dark, c.dark) << c.out;
    }
  }
}

// The watch polls at its interval (2 s, here 20 ms) from its first use and
// tells listeners only of real changes.
TEST(ThemeSystem, WatchDeliversChanges) {
  // Static because the reader stays installed in the watch after this test has returned.
  static std::atomic<bool> setting{true};
  constexpr auto interval = std::chrono::milliseconds(20);
  detail::setSystemDarkReader([] { return setting.load(); });
  detail::setSystemDarkInterval(interval);

  std::mutex mu;
  std::vector<bool> calls;
  auto remove = OnSystemDarkChange([&](bool d) {
    std::lock_guard l(mu);
    calls.push_back(d);
  });
  // The starting read stores the flag without calling listeners, so this first true is missing
  // from the expected calls below.
  EXPECT_TRUE(SystemDark());  // read at once when the watch starts

  auto waitCalls = [&](size_t n) {
    // The lock is released between tries so that the listener can add its call; the wait gives up
    // after at least six seconds.
    for (int i = 0; i < 6000; ++i) {
      {
        std::lock_guard l(mu);
        if (calls.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };

  // Each change is awaited before the next, since a flip there and back between two polls would go
  // unseen.
  setting = false;
  ASSERT_TRUE(waitCalls(1));
  EXPECT_FALSE(SystemDark());
  setting = true;
  ASSERT_TRUE(waitCalls(2));
  // 25 intervals of 20 ms make 500 ms, room for many polls that find nothing new.
  std::this_thread::sleep_for(25 * interval);  // steady: no calls
  {
    std::lock_guard l(mu);
    EXPECT_EQ(calls, (std::vector<bool>{false, true}));
  }
  // Removing the last listener joins the poll thread, so no call can reach mu or calls after they
  // are destroyed.
  remove();
  remove();  // removing twice does nothing
}

TEST(ThemeSystem, ListenersMayRemoveThemselves) {
  detail::setSystemDarkReader([] { return false; });
  ASSERT_FALSE(SystemDark());
  int a = 0, b = 0;
  // Declared first so that the listener can capture it by reference and call the value assigned
  // afterwards.
  std::function<void()> removeA;
  removeA = OnSystemDarkChange([&](bool) {
    ++a;
    removeA();  // takes the mutex: must not be held while calling
  });
  auto removeB = OnSystemDarkChange([&](bool) { ++b; });
  // The listeners run on this thread. They are called from a copy of the list, so removeA may
  // erase its entry during the round and the second listener still hears the same change.
  detail::setSystemDark(true);
  detail::setSystemDark(true);  // no change, no call
  detail::setSystemDark(false);
  EXPECT_EQ(a, 1);
  // One call for true and one for false; the repeated true stops at the exchange in setSystemDark.
  EXPECT_EQ(b, 2);
  removeB();
  detail::setSystemDark(true);
  EXPECT_EQ(b, 2);
}

// The watch polls only while someone listens: the last removal ends its task
// (and waits for it), the next listener starts it again with a fresh read.
TEST(ThemeSystem, TheWatchRunsWhileAnyoneListens) {
  static std::atomic<int> reads{0};
  detail::setSystemDarkReader([] {
    ++reads;
    return false;
  });
  detail::setSystemDarkInterval(std::chrono::milliseconds(5));
  auto readsGrow = [](int from) {
    for (int i = 0; i < 2000 && reads.load() <= from; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return reads.load() > from;
  };
  auto a = OnSystemDarkChange([](bool) {});
  // The second listener finds the poller running and starts no other.
  auto b = OnSystemDarkChange([](bool) {});
  // The start itself reads once, so getting past 2 takes polls as well.
  ASSERT_TRUE(readsGrow(2));
  a();
  EXPECT_TRUE(readsGrow(reads.load())) << "one listener is left";
  b();
  // b() has joined the poller, so the count is final here; the 60 ms that follow would have held
  // about twelve polls.
  const int stopped = reads.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(reads.load(), stopped);
  // A long interval: the stop must cut the wait short, not sit it out.
  detail::setSystemDarkInterval(std::chrono::hours(1));
  auto c = OnSystemDarkChange([](bool) {});
  // Exactly one more read: the first poll of this watch is an hour away.
  EXPECT_EQ(reads.load(), stopped + 1) << "read at once on the start";
  c();
}

// A listener that removes itself from the watch's own call ends the watch
// without waiting for itself; a later listener starts a new one.
TEST(ThemeSystem, TheLastListenerMayLeaveFromTheWatchTask) {
  static std::atomic<bool> setting{false};
  detail::setSystemDarkReader([] { return setting.load(); });
  detail::setSystemDarkInterval(std::chrono::milliseconds(5));
  std::atomic<int> calls{0};
  std::function<void()> remove;
  std::mutex mu;
  {
    // The poller may call the listener before the assignment to remove is finished; holding mu
    // makes that call wait until remove is set.
    std::lock_guard l(mu);
    remove = OnSystemDarkChange([&](bool) {
      ++calls;
      std::lock_guard l(mu);
      remove();
    });
  }
  setting = true;
  for (int i = 0; i < 2000 && calls.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(calls.load(), 1);
  std::atomic<int> later{0};
  // The count rises before remove() runs, so the old listener may still be registered here. In
  // that case the running watch carries on for the new one; otherwise a new watch starts and joins
  // the retired thread.
  auto again = OnSystemDarkChange([&](bool) { ++later; });
  EXPECT_TRUE(SystemDark());
  setting = false;
  for (int i = 0; i < 2000 && later.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(later.load(), 1);
  EXPECT_EQ(calls.load(), 1);
  // Called from the test's thread, this joins the poller before the locals that the listeners
  // captured go away.
  again();
}

}  // namespace
}  // namespace stavel::theme
