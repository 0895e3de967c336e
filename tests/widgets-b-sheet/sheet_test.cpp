#include "tests/widgets-b-sheet/sheet.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace stavel::widgetsbsheet {
namespace {

using design::gc;

struct rendered {
  std::unique_ptr<design::Theme> th;
  State st;
  gui::Frame f;
  float scale = 1;
  gui::Color at(gui::PointF dp) const {
    return f.Img.At(static_cast<int>(dp.X * scale), static_cast<int>(dp.Y * scale));
  }
  gui::Rect bounds(const void* tag) const {
    for (const gui::AreaInfo& a : f.Areas) {
      if (a.Tag == tag) return a.Bounds;
    }
    return {};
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

void expectNear(gui::Color got, tokens::Color want, int tol = 2) {
  const gui::Color w = gc(want);
  EXPECT_NEAR(got.R, w.R, tol);
  EXPECT_NEAR(got.G, w.G, tol);
  EXPECT_NEAR(got.B, w.B, tol);
}

void expectSheet(const rendered& r) {
  const Probes p;
  const tokens::Colors& c = r.th->Colors;
  // Text fields by state: resting, focused, in error, filled, disabled.
  EXPECT_EQ(r.at(p.restingBorder), gc(c.Outline));
  EXPECT_EQ(r.at(p.focusedBorder), gc(c.Primary));
  EXPECT_EQ(r.at(p.errorBorder), gc(c.Error));
  EXPECT_EQ(r.at(p.filledContainer), gc(c.SurfaceContainerHigh));
  EXPECT_EQ(r.at(p.filledIndicator), gc(c.Outline));
  expectNear(r.at(p.disabledBorder), tokens::Lerp(c.Background, c.Outline, 0.55f));

  // Navigation: the bar and both rails with their selected pills.
  EXPECT_EQ(r.at(p.barBackground), gc(c.SurfaceContainer));
  EXPECT_EQ(r.at(p.barIndicator), gc(c.SecondaryContainer));
  EXPECT_EQ(r.at(p.railBackground), gc(c.SurfaceContainerLow));
  EXPECT_EQ(r.at(p.railExpandedPill), gc(c.SecondaryContainer));

  // List items: selected, and hovered with its 8 % layer.
  EXPECT_EQ(r.at(p.selectedItem), gc(c.SecondaryContainer));
  expectNear(r.at(p.hoveredItem), tokens::Lerp(c.Background, c.OnSurface, 0.08f));

  // Top bars at rest and scrolled.
  EXPECT_EQ(r.at(p.flatBar), gc(c.Surface));
  EXPECT_EQ(r.at(p.scrolledBar), gc(c.SurfaceContainer));
  EXPECT_EQ(r.at(p.scrolledHairline), gc(c.OutlineVariant));

  // The dialog: the page under a 40 % scrim, the card fully open and centred
  // in its panel, the sheet on the panel's bottom edge with its handle.
  expectNear(r.at(p.scrim), tokens::Lerp(c.Surface, c.Scrim, 0.4f));
  const gui::Rect card = r.bounds(&r.st.dialog.card);
  const int s = static_cast<int>(r.scale);
  EXPECT_EQ(card.Dx(), 420 * s);
  EXPECT_EQ(card.Min.X, (24 + 50) * s);
  EXPECT_NEAR((card.Min.Y + card.Max.Y) / 2.0, (708 + 160) * s, 1);
  EXPECT_EQ(r.f.Img.At(card.Min.X + card.Dx() / 2, card.Min.Y + 4 * s), gc(c.SurfaceContainerHigh));
  const gui::Rect sheet = r.bounds(&r.st.sheet.card);
  EXPECT_EQ(sheet.Dx(), 324 * s);
  EXPECT_EQ(sheet.Max.Y, (708 + 320) * s);
  EXPECT_EQ(r.f.Img.At(sheet.Min.X + sheet.Dx() / 2, sheet.Min.Y + 26 * s), gc(c.OutlineVariant));
  EXPECT_EQ(r.f.Img.At(sheet.Min.X + 8 * s, sheet.Min.Y + 26 * s), gc(c.SurfaceContainerHigh));

  // Snackbars: the dark card, and every host shows its message.
  EXPECT_EQ(r.at(p.snackbar), gc(c.InverseSurface));
  for (const design::SnackbarHost& h : r.st.snackbars) {
    EXPECT_TRUE(h.current);
    EXPECT_FLOAT_EQ(h.t.cur, 1);
  }
  int closes = 0;
  for (const gui::AreaInfo& a : r.f.Areas) closes += a.Label == "Закрыть";
  EXPECT_EQ(closes, 3);
}

TEST(WidgetsBSheet, LightAtScaleOne) {
  auto r = render({"light", "egret"}, 1);
  ASSERT_EQ(r->f.Img.Width, 1320);
  ASSERT_FALSE(r->f.Img.WritePNG(SHEET_OUT "/widgets-b-light.png"));
  expectSheet(*r);
}

TEST(WidgetsBSheet, DarkAtScaleTwo) {
  auto r = render({"dark", "pond"}, 2);
  ASSERT_EQ(r->f.Img.Width, 2640);
  ASSERT_FALSE(r->f.Img.WritePNG(SHEET_OUT "/widgets-b-dark-2x.png"));
  expectSheet(*r);
}

}  // namespace
}  // namespace stavel::widgetsbsheet
