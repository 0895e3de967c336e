/*
 * Checks the log rotation, the command line and the service words by their effects: files on disk,
 * text on each stream, exit codes. The command-line test calls Main in the same process, with a
 * fresh argv per case and both standard streams captured. For the service words a fixture puts a
 * shell script named systemctl first on PATH; environment variables set its exit codes, and it
 * logs its arguments so that a case can compare the exact calls in order. The temporary folders
 * carry the process id, which keeps test processes running at the same time apart.
 */
#include "cmd/staveld/entry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/staveld/service.h"
#include "internal/base/file.h"

namespace staveld {
namespace {

namespace fs = std::filesystem;

// Under a folder outside the ANSI code page, as a Cyrillic user's profile.
TEST(StaveldLog, RotatesOnlyBeyondTheLimit) {
  fs::path dir = fs::temp_directory_path() /
                 stavel::base::PathOf("Пользователь Тест-" + std::to_string(::getpid()));
  // A folder left by an interrupted run under the same process id could still hold a staveld.log.1
  // and fail the first check for its absence.
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path log = dir / "staveld.log", old = dir / "staveld.log.1";
  // Opening truncates, so the file ends up exactly n bytes long; the temporary stream closes with
  // the statement, before any size is read.
  auto write = [](const fs::path& p, size_t n) {
    std::ofstream(p, std::ios::binary) << std::string(n, 'x');
  };

  // The limit itself is still allowed: rotateLog returns at kLogLimit bytes and renames from
  // kLogLimit + 1 on.
  write(log, kLogLimit);
  rotateLog(stavel::base::PathText(log));
  EXPECT_EQ(fs::file_size(log), static_cast<uintmax_t>(kLogLimit));
  EXPECT_FALSE(fs::exists(old));

  write(old, 3);  // an older generation is replaced
  write(log, kLogLimit + 1);
  rotateLog(stavel::base::PathText(log));
  EXPECT_FALSE(fs::exists(log));
  // The size tells the two generations apart: 3 bytes would mean the older file had survived.
  EXPECT_EQ(fs::file_size(old), static_cast<uintmax_t>(kLogLimit + 1));

  // With no log the size query fails and rotateLog returns before the rename, so the earlier
  // generation stays.
  rotateLog(stavel::base::PathText(log));  // nothing to move
  EXPECT_FALSE(fs::exists(log));
  EXPECT_TRUE(fs::exists(old));
  fs::remove_all(dir);
}

// The words that need no service: what reaches each stream and the exit code.
TEST(StaveldMain, CommandLine) {
  // Compared byte for byte: a change to the version, to usage or to platformUsage has to be
  // repeated here.
  const std::string usage =
      "staveld v0.4.3 — служба Orvane Stavel\n"
      "\n"
      "  staveld             запустить (так её запускают systemd и служба Windows)\n"
      "  staveld version     версии службы и Stavel Core\n"
      "  staveld install     зарегистрировать службу Windows (автозапуск) и запустить\n"
      "  staveld uninstall   остановить и удалить службу\n"
      "  staveld start       включить автозапуск службы и запустить её (окно зовёт с правами "
      "администратора)\n";
  const std::string versions = "staveld v0.4.3, Stavel Core 26.3.27\n";
  struct tc {
    std::vector<std::string> args;
    int code;
    std::string out, err;
    bool errEndsWithUsage = false;  // an error line of the parser comes first
  };
  // Main acts on the first word alone, so "extra" changes nothing, and a version option answers
  // before the word "core" could start the child. No case leaves the words empty, since that would
  // run the service.
  for (const tc& c : std::vector<tc>{
           {{"version"}, 0, versions, ""},
           {{"-debug", "version"}, 0, versions, ""},
           {{"version", "-debug"}, 0, versions, ""},
           {{"version", "extra"}, 0, versions, ""},
           {{"nonsense"}, 2, "", usage},
           {{"-h"}, 0, usage, ""},
           {{"-help"}, 0, usage, ""},
           {{"--help"}, 0, usage, ""},
           {{"--version"}, 0, versions, ""},
           {{"-debug", "-version", "core"}, 0, versions, ""},
           {{"-nope", "version"}, 2, "", usage, true},
       }) {
    std::vector<std::string> args = {"staveld"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not grow or change after this loop.
    for (auto& a : args) argv.push_back(a.data());
    // Ends argv as C requires but is not counted: for "version" argc is 2 while the vector holds 3
    // entries.
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int code = Main(static_cast<int>(args.size()), argv.data());
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string what = c.args.front();
    EXPECT_EQ(code, c.code) << what;
    EXPECT_EQ(out, c.out) << what;
    if (c.errEndsWithUsage) {
      EXPECT_TRUE(err.size() > usage.size() && err.ends_with(usage)) << what << ": " << err;
    } else {
      EXPECT_EQ(err, c.err) << what;
    }
  }
}

#ifndef _WIN32
// The Linux words; the Windows ones are tested against Wine's service
// manager (tests/wine).
// The service commands against a stand-in systemctl that records its
// arguments: whether the unit exists and is enabled is set per case.
class StaveldCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("staveld-ctl-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Each call adds one line to the log. A word without a branch, such as enable, exits with 0.
    std::ofstream(dir_ / "systemctl") << "#!/bin/sh\n"
                                         "echo \"$*\" >> \"$FAKE_LOG\"\n"
                                         "case \"$1\" in\n"
                                         "  cat) exit \"$FAKE_CAT\" ;;\n"
                                         "  is-enabled) exit \"$FAKE_ENABLED\" ;;\n"
                                         "  start) exit \"$FAKE_START\" ;;\n"
                                         "esac\n";
    // Without the execute bit the PATH search could pass over the script and reach a real
    // systemctl.
    fs::permissions(dir_ / "systemctl", fs::perms::owner_all);
    path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + path_).c_str(), 1);
    ::setenv("FAKE_LOG", (dir_ / "log").c_str(), 1);
    ::setenv("FAKE_START", "0", 1);
  }
  void TearDown() override {
    ::setenv("PATH", path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // Gives an empty string when systemctl was not called and the log does not exist.
  std::string Log() {
    std::ifstream f(dir_ / "log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(StaveldCommands, ServiceWordsGoThroughSystemctl) {
  struct tc {
    const char* word;
    const char* installed;  // exit status of "systemctl cat"
    // Exit status of "systemctl is-enabled": 0 means enabled, and then no enable call is expected.
    const char* enabled;
    const char* start;
    int code;
    std::string calls;
    std::string err;
  };
  const std::string unit = "orvane-stavel.service";
  for (const tc& c : std::vector<tc>{
           {"start", "1", "0", "0", 1, "cat " + unit + "\n",
            "staveld: служба не установлена: переустановите Orvane Stavel\n"},
           {"start", "0", "1", "0", 0,
            "cat " + unit + "\nis-enabled --quiet " + unit + "\nenable " + unit + "\nstart " +
                unit + "\n"},
           {"start", "0", "0", "0", 0,
            "cat " + unit + "\nis-enabled --quiet " + unit + "\nstart " + unit + "\n"},
           {"start", "0", "0", "5", 1,
            "cat " + unit + "\nis-enabled --quiet " + unit + "\nstart " + unit + "\n",
            "staveld: systemctl start orvane-stavel.service: exit status 5\n"},
           {"install", "0", "0", "0", 1, "cat " + unit + "\n", "staveld: служба уже установлена\n"},
           {"uninstall", "1", "0", "0", 1, "cat " + unit + "\n",
            "staveld: служба не установлена\n"},
       }) {
    // The script appends, so without this a case would also see the calls of the one before.
    fs::remove(dir_ / "log");
    ::setenv("FAKE_CAT", c.installed, 1);
    ::setenv("FAKE_ENABLED", c.enabled, 1);
    ::setenv("FAKE_START", c.start, 1);
    // platformCommand sets 0 or 1 for a known word, so -1 shows that it set nothing.
    int code = -1;
    ::testing::internal::CaptureStderr();
    // True means that the word was recognised, even when the command failed: systemctl's status 5
    // appears in the message, while the code is 1.
    EXPECT_TRUE(platformCommand(c.word, code));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code) << c.word << " " << err;
    EXPECT_EQ(Log(), c.calls) << c.word;
    EXPECT_EQ(err, c.err) << c.word;
  }
  int code = 0;
  EXPECT_FALSE(platformCommand("status", code));
}

#endif

}  // namespace
}  // namespace staveld
