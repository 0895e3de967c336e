/*
 * Checks the demo statuses field by field, then runs screenshot against a real UI and looks at the
 * file written and the state left in the UI. Tests that expect a file write it into a tempDir,
 * which removes it afterwards, and pngSize reads the dimensions back from the header without
 * decoding the image.
 */
#include "cmd/stavel-gui/shot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

namespace stavel::gui_main {
namespace {

struct tempDir {
  std::filesystem::path p;
  // A new folder under the system's temporary one (no mkdtemp on Windows).
  tempDir() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    // create_directory returns false when the folder already exists, so the loop draws another
    // number; other failures throw and end it.
    do {
      p = base / ("stavel-gui-shot-" + std::to_string(rd()));
    } while (!std::filesystem::create_directory(p));
  }
  ~tempDir() { std::filesystem::remove_all(p); }
};

// The width and height from a PNG file's header.
std::pair<uint32_t, uint32_t> pngSize(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Zero-filled, so a file that can't be opened fails the signature check below and gives {0, 0}.
  std::string head(24, '\0');
  in.read(head.data(), 24);
  // Big-endian; the uint8_t casts keep bytes from 0x80 up from being sign-extended. 400 is stored
  // as 00 00 01 90, which is 1 × 256 + 144.
  auto be = [&](int o) {
    return uint32_t(uint8_t(head[o])) << 24 | uint32_t(uint8_t(head[o + 1])) << 16 |
           uint32_t(uint8_t(head[o + 2])) << 8 | uint32_t(uint8_t(head[o + 3]));
  };
  if (head.substr(1, 3) != "PNG") return {0, 0};
  return {be(16), be(20)};
}

TEST(GuiShot, DemoStatuses) {
  Demo d = demoStatus("connected");
  ASSERT_TRUE(d.status);
  EXPECT_EQ(d.status->State, "connected");
  EXPECT_EQ(d.status->Active, "🇳🇱 Нидерланды XHTTP");
  ASSERT_EQ(d.status->Servers.size(), 4u);
  EXPECT_EQ(d.status->Servers[3].Delay, 271);
  EXPECT_EQ(d.status->Down, 956301312);

  d = demoStatus("offline");
  EXPECT_FALSE(d.status);
  EXPECT_TRUE(base::Is(d.err, ipc::ErrNotRunning));

  d = demoStatus("rule");
  ASSERT_TRUE(d.status);
  ASSERT_EQ(d.status->Routing.Rules.size(), 4u);
  EXPECT_EQ(d.status->Routing.Rules[1].Kind, "process");
  EXPECT_TRUE(d.status->Routing.RU);
  ASSERT_TRUE(d.status->Geosite);
  EXPECT_EQ(d.status->Geosite->Categories, 1342);

  d = demoStatus("updating");
  ASSERT_TRUE(d.status && d.status->Update);
  EXPECT_EQ(d.status->Update->State, "downloading");
  EXPECT_FLOAT_EQ(d.status->Update->Progress, 0.45f);
  // Alive has three states; this checks that it is unset.
  EXPECT_FALSE(d.status->Servers[0].Alive) << "no health in the update demo";

  d = demoStatus("signed-out");
  EXPECT_FALSE(d.status->SignedIn);
  EXPECT_EQ(d.status->DaemonVersion, STAVEL_VERSION);
  d = demoStatus("no such mode");
  EXPECT_EQ(d.status->State, "disconnected");
  EXPECT_TRUE(d.status->SignedIn);
}

TEST(GuiShot, ScaledShotHasThePixelSize) {
  tempDir dir;
  ui::UI u(nullptr, nullptr, kVersion);
  const auto out = dir.p / "shot.png";
  // Width and height are pixels, not dp: 400 at scale 2 gives a file 400 pixels wide and a layout
  // of 200 dp.
  ASSERT_FALSE(screenshot(u, "connected", out.string(), 400, 800, 2));
  EXPECT_EQ(pngSize(out), (std::pair<uint32_t, uint32_t>{400, 800}));
  EXPECT_EQ(u.Theme().Layout.WidthDp, 200) << "laid out as a window of 200 dp";
}

TEST(GuiShot, RuleModeOpensTheDialogOnTheSecondRule) {
  tempDir dir;
  ui::UI u(nullptr, nullptr, kVersion);
  ASSERT_FALSE(screenshot(u, "rule", (dir.p / "rule.png").string(), 1120, 780, 1));
  EXPECT_EQ(u.nav.Value, "routing");
  EXPECT_TRUE(u.ruleDlg.IsOpen());
  EXPECT_EQ(u.ruleIndex, 1);
  EXPECT_EQ(u.ruleKind.Value, "process");
  EXPECT_EQ(u.ruleValues.Text(), "steam\nqbittorrent");
}

// The frames are still laid out and rendered here; only the write at the end fails.
TEST(GuiShot, UnwritablePathFails) {
  ui::UI u(nullptr, nullptr, kVersion);
  EXPECT_TRUE(screenshot(u, "connected", "/nonexistent-dir/x.png", 100, 100, 1));
}

}  // namespace
}  // namespace stavel::gui_main
