/*
 * Checks the theme's texts per language, when a new width, contrast or mode reaches its resolved
 * values, how a system switch to dark reaches a window, and the background fill. The tests share
 * one process-wide dark flag, so those that touch it set it first. A theme takes up a change only
 * at its next resolve or Frame, hence the resolve calls before the comparisons.
 */
#include "design/design.h"

#include <gtest/gtest.h>

#include <atomic>

namespace stavel::design {
namespace {

std::atomic<bool> fakeDark{false};
// The system watch reads this instead of the desktop in these tests.
const bool readerSet = (theme::detail::setSystemDarkReader([] { return fakeDark.load(); }), true);

// Sets both the value the reader hands out and the one the theme code holds, so that a later
// reading agrees with what was set here.
void setSystem(bool dark) {
  fakeDark = dark;
  theme::detail::setSystemDark(dark);
}

// The context borrows ops, which must outlive it.
gui::Context ctxAt(gui::Ops& ops, int widthPx, float pxPerDp) {
  gui::Context c;
  c.Cs = {{0, 0}, {widthPx, 600}};
  c.M = {pxPerDp, pxPerDp};
  c.O = &ops;
  return c;
}

TEST(DesignTheme, LibraryTexts) {
  auto th = NewTheme(theme::DefaultState);
  EXPECT_EQ(th->Lang, "en");
  EXPECT_EQ(th->str("close"), "Close");
  th->Lang = "fr";
  EXPECT_EQ(th->str("loading"), "Loading");
  th->Lang = "ru";
  EXPECT_EQ(th->str("loading"), "Загрузка");
  EXPECT_EQ(th->str("nope"), "");
  EXPECT_EQ(th->str("remove", "Wi-Fi"), "Убрать: Wi-Fi");
  EXPECT_EQ(th->ModeLabel("dark"), "Тёмная");
  EXPECT_EQ(th->ModeLabel("light"), "Светлая");
  // Mode names are case-sensitive, and an unknown one gets the dynamic label; an unknown seed
  // below gets an empty string instead.
  for (const char* m : {"dynamic", "", "Dark"}) EXPECT_EQ(th->ModeLabel(m), "Авто") << m;
  EXPECT_EQ(th->SeedLabel("graphite"), "Графит");
  EXPECT_EQ(th->SeedLabel("egret"), "Синий");
  EXPECT_EQ(th->SeedLabel("mauve"), "");
  th->Lang = "en";
  EXPECT_EQ(th->SeedLabel("pond"), "Pond");
  EXPECT_EQ(th->str("remove", "Wi-Fi"), "Remove Wi-Fi");
}

TEST(DesignTheme, ResolvesOnlyOnKeyChange) {
  setSystem(false);
  auto th = NewTheme(theme::State{"light", "pond"});
  EXPECT_EQ(th->Layout.Gutter, 16);
  EXPECT_TRUE(th->Layout.Compact());
  EXPECT_EQ(th->widthDp, 360);
  EXPECT_EQ(th->Colors, (theme::State{"light", "pond"}).Colors(false, false));

  th->resolve(800.2f);
  EXPECT_FLOAT_EQ(th->widthDp, 800.2f);
  th->resolve(800.9f);
  EXPECT_FLOAT_EQ(th->widthDp, 800.2f);  // same whole dp: nothing recomputed
  gui::Ops ops;
  gui::Context c = ctxAt(ops, 1602, 2);  // 801 dp
  th->Frame(c);
  EXPECT_EQ(th->widthDp, 801);
  th->resolve(840);
  EXPECT_TRUE(th->Layout.Expanded());
  EXPECT_EQ(th->Typography, tokens::TypographyForWidth(840));

  // The width stays at 840, so this passes only if the contrast flag is part of the key as well.
  th->HighContrast = true;
  th->resolve(840);
  EXPECT_EQ(th->Colors, (theme::State{"light", "pond"}).Colors(false, true));

  th->State = theme::State{"dark", "pond"};
  th->resolve(840);
  EXPECT_TRUE(th->Colors.Dark);
  // Compares addresses, not contents: the theme must use the dark table itself.
  EXPECT_EQ(th->Elevation.Level(1).data(), tokens::DarkElevation.Level(1).data());
}

struct countingWindow : Invalidator {
  std::atomic<int> n{0};
  void Invalidate() override { ++n; }
};

TEST(DesignTheme, FollowsTheSystemInDynamicMode) {
  setSystem(false);
  auto dyn = NewTheme(theme::State{"dynamic", "egret"});
  auto light = NewTheme(theme::State{"light", "egret"});
  EXPECT_FALSE(dyn->Colors.Dark);
  countingWindow w;
  auto stop = FollowSystem(w);
  setSystem(true);
  EXPECT_EQ(w.n.load(), 1);
  dyn->resolve(360);
  light->resolve(360);
  EXPECT_TRUE(dyn->Colors.Dark);
  EXPECT_FALSE(light->Colors.Dark);  // invalidated, but nothing changes
  // After stop the count stays at 1, yet dyn still turns light, because resolve reads the system
  // setting itself.
  stop();
  setSystem(false);
  EXPECT_EQ(w.n.load(), 1);
  dyn->resolve(360);
  EXPECT_FALSE(dyn->Colors.Dark);
}

TEST(DesignTheme, BackgroundFillsTheFrame) {
  auto th = NewTheme(theme::State{"dark", "ember"});
  gui::Ops ops;
  gui::Context c = ctxAt(ops, 300, 1);
  Background(*th, c);
  // Asserted, since the next line reads element 0.
  ASSERT_EQ(ops.Size(), 1u);
  auto* f = std::get_if<gui::op::Fill>(&ops.List()[0]);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Shape.R, (gui::Rect{{0, 0}, {300, 600}}));
  EXPECT_EQ(f->C, gc(th->Colors.Background));
}

}  // namespace
}  // namespace stavel::design
