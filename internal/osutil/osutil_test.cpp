#include "internal/osutil/osutil.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/file.h"

namespace stavel::osutil {
namespace {

namespace fs = std::filesystem;

TEST(OpenURL, PassesTheAddressAsOneArgumentWithoutAShell) {
  fs::path dir = fs::temp_directory_path() / ("stavel-open-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path out = dir / "args";
  {
    std::ofstream f(dir / "xdg-open");
    f << "#!/bin/sh\nprintf '%s|' \"$@\" > " << out.string() << ".tmp && mv " << out.string()
      << ".tmp " << out.string() << "\n";
  }
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  std::string old = base::Getenv("PATH");
  ::setenv("PATH", (dir.string() + ":" + old).c_str(), 1);
  std::string addr = "https://id.example/auth?a=1&b=$(touch x);c";
  base::Error e = OpenURL(addr);
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_FALSE(e) << e.text();
  for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(*base::ReadFile(out), addr + "|");
  EXPECT_TRUE(OpenURL("--help"));
  fs::remove_all(dir);
}

TEST(OpenURL, MissingOpenerIsAnError) {
  std::string old = base::Getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  base::Error e = OpenURL("https://example.org");
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_TRUE(e);
}

}  // namespace
}  // namespace stavel::osutil
