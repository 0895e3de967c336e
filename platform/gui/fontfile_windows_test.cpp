// The font files under a temporary folder outside the ANSI code page, as a
// user with a Cyrillic name has it.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal/base/file.h"
#include "internal/base/wide.h"
#include "platform/gui/fontfile.h"
#include "platform/gui/text.h"

namespace stavel::gui {
namespace {

namespace fs = std::filesystem;

class FontFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            base::PathOf("Пользователь Тест-" + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(root_ / "Temp");
  }
  // Best effort, one level deep: HarfBuzz may still map a font file, which
  // then stays (the next start of the program removes it).
  void TearDown() override {
    std::error_code ec;
    for (auto d = fs::directory_iterator(root_, ec); !ec && d != fs::directory_iterator();
         d.increment(ec)) {
      std::error_code ig;
      for (auto f = fs::directory_iterator(d->path(), ig); !ig && f != fs::directory_iterator();
           f.increment(ig)) {
        DeleteFileW(f->path().c_str());
      }
      RemoveDirectoryW(d->path().c_str());
    }
    RemoveDirectoryW(root_.c_str());
  }
  fs::path root_;
};

std::wstring longName(const std::wstring& p) {
  DWORD n = GetLongPathNameW(p.c_str(), nullptr, 0);
  std::wstring out(n, L'\0');
  n = GetLongPathNameW(p.c_str(), out.data(), n);
  out.resize(n);
  return out;
}

TEST_F(FontFolderTest, NamesTheFolderInAscii) {
  const std::wstring cyrillic = (root_ / "Temp").wstring();
  struct tc {
    std::wstring dir;
    bool ok;
  };
  for (const tc& c : {tc{L"C:\\windows\\temp\\", true}, tc{cyrillic, true},
                      tc{cyrillic + L"\\", true}, tc{(root_ / "нет такой").wstring(), false}}) {
    SCOPED_TRACE(base::Narrow(c.dir));
    auto got = fontFolder(c.dir);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? base::Narrow(*got) : got.error().Text());
    if (!c.ok) continue;
    for (wchar_t ch : *got) EXPECT_LT(static_cast<unsigned>(ch), 0x80u);
    EXPECT_NE(got->back(), L'\\');
    // The same folder: a file made by the narrow name shows under the wide one.
    const std::string narrow = base::Narrow(*got) + "\\probe.txt";
    { std::ofstream(narrow) << "x"; }
    std::wstring full = c.dir;
    while (full.back() == L'\\') full.pop_back();
    EXPECT_TRUE(fs::exists(fs::path(full) / "probe.txt")) << narrow;
    fs::remove(fs::path(full) / "probe.txt");
    EXPECT_EQ(_wcsicmp(longName(*got).c_str(), full.c_str()), 0);
  }
}

// The whole chain: fontconfig and FreeType register the faces and HarfBuzz
// shapes with them, which it cannot when it fails to read the file (every
// glyph is then the empty one and the text has no width).
TEST_F(FontFolderTest, FacesShapeUnderACyrillicTemp) {
  const std::wstring temp = (root_ / "Temp").wstring();
  SetEnvironmentVariableW(L"TMP", temp.c_str());
  SetEnvironmentVariableW(L"TEMP", temp.c_str());
  std::ifstream f(std::string(STAVEL_SOURCE_DIR) + "/design/fonts/files/plex-sans-400.ttf",
                  std::ios::binary);
  static std::vector<uint8_t> regular{std::istreambuf_iterator<char>(f), {}};
  ASSERT_FALSE(regular.empty());
  auto s = Shaper::New({{"regular", "Test Face", 400, regular}});
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  int ours = 0;
  for (auto& e : fs::directory_iterator(root_ / "Temp"))
    ours += base::PathText(e.path().filename()).starts_with("orvane-font-");
  EXPECT_EQ(ours, 1);
  TextParams p;
  p.F = {"Test Face", 400};
  p.SizeSp = 10;
  p.LineHeightSp = 20;
  p.Text = "Пользователь";
  auto shaped = (*s)->Shape(p, Metric{1, 1}, {{0, 0}, {10000, 10000}});
  EXPECT_GT(shaped->Size().X, 40);
}

}  // namespace
}  // namespace stavel::gui
