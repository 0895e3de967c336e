/*
 * Renders the sheet in a light theme at scale 1 and a dark one at scale 2, writes each to a PNG
 * and checks its pixels. Both tests go through render and then expectSheet, which compares the
 * colours at the Probes positions with the theme's own colours, so the same checks serve both
 * themes and scales.
 */
#include "tests/widgets-a-sheet/sheet.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace stavel::widgetsheet {
namespace {

// Keeps the theme and state next to the frame drawn from them, as the checks need the theme's
// colours.
struct rendered {
  std::unique_ptr<design::Theme> th;
  State st;
  gui::Frame f;
  float scale = 1;
  // Takes dp and reads one pixel: at scale 2 the probe (30, 36) reads (60, 72).
  gui::Color at(gui::PointF dp) const {
    return f.Img.At(static_cast<int>(dp.X * scale), static_cast<int>(dp.Y * scale));
  }
};

std::unique_ptr<rendered> render(const theme::State& s, float scale) {
  auto out = std::make_unique<rendered>();
  out->th = design::NewTheme(s);
  out->th->Lang = "ru";
  out->scale = scale;
  out->f = Render(*out->th, out->st, scale);
  return out;
}

// Sum of the channel differences, used only to tell which of two colours a pixel is closer to.
int dist(gui::Color a, gui::Color b) {
  return std::abs(a.R - b.R) + std::abs(a.G - b.G) + std::abs(a.B - b.B);
}

void expectSheet(const rendered& r) {
  const Probes p;
  const tokens::Colors& c = r.th->Colors;
  using design::gc;
  EXPECT_EQ(r.at(p.filledButton), gc(c.Primary));
  // Hover: 8 % OnPrimary over Primary.
  const gui::Color hovered = r.at(p.hoveredButton);
  EXPECT_NE(hovered, gc(c.Primary));
  const gui::Color layered = gc(tokens::Lerp(c.Primary, c.OnPrimary, 0.08f));
  // Blended colours may be off by 2 per channel, since the renderer may round differently from
  // Lerp.
  EXPECT_NEAR(hovered.R, layered.R, 2);
  EXPECT_NEAR(hovered.G, layered.G, 2);
  EXPECT_NEAR(hovered.B, layered.B, 2);
  EXPECT_EQ(r.at(p.focusRing), gc(c.Primary));
  // Disabled: Primary at 40 % over the background.
  const gui::Color off = r.at(p.disabledButton);
  const gui::Color mix = gc(tokens::Lerp(c.Background, c.Primary, 0.4f));
  EXPECT_NEAR(off.R, mix.R, 2);
  EXPECT_NEAR(off.G, mix.G, 2);
  EXPECT_NEAR(off.B, mix.B, 2);

  EXPECT_EQ(r.at(p.ringArc), gc(c.Primary));
  EXPECT_EQ(r.at(p.ringTrack), gc(c.SurfaceContainerHighest));
  EXPECT_EQ(r.at(p.ringHole), gc(c.Background));

  EXPECT_EQ(r.at(p.checkedFill), gc(c.Primary));
  EXPECT_EQ(r.at(p.uncheckedInside), gc(c.Background));
  int mark = 0;  // the check mark inside the checked box
  // Walks the 20 by 20 dp box, 400 pixels at scale 1, and counts those closer to the mark's colour
  // than to the fill. Edge pixels are blends, so an exact match would miss them.
  for (int y = p.checkedBox.Min.Y * r.scale; y < p.checkedBox.Max.Y * r.scale; ++y)
    for (int x = p.checkedBox.Min.X * r.scale; x < p.checkedBox.Max.X * r.scale; ++x)
      mark += dist(r.f.Img.At(x, y), gc(c.OnPrimary)) < dist(r.f.Img.At(x, y), gc(c.Primary));
  // The limit grows with the area: 10 pixels at scale 1, 40 at scale 2.
  EXPECT_GT(mark, 10 * r.scale * r.scale);

  EXPECT_EQ(r.at(p.switchOff), gc(c.SurfaceContainerHighest));
  EXPECT_EQ(r.at(p.switchOn), gc(c.Primary));
  EXPECT_EQ(r.at(p.switchOnThumb), gc(c.OnPrimary));

  // Every control shows up for input or description: the disabled ones
  // without a tag.
  int untagged = 0;
  for (const gui::AreaInfo& a : r.f.Areas)
    untagged += a.Tag == nullptr && a.Class != gui::Semantic::None;
  // One for each disabled control in Draw, nine in all; the three switches are two bare ones and a
  // labelled one. Adding a disabled control there changes this sum.
  EXPECT_EQ(untagged, 2 + 2 + 2 + 3);  // buttons, icon buttons, checkboxes, switches
}

TEST(WidgetsSheet, LightAtScaleOne) {
  auto r = render({"light", "egret"}, 1);
  ASSERT_EQ(r->f.Img.Width, 1240);
  // A false result means that no error came back and the file was written.
  ASSERT_FALSE(r->f.Img.WritePNG(SHEET_OUT "/widgets-light.png"));
  expectSheet(*r);
}

TEST(WidgetsSheet, DarkAtScaleTwo) {
  auto r = render({"dark", "orchid"}, 2);
  // Twice the sheet's width of 1240 dp.
  ASSERT_EQ(r->f.Img.Width, 2480);
  ASSERT_FALSE(r->f.Img.WritePNG(SHEET_OUT "/widgets-dark-2x.png"));
  EXPECT_TRUE(r->th->Colors.Dark);
  expectSheet(*r);
}

}  // namespace
}  // namespace stavel::widgetsheet
