#include "internal/base/file.h"

#include <dirent.h>
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace stavel::base {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("stavel-file-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(FileTest, AtomicWriteReplacesWithMode) {
  std::string p = dir_ / "state.json";
  ASSERT_FALSE(WriteFileAtomic(p, "old", 0600, ".state-"));
  ASSERT_FALSE(WriteFileAtomic(p, "new", 0600, ".state-"));
  EXPECT_EQ(*ReadFile(p), "new");
  struct stat st {};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"state.json"});
}

TEST_F(FileTest, FailedReplacementLeavesOldFileAndNoTemporary) {
  // A folder in the target's place makes the final rename fail, whoever runs the test.
  std::string p = dir_ / "busy";
  fs::create_directories(dir_ / "busy" / "inside");
  std::string keep = dir_ / "keep.txt";
  ASSERT_FALSE(WriteFileAtomic(keep, "intact"));
  Error e = WriteFileAtomic(p, "data", 0600, ".state-");
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("rename"), std::string::npos) << e.text();
  EXPECT_TRUE(fs::is_directory(p));
  EXPECT_EQ(*ReadFile(keep), "intact");
  EXPECT_EQ(Names(), (std::vector<std::string>{"busy", "keep.txt"}));
  // A missing folder fails at the first step.
  EXPECT_TRUE(WriteFileAtomic(dir_ / "no" / "file", "x"));
}

TEST_F(FileTest, ReadErrorsAndMkdirAll) {
  auto r = ReadFile(dir_ / "missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
  ASSERT_FALSE(MkdirAll(dir_ / "a" / "b" / "c", 0700));
  EXPECT_FALSE(MkdirAll(dir_ / "a" / "b" / "c", 0700));
  ASSERT_FALSE(WriteFileAtomic(dir_ / "f", std::string(100, 'x')));
  EXPECT_TRUE(MkdirAll(dir_ / "f" / "g"));
  EXPECT_FALSE(ReadFile(dir_ / "f", 10));
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
}

}  // namespace
}  // namespace stavel::base
