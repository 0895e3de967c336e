#include "platform/trayicon/trayicon_windows.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/wide.h"
#include "platform/trayicon/sample_test.h"

namespace stavel::trayicon {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// An ICO of the tray's own pictures, packed as the tray packs them.
std::string pictureIco(const std::vector<int>& sizes) {
  std::vector<std::string> pngs;
  for (int w : sizes)
    pngs.push_back(readFile(std::string(STAVEL_SOURCE_DIR) + "/internal/tray/pictures/icon-" +
                            std::to_string(w) + ".png"));
  auto le16 = [](std::string& s, int v) { s += char(v & 255), s += char(v >> 8 & 255); };
  auto le32 = [&](std::string& s, uint32_t v) { le16(s, v & 0xffff), le16(s, v >> 16); };
  std::string s;
  le16(s, 0), le16(s, 1), le16(s, static_cast<int>(sizes.size()));
  uint32_t off = 6 + 16 * static_cast<uint32_t>(sizes.size());
  for (size_t i = 0; i < sizes.size(); i++) {
    s += char(sizes[i]), s += char(sizes[i]), s += char(0), s += char(0);
    le16(s, 1), le16(s, 32), le32(s, pngs[i].size()), le32(s, off);
    off += pngs[i].size();
  }
  for (auto& p : pngs) s += p;
  return s;
}

int iconWidth(HICON ic) {
  ICONINFO ii{};
  if (!::GetIconInfo(ic, &ii)) return -1;
  BITMAP bm{};
  ::GetObjectW(ii.hbmColor ? ii.hbmColor : ii.hbmMask, sizeof bm, &bm);
  if (ii.hbmColor) ::DeleteObject(ii.hbmColor);
  if (ii.hbmMask) ::DeleteObject(ii.hbmMask);
  return bm.bmWidth;
}

TEST(TrayIconWindows, IconFromThePicturesOfAnIco) {
  const std::string ico = pictureIco({16, 32, 48});
  ASSERT_EQ(Images(ico).size(), 3u) << "pictures under " << STAVEL_SOURCE_DIR;
  for (int size : {16, 20, 32, 64}) {
    HICON ic = IconFrom(ico, size);
    ASSERT_NE(ic, nullptr) << size;
    EXPECT_EQ(iconWidth(ic), size);
    ::DestroyIcon(ic);
  }
  EXPECT_EQ(IconFrom("", 16), nullptr);
  EXPECT_EQ(IconFrom(sampleIco(), 16), nullptr) << "bodies that are no PNG";
}

TEST(TrayIconWindows, TextIsUtf16) {
  EXPECT_EQ(base::Widen("Выйти"), L"Выйти");
  EXPECT_EQ(base::Widen(""), L"");
}

std::wstring menuText(HMENU m, int pos) {
  wchar_t buf[128] = {};
  ::GetMenuStringW(m, pos, buf, 128, MF_BYPOSITION);
  return buf;
}

TEST(TrayIconWindows, MenuShowsTheEntries) {
  State s;
  auto entry = [&](int id, int parent, std::string title) {
    Entry e;
    e.id = id, e.parent = parent, e.title = std::move(title);
    s.entries.push_back(e);
    return &s.entries.back();
  };
  entry(0, -1, "Orvane Stavel")->enabled = false;
  entry(1, -1, "Подключить");
  entry(2, -1, "Локация");
  auto* best = entry(3, 2, "Лучшая локация");
  best->checkable = best->checked = true;
  entry(4, 2, "")->separator = true;
  auto* server = entry(5, 2, "NL  Нидерланды");
  server->checkable = true;
  entry(6, 2, "hidden")->visible = false;
  entry(7, -1, "")->separator = true;
  entry(8, -1, "Выйти");
  entry(9, -1, "gone")->visible = false;

  HMENU m = MenuFrom(s);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(::GetMenuItemCount(m), 5);
  EXPECT_EQ(menuText(m, 0), L"Orvane Stavel");
  EXPECT_TRUE(::GetMenuState(m, 0, MF_BYPOSITION) & MF_GRAYED);
  EXPECT_EQ(::GetMenuItemID(m, 1), static_cast<UINT>(kFirstCommand + 1));
  EXPECT_FALSE(::GetMenuState(m, 1, MF_BYPOSITION) & (MF_GRAYED | MF_CHECKED));
  EXPECT_TRUE(::GetMenuState(m, 3, MF_BYPOSITION) & MF_SEPARATOR);
  EXPECT_EQ(menuText(m, 4), L"Выйти");
  EXPECT_EQ(::GetMenuItemID(m, 4), static_cast<UINT>(kFirstCommand + 8));

  HMENU sub = ::GetSubMenu(m, 2);
  ASSERT_NE(sub, nullptr) << "Локация opens a submenu";
  EXPECT_EQ(menuText(m, 2), L"Локация");
  ASSERT_EQ(::GetMenuItemCount(sub), 3) << "the hidden server is left out";
  EXPECT_TRUE(::GetMenuState(sub, 0, MF_BYPOSITION) & MF_CHECKED);
  EXPECT_TRUE(::GetMenuState(sub, 1, MF_BYPOSITION) & MF_SEPARATOR);
  EXPECT_FALSE(::GetMenuState(sub, 2, MF_BYPOSITION) & MF_CHECKED);
  EXPECT_EQ(::GetMenuItemID(sub, 2), static_cast<UINT>(kFirstCommand + 5));
  ::DestroyMenu(m);
}

// The real loop: it starts, takes the shell's left click to the icon's
// action, and ends on Quit whether or not the shell showed the icon.
TEST(TrayIconWindows, LoopTakesClicksAndQuits) {
  auto icon = New();
  std::atomic<int> left{0};
  std::atomic<bool> ready{false};
  icon->SetIcon(pictureIco({16, 32}));
  icon->SetTooltip("Orvane Stavel");
  icon->SetLeftClick([&] { left++; });
  std::thread loop([&] { icon->Run([&] { ready = true; }); });
  HWND w = nullptr;
  for (int i = 0; i < 500 && !w; i++) {
    w = ::FindWindowW(L"OrvaneStavelTray", nullptr);
    if (!w) std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(w, nullptr);
  // Wine without a desktop has no notification area and refuses the icon
  // (ready is not called then); the window still gets the shell's messages.
  if (!ready) std::printf("the shell has no notification area; the icon is not shown\n");
  // What the shell sends for a click on the icon (version 4: the event in
  // the low word).
  ::PostMessageW(w, WM_APP + 1, 1, MAKELPARAM(NIN_SELECT, 1));
  for (int i = 0; i < 500 && left == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(left.load(), 1);
  icon->SetTooltip("Orvane Stavel: Подключено");
  icon->Quit();
  loop.join();
  EXPECT_EQ(::FindWindowW(L"OrvaneStavelTray", nullptr), nullptr);
}

// One action per click: a version-4 shell sends the mouse message and its
// own for the same click, and only one of them may act (else the menu
// opened twice and the left-click action ran twice).
TEST(TrayIconWindows, OneActionPerClick) {
  struct tc {
    unsigned event;
    bool v4;
    Click want;
  };
  for (const tc& c : {tc{WM_LBUTTONUP, true, Click::None}, tc{NIN_SELECT, true, Click::Left},
                      tc{NIN_KEYSELECT, true, Click::Left}, tc{WM_RBUTTONUP, true, Click::None},
                      tc{WM_CONTEXTMENU, true, Click::Menu}, tc{WM_LBUTTONUP, false, Click::Left},
                      tc{WM_RBUTTONUP, false, Click::Menu}, tc{WM_MOUSEMOVE, true, Click::None},
                      tc{WM_LBUTTONDOWN, false, Click::None}}) {
    EXPECT_EQ(ClickAction(c.event, c.v4), c.want) << std::hex << c.event << " v4=" << c.v4;
  }
  // Both messages of one version-4 click: one action.
  int left = 0, menu = 0;
  for (unsigned e : {unsigned(WM_LBUTTONDOWN), unsigned(WM_LBUTTONUP), unsigned(NIN_SELECT),
                     unsigned(WM_RBUTTONDOWN), unsigned(WM_RBUTTONUP), unsigned(WM_CONTEXTMENU)}) {
    const Click a = ClickAction(e, true);
    left += a == Click::Left;
    menu += a == Click::Menu;
  }
  EXPECT_EQ(left, 1);
  EXPECT_EQ(menu, 1);
}

TEST(TrayIconWindows, QuitBeforeRunShowsNothing) {
  auto icon = New();
  icon->Quit();
  bool ready = false;
  icon->Run([&] { ready = true; });
  EXPECT_FALSE(ready);
}

}  // namespace
}  // namespace stavel::trayicon
