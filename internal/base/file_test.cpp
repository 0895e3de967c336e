#include "internal/base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace stavel::base {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("stavel-file-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The paths of the test as our code takes them: UTF-8 in a std::string.
  std::string P(const fs::path& rel) const {
    auto u8 = (dir_ / rel).u8string();
    return std::string(u8.begin(), u8.end());
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) {
      auto u8 = e.path().filename().u8string();
      out.emplace_back(u8.begin(), u8.end());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(FileTest, AtomicWriteReplacesWithMode) {
  std::string p = P("state.json");
  ASSERT_FALSE(WriteFileAtomic(p, "old", 0600, ".state-"));
  ASSERT_FALSE(WriteFileAtomic(p, "new", 0600, ".state-"));
  EXPECT_EQ(*ReadFile(p), "new");
#ifndef _WIN32
  // Windows files take the folder's access list instead of a mode.
  struct stat st {};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(Names(), std::vector<std::string>{"state.json"});
}

// A profile path outside the ANSI code page: the wide calls must carry it, and
// the second save must replace the first (a plain rename on Windows refuses).
TEST_F(FileTest, AtomicWriteReplacesUnderCyrillicPath) {
  std::string folder = P(u8"Пользователь");
  ASSERT_FALSE(MkdirAll(JoinPath(folder, "state"), 0700));
  std::string p = JoinPath(JoinPath(folder, "state"), "сохранение.json");
  ASSERT_FALSE(WriteFileAtomic(p, "первое"));
  ASSERT_FALSE(WriteFileAtomic(p, "второе"));
  EXPECT_EQ(*ReadFile(p), "второе");
  EXPECT_TRUE(fs::exists(dir_ / u8"Пользователь" / u8"state" / u8"сохранение.json"));
}

// PathOf and PathText are the only way between our text and std::filesystem:
// the name must round-trip and name the same file the wide calls open.
TEST_F(FileTest, PathOfRoundTripsAndNamesTheSameFile) {
  for (std::string name : {"plain.txt", "Пользователь Тест.log", "日本語 ✓.json", "with space"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(PathText(PathOf(name)), name);
    std::string p = JoinPath(P(""), name);
    ASSERT_FALSE(WriteFileAtomic(p, name));
    std::error_code ec;
    EXPECT_TRUE(fs::is_regular_file(PathOf(p), ec)) << p;
    EXPECT_EQ(PathText(PathOf(p).filename()), PathText(PathOf(name).filename()));
    fs::remove(PathOf(p), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
#ifdef _WIN32
  EXPECT_EQ(PathOf("Пользователь").wstring(), L"Пользователь");
#endif
}

TEST_F(FileTest, FailedReplacementLeavesOldFileAndNoTemporary) {
  // A folder in the target's place makes the final rename fail, whoever runs the test.
  std::string p = P("busy");
  fs::create_directories(dir_ / "busy" / "inside");
  std::string keep = P("keep.txt");
  ASSERT_FALSE(WriteFileAtomic(keep, "intact"));
  Error e = WriteFileAtomic(p, "data", 0600, ".state-");
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("rename"), std::string::npos) << e.Text();
  EXPECT_TRUE(fs::is_directory(p));
  EXPECT_EQ(*ReadFile(keep), "intact");
  EXPECT_EQ(Names(), (std::vector<std::string>{"busy", "keep.txt"}));
  // A missing folder fails at the first step.
  EXPECT_TRUE(WriteFileAtomic(P(fs::path("no") / "file"), "x"));
}

TEST_F(FileTest, ReadErrorsAndMkdirAll) {
  auto r = ReadFile(P("missing"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
  ASSERT_FALSE(MkdirAll(P(fs::path("a") / "b" / "c"), 0700));
  EXPECT_FALSE(MkdirAll(P(fs::path("a") / "b" / "c"), 0700));
  ASSERT_FALSE(WriteFileAtomic(P("f"), std::string(100, 'x')));
  EXPECT_TRUE(MkdirAll(P(fs::path("f") / "g")));
  EXPECT_FALSE(ReadFile(P("f"), 10));
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
}

}  // namespace
}  // namespace stavel::base
