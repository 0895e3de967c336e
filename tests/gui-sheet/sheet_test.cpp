/*
 * Renders the sheet off screen in a light and a dark theme and compares chosen pixels with the
 * colours of the theme that drew them. The probes are in dp, so the same expectations hold at
 * scale 1 and 2, with pixel counts scaled by area. A separate test draws a single card on an empty
 * canvas, where the alpha of the shadow and of the cut corner can be read directly.
 */
#include "tests/gui-sheet/sheet.h"

#include <gtest/gtest.h>

#include "platform/gui/render.h"

namespace stavel::sheet {
namespace {

// Keeps the theme beside the picture, because the expected colours are read from it after drawing.
struct rendered {
  std::unique_ptr<design::Theme> th;
  gui::Frame f;
  float scale;
  gui::Color at(gui::PointF dp) const {
    return f.Img.At(static_cast<int>(dp.X * scale), static_cast<int>(dp.Y * scale));
  }
};

rendered render(const theme::State& s, float scale) {
  rendered out{design::NewTheme(s), {}, scale};
  out.th->Lang = "ru";
  // The state and the router must last through all three renderings: the focus is set between the
  // first and the second, and the picture kept is the third.
  State st;
  gui::Router r;
  const gui::Point size{static_cast<int>(WidthDp * scale), static_cast<int>(HeightDp * scale)};
  auto frame = [&](gui::Context& c) { Draw(*out.th, st, c); };
  const gui::TimePoint t0 = std::chrono::system_clock::now();
  gui::RenderOffscreen(size, {scale, scale}, t0, frame, &r);
  r.Focus(static_cast<gui::Clickable*>(&st.focused));
  gui::RenderOffscreen(size, {scale, scale}, t0 + std::chrono::seconds(1), frame, &r);
  out.f = gui::RenderOffscreen(size, {scale, scale}, t0 + std::chrono::seconds(2), frame, &r);
  return out;
}

void expectSheet(const rendered& r) {
  const Probes p;
  const tokens::Colors& c = r.th->Colors;
  const gui::Color bg = design::gc(c.Background);
  EXPECT_EQ(r.at(p.primary), design::gc(c.Primary));
  EXPECT_EQ(r.at(p.pillCorner), bg);  // the pill's corner lets the background through
  EXPECT_EQ(r.at({112, 618}), design::gc(c.TertiaryContainer));
  EXPECT_EQ(r.at(p.filledCircle), design::gc(c.Primary));
  EXPECT_EQ(r.at(p.outlinedCircle), bg);
  int rim = 0;  // the outlined circle is a ring
  // The box is the icon's own 24 by 24 dp. Together with the bare centre checked above, more than
  // 40 of its 576 pixels at scale 1 must be drawn, which a missing icon would fail.
  for (int y = 720 * r.scale; y < 744 * r.scale; ++y)
    for (int x = 32 * r.scale; x < 56 * r.scale; ++x) rim += r.f.Img.At(x, y) != bg;
  EXPECT_GT(rim, 40 * r.scale * r.scale);
  EXPECT_EQ(r.at(p.focusRing), design::gc(c.Primary));
  int ink = 0;
  for (int y = p.glyphBox.Min.Y * r.scale; y < p.glyphBox.Max.Y * r.scale; ++y)
    for (int x = p.glyphBox.Min.X * r.scale; x < p.glyphBox.Max.X * r.scale; ++x)
      ink += r.f.Img.At(x, y) != bg;
  EXPECT_GT(ink, 300 * r.scale * r.scale);
  // The 40 % group: Primary over the container over the background, once.
  const gui::Color grp = r.at({60, 470});
  // The point lies in the group's inner block, which spans 24 to 132 dp across and 440 to 500
  // down. At 40 % it can be neither the full colour nor the plain background.
  EXPECT_NE(grp, design::gc(c.Primary));
  EXPECT_NE(grp, bg);
  // Stops the test on a wrong count before the first area is indexed. The two areas are the
  // sheet's two buttons, the focused one laid out first.
  ASSERT_EQ(r.f.Areas.size(), 2u);
  EXPECT_EQ(r.f.Areas[0].Label, "С фокусом");
}

TEST(GuiSheet, LightAtScaleOne) {
  rendered r = render({"light", "egret"}, 1);
  ASSERT_EQ(r.f.Img.Width, 1120);
  // WritePNG returns an error that is false on success. Writing comes before the pixel checks, so
  // a failing run leaves its picture behind.
  ASSERT_FALSE(r.f.Img.WritePNG(SHEET_OUT "/sheet-light.png"));
  expectSheet(r);
}

TEST(GuiSheet, DarkAtScaleTwo) {
  rendered r = render({"dark", "pond"}, 2);
  ASSERT_EQ(r.f.Img.Width, 2240);
  ASSERT_FALSE(r.f.Img.WritePNG(SHEET_OUT "/sheet-dark-2x.png"));
  expectSheet(r);
}

TEST(GuiSheet, CardOnTransparentCanvas) {
  auto th = design::NewTheme({"light", "egret"});
  gui::Frame f = gui::RenderOffscreen({200, 140}, {1, 1}, {}, [&](gui::Context& c) {
    th->Frame(c);
    // Moves the card to (20, 20), so the pixels below are card positions plus 20, and leaves room
    // around it for the shadow.
    c.O->PushOffset({20, 20});
    design::shadow(*th, {160, 92}, 5, tokens::CornerBeakLarge, c);
    design::fill({160, 92}, th->Colors.SurfaceCardRaised, tokens::CornerBeakLarge, c);
    c.O->Pop();
  });
  EXPECT_EQ(f.Img.At(0, 0).A, 0);  // far outside: untouched
  EXPECT_EQ(f.Img.At(100, 60), design::gc(th->Colors.SurfaceCardRaised));
  const gui::Color below = f.Img.At(100, 20 + 92 + 8);  // in the shadow, below the card
  EXPECT_GT(below.A, 0);
  EXPECT_LT(below.A, 60);
  // One pixel inside the card's box. The shadow may tint it, so the test asks for less than full
  // alpha and not for zero.
  EXPECT_LT(f.Img.At(21, 21).A, 255);  // the rounded corner is cut away
}

}  // namespace
}  // namespace stavel::sheet
