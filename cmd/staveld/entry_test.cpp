#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cmd/staveld/service.h"

namespace staveld {
namespace {

namespace fs = std::filesystem;

TEST(StaveldLog, RotatesOnlyBeyondTheLimit) {
  fs::path dir = fs::temp_directory_path() / ("staveld-log-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path log = dir / "staveld.log", old = dir / "staveld.log.1";
  auto write = [](const fs::path& p, size_t n) {
    std::ofstream(p, std::ios::binary) << std::string(n, 'x');
  };

  write(log, kLogLimit);
  rotateLog(log.string());
  EXPECT_EQ(fs::file_size(log), static_cast<uintmax_t>(kLogLimit));
  EXPECT_FALSE(fs::exists(old));

  write(old, 3);  // an older generation is replaced
  write(log, kLogLimit + 1);
  rotateLog(log.string());
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(fs::file_size(old), static_cast<uintmax_t>(kLogLimit + 1));

  rotateLog(log.string());  // nothing to move
  EXPECT_FALSE(fs::exists(log));
  EXPECT_TRUE(fs::exists(old));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace staveld
