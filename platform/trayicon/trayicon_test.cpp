/*
 * Drives the menu model through NewFake, so no display or shell is needed, and checks the ICO
 * reader on sample bytes. Run blocks until Quit, so the menu test gives it a thread and must call
 * Quit before joining it.
 */
#include "platform/trayicon/trayicon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/trayicon/sample_test.h"

namespace stavel::trayicon {
namespace {

using namespace std::chrono_literals;

TEST(TrayIconModel, MenuModelAndClicks) {
  auto icon = NewFake();
  std::atomic<bool> ready{false};
  std::thread loop([&] { icon->Run([&] { ready = true; }); });
  while (!ready) std::this_thread::sleep_for(1ms);

  Item a = icon->AddItem("A", "tip");
  Item sub = icon->AddItem("Sub", "");
  Item c = sub.AddSubItemCheckbox("C", "", true);
  sub.AddSubSeparator();
  icon->AddSeparator();
  a.Disable();
  c.Uncheck();
  sub.Hide();
  icon->SetTooltip("two\nlines");

  State st = icon->Snapshot();
  // Entries come in order of creation, whatever their parent: A, Sub, C, Sub's separator, the top
  // separator. The indexes below rely on it.
  ASSERT_EQ(st.entries.size(), 5u);
  EXPECT_EQ(st.tooltip, "two\nlines");
  EXPECT_FALSE(st.entries[0].enabled);
  EXPECT_EQ(st.entries[0].tooltip, "tip");
  EXPECT_FALSE(st.entries[1].visible);
  EXPECT_EQ(st.entries[2].parent, sub.id());
  EXPECT_TRUE(st.entries[2].checkable);
  EXPECT_FALSE(c.Checked());
  EXPECT_TRUE(st.entries[3].separator);
  EXPECT_EQ(st.entries[4].parent, -1);
  EXPECT_EQ(icon->Find("C").id(), c.id());
  EXPECT_FALSE(icon->Find("nothing"));

  // Clicks nobody waited for collapse into one; WaitAnyClick names the item.
  icon->Click(c.id());
  icon->Click(c.id());
  Item items[] = {a, c};
  // An index into items, not an entry id: C is second, so 1.
  EXPECT_EQ(WaitAnyClick(items), 1);
  std::atomic<int> got{-2};
  std::thread waiter([&] { got = WaitAnyClick(items); });
  // The click may come before the waiter starts; it stays pending, so either order gives 0.
  icon->Click(a.id());
  waiter.join();
  EXPECT_EQ(got.load(), 0);

  int left = 0;
  icon->SetLeftClick([&] { ++left; });
  icon->LeftClick();
  EXPECT_EQ(left, 1);

  // Quit ends the loop and every waiter.
  std::thread blocked([&] { got = a.WaitClick() ? 1 : 0; });
  icon->Quit();
  loop.join();
  blocked.join();
  EXPECT_EQ(got.load(), 0);
  EXPECT_TRUE(icon->Snapshot().ended);
  icon->Quit();
}

TEST(TrayIconModel, QuitBeforeRun) {
  auto icon = NewFake();
  icon->Quit();
  bool ready = false;
  // Called on the test's own thread: were the earlier Quit not remembered, this would never
  // return.
  icon->Run([&] { ready = true; });
  EXPECT_FALSE(ready);
}

TEST(TrayIconImages, ReadsTheDirectory) {
  // Image::png only views these bytes, so the string must outlive imgs.
  std::string ico = sampleIco();
  auto imgs = Images(ico);
  ASSERT_EQ(imgs.size(), 2u);
  EXPECT_EQ(imgs[0].width, 16);
  EXPECT_EQ(imgs[0].png, "PNG-sixteen");
  EXPECT_EQ(imgs[1].width, 32);
  EXPECT_EQ(imgs[1].png, "PNG-thirty-two!!");
  EXPECT_TRUE(Images(ico.substr(0, ico.size() - 1)).empty()) << "an image past the end";
  // 20 bytes hold the 6-byte header and 14 of the first entry's 16.
  EXPECT_TRUE(Images(ico.substr(0, 20)).empty()) << "a cut directory";
  EXPECT_TRUE(Images("GIF89a").empty());
}

}  // namespace
}  // namespace stavel::trayicon
