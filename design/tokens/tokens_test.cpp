/*
 * Pins the token functions to fixed expected values, from single colour conversions up to whole
 * role sets, type styles, easing curves, shadows and breakpoints. Most tests walk a table of
 * inputs and wanted results, and they favour the edges: clamped input, exact limits and the points
 * just beside them. For the role sets, roleString flattens a Colors value into one hex string,
 * which is compared with a stored one. A deliberate change to a number in the token tables
 * therefore needs the matching expectation changed here too.
 */
#include "design/tokens/tokens.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace stavel::tokens {
namespace {

// Leaves out alpha, which roleString checks by itself. The buffer holds six digits and the
// terminating zero.
std::string hex(Color c) {
  char b[8];
  std::snprintf(b, sizeof b, "%02x%02x%02x", c.R, c.G, c.B);
  return b;
}

// All 47 roles in declaration order as one hex string.
std::string roleString(const Colors& c) {
  // The order here is the order of the digits in the expected strings of RolesOfEverySeed, six per
  // role, so moving an entry breaks all of those strings.
  const Color all[] = {c.Primary,
                       c.OnPrimary,
                       c.PrimaryContainer,
                       c.OnPrimaryContainer,
                       c.Secondary,
                       c.OnSecondary,
                       c.SecondaryContainer,
                       c.OnSecondaryContainer,
                       c.Tertiary,
                       c.OnTertiary,
                       c.TertiaryContainer,
                       c.OnTertiaryContainer,
                       c.Error,
                       c.OnError,
                       c.ErrorContainer,
                       c.OnErrorContainer,
                       c.Success,
                       c.OnSuccess,
                       c.SuccessContainer,
                       c.OnSuccessContainer,
                       c.Warning,
                       c.OnWarning,
                       c.WarningContainer,
                       c.OnWarningContainer,
                       c.Background,
                       c.OnBackground,
                       c.Surface,
                       c.OnSurface,
                       c.SurfaceDim,
                       c.SurfaceBright,
                       c.SurfaceContainerLowest,
                       c.SurfaceContainerLow,
                       c.SurfaceContainer,
                       c.SurfaceContainerHigh,
                       c.SurfaceContainerHighest,
                       c.SurfaceVariant,
                       c.OnSurfaceVariant,
                       c.Outline,
                       c.OutlineVariant,
                       c.InverseSurface,
                       c.InverseOnSurface,
                       c.InversePrimary,
                       c.Scrim,
                       c.Shadow,
                       c.SurfaceCard,
                       c.SurfaceCardRaised,
                       c.SurfaceSunken};
  // Guards the length of this list only. A role added to Colors has to be added here by hand, or
  // it goes untested.
  static_assert(sizeof all / sizeof all[0] == 47);
  std::string s;
  for (const Color& x : all) {
    // A role left unset would print as 000000, just like the black Scrim and Shadow; its zero
    // alpha is what tells them apart.
    EXPECT_EQ(x.A, 255);
    s += hex(x);
  }
  return s;
}

// Covers black and white with hues that must not matter at zero chroma, and hues outside 0..360:
// -40 means 320 and 400 means 40.
TEST(TokensOKLCH, KnownValues) {
  struct Case {
    double L, c, h;
    Color want;
  };
  // The first rows are fixed points of the colour system; the rest were
  // computed once with a separate Python implementation of OKLab.
  const Case cases[] = {
      {1, 0, 0, {255, 255, 255, 255}},
      {1, 0, 123, {255, 255, 255, 255}},
      {0, 0, 0, {0, 0, 0, 255}},
      {0, 0, 300, {0, 0, 0, 255}},
      {0.58, 0.14, 212, {0, 142, 170, 255}},
      {0.58, 0.03, 250, {109, 124, 140, 255}},
      {0.7, 0.1, 30, {213, 134, 121, 255}},
      {0.9, 0.05, 300, {227, 215, 251, 255}},
      {0.65, 0.2, -40, {195, 93, 217, 255}},
      {0.45, 0.12, 400, {138, 56, 25, 255}},
      // Beyond the gamut: clipped per channel, not scaled.
      {0.5, 0.3, 140, {0, 131, 0, 255}},
      {0.3, 0.25, 264, {8, 0, 168, 255}},
  };
  for (const Case& c : cases) {
    // The inputs are printed on failure, since the row's number is not.
    EXPECT_EQ(OKLCH(c.L, c.c, c.h), c.want) << c.L << " " << c.c << " " << c.h;
  }
}

TEST(TokensColor, WithAlphaAndLerp) {
  const Color red{255, 0, 0, 255};
  const Color half{10, 20, 30, 100};
  // A factor above 1 counts as 1 and a negative one as 0, so alpha can neither grow nor wrap
  // around.
  EXPECT_EQ(WithAlpha(half, 1.5f), half);
  EXPECT_EQ(WithAlpha(half, -1).A, 0);
  // 255 * 0.5 = 127.5, which rounds up to 128.
  EXPECT_EQ(WithAlpha(red, 0.5f), (Color{255, 0, 0, 128}));

  // Only alpha moves when one end is transparent: the black of the first case and the blue of the
  // second leave no trace in the red.
  EXPECT_EQ(Lerp(Color{0, 0, 0, 0}, red, 0.5f), (Color{255, 0, 0, 128}));
  EXPECT_EQ(Lerp(red, Color{0, 0, 255, 0}, 0.5f), (Color{255, 0, 0, 128}));
  EXPECT_EQ(Lerp(red, Color{0, 0, 255, 255}, 0.5f), (Color{128, 0, 128, 255}));
  // Values of t outside 0..1 stop at the ends instead of extrapolating.
  EXPECT_EQ(Lerp(red, Color{0, 0, 255, 255}, -2), red);
  EXPECT_EQ(Lerp(red, Color{0, 0, 255, 255}, 7), (Color{0, 0, 255, 255}));
}

TEST(TokensPalette, ToneCurve) {
  // Tone 45 is halfway between 40 and 50: L = (0.48 + 0.57) / 2 = 0.525, and k is 1 in both rows.
  auto lk = detail::toneCurve(45);
  EXPECT_DOUBLE_EQ(lk.L, 0.525);
  EXPECT_DOUBLE_EQ(lk.k, 1);
  // Two thirds of the way from 95 to 98: k = 0.28 - 0.14 * 2/3, about 0.18667.
  lk = detail::toneCurve(97);
  EXPECT_NEAR(lk.L, 0.97167, 1e-5);
  EXPECT_NEAR(lk.k, 0.18667, 1e-5);
  // A tone that has its own row returns it without interpolation.
  lk = detail::toneCurve(95);
  EXPECT_DOUBLE_EQ(lk.L, 0.955);
  EXPECT_DOUBLE_EQ(lk.k, 0.28);

  const TonalPalette p{212, 0.125};
  // Tones beyond the scale are clamped to 0 and 100, where chroma vanishes, so the palette's hue
  // leaves no tint.
  EXPECT_EQ(p.Tone(-5), (Color{0, 0, 0, 255}));
  EXPECT_EQ(p.Tone(130), (Color{255, 255, 255, 255}));
  struct Case {
    int tone;
    Color want;
  };
  // Tones 25, 45 and 97 are interpolated and the others are table rows. Tone 25, for example, uses
  // L = 0.33 and k = 0.875, so its chroma is 0.875 * 0.125 = 0.109375.
  const Case cases[] = {
      {0, {0, 0, 0, 255}},        {10, {0, 24, 35, 255}},     {25, {0, 65, 85, 255}},
      {40, {0, 110, 134, 255}},   {45, {0, 124, 148, 255}},   {80, {128, 215, 232, 255}},
      {97, {229, 250, 255, 255}}, {99, {245, 254, 255, 255}}, {100, {255, 255, 255, 255}},
  };
  for (const Case& c : cases) EXPECT_EQ(p.Tone(c.tone), c.want) << c.tone;

  // At this chroma the palette is almost grey, yet the channels still differ by a step or two.
  const TonalPalette n{212, 0.006};
  EXPECT_EQ(n.Tone(99), (Color{251, 252, 252, 255}));
  EXPECT_EQ(n.Tone(10), (Color{16, 18, 18, 255}));
}

TEST(TokensPalette, NewPalettes) {
  // The derived values follow from hue 300 and chroma 0.1: 300 + 26 = 326 with 0.42 * 0.1 for
  // Secondary, and 300 + 96 = 396 with 0.72 * 0.1 for Tertiary.
  const Palettes p = NewPalettes(300, 0.1);
  EXPECT_DOUBLE_EQ(p.Key.Hue, 300);
  EXPECT_DOUBLE_EQ(p.Primary.Chroma, 0.1);
  EXPECT_DOUBLE_EQ(p.Secondary.Hue, 326);
  EXPECT_DOUBLE_EQ(p.Secondary.Chroma, 0.042);
  EXPECT_DOUBLE_EQ(p.Tertiary.Hue, 396);  // not wrapped
  EXPECT_DOUBLE_EQ(p.Tertiary.Chroma, 0.072);
  // From here on the values are constants that do not depend on the arguments.
  EXPECT_DOUBLE_EQ(p.Neutral.Chroma, 0.006);
  EXPECT_DOUBLE_EQ(p.NeutralVariant.Chroma, 0.016);
  EXPECT_DOUBLE_EQ(p.Error.Hue, 27);
  EXPECT_DOUBLE_EQ(p.Success.Chroma, 0.115);
  EXPECT_DOUBLE_EQ(p.Warning.Hue, 78);
}

// Compares every role of each listed seed in both modes. The Error, Success and Warning digits
// repeat from seed to seed within a mode, because those palettes are fixed.
TEST(TokensColors, RolesOfEverySeed) {
  struct Case {
    const char* seed;
    double hue, chroma;
    bool dark;
    const char* roles;
  };
  // Computed once by a separate Python implementation of the role tables.
  const Case cases[] = {
      {"egret", 212, 0.125, false,
       "006e86ffffffb7ecf7001823416278ffffffd4e4ef05131d6c4f85ffffffe9dbf7180a22a72724ffffffffcfc72"
       "f0000186f3bffffffc9ecd1001903865000fffffff8ddb5220a00fbfcfc101212fbfcfc101212dfe2e2ffffffff"
       "fffff8f8f9eff0f1e5ebecdfe2e2dce3e43945476d7a7dc0c9cb26292aeff0f180d7e8000000000000f8f8f9fff"
       "fffeff0f1"},
      {"egret", 212, 0.125, true,
       "80d7e8003345005066b7ecf7b2cbdd132c3b27465ad4e4efd3bde8331e444f3465e9dbf7ffaa9f590000820008f"
       "fcfc7a0d7ae00350f005222c9ecd1e9c080441d00663500f8ddb5030607dfe2e2030607dfe2e20306073d444501"
       "0202090e0f0f1516171e2020282a394547c0c9cb889598394547dfe2e226292a006e86000000000000090e0f0f1"
       "516010202"},
      {"citrus", 82, 0.14, false,
       "845200fffffff6deb2220b00616038ffffffe2e3cf131302006f5effffffc2ece1001912a72724ffffffffcfc72"
       "f0000186f3bffffffc9ecd1001903865000fffffff8ddb5220a00fcfcfb121110fcfcfb121110e2e1dfffffffff"
       "fffff9f8f8f1f0efebe9e5e2e1dfe4e1dc4642397c776dcbc7bf2a2926f1f0efe7c17c000000000000f9f8f8fff"
       "ffff1f0ef"},
      {"citrus", 82, 0.14, true,
       "e7c17c431f00643700f6deb2c9caab2b2a0c45451fe2e3cf95d7c7003529005242c2ece1ffaa9f590000820008f"
       "fcfc7a0d7ae00350f005222c9ecd1e9c080441d00663500f8ddb5070603e2e1df070603e2e1df07060345423c02"
       "02010f0d0916130f1f1c17292620464239cbc7bf979188464239e2e1df2a29268452000000000000000f0d09161"
       "30f020201"},
      {"ember", 38, 0.145, false,
       "9e3712ffffffffd3c22c0000765638ffffffefdecf1c0e03446a28ffffffd5e9c9061600a72724ffffffffcfc72"
       "f0000186f3bffffffc9ecd1001903865000fffffff8ddb5220a00fcfcfb131111fcfcfb131111e3e1e0ffffffff"
       "fffff9f8f8f1f0efede8e7e3e1e0e6e0de4a403d807471cec5c22b2827f1f0efffb097000000000000f9f8f8fff"
       "ffff1f0ef"},
      {"ember", 38, 0.145, true,
       "ffb0975402007a1900ffd3c2dcc2ab39230c583b20efdecfb4d2a21631002b4d0cd5e9c9ffaa9f590000820008f"
       "fcfc7a0d7ae00350f005222c9ecd1e9c080441d00663500f8ddb5080504e3e1e0080504e3e1e008050447413f03"
       "0101110c0a181211221b192c25224a403dcec5c29b8f8c4a403de3e1e02b28279e3712000000000000110c0a181"
       "211030101"},
      {"orchid", 322, 0.12, false,
       "7c4485fffffff3d6f71e0522735263ffffffeedce41b0c14825028fffffff6dcc9200b00a72724ffffffffcfc72"
       "f0000186f3bffffffc9ecd1001903865000fffffff8ddb5220a00fcfcfc121112fcfcfc121112e2e1e2ffffffff"
       "fffff9f8f9f1f0f1ebe8ece2e1e2e4e0e44640477c747dcbc5cc2a282af1f0f1e2b6e8000000000000f9f8f9fff"
       "ffff1f0f1"},
      {"orchid", 322, 0.12, true,
       "e2b6e83e14445d2966f3d6f7dabfcb38202c563847eedce4e6bea1411e0062360cf6dcc9ffaa9f590000820008f"
       "fcfc7a0d7ae00350f005222c9ecd1e9c080441d00663500f8ddb5070507e2e1e2070507e2e1e207050745414602"
       "01020f0c101612161f1b2029252a464047cbc5cc978f98464047e2e1e22a282a7c44850000000000000f0c10161"
       "216020102"},
      {"pond", 168, 0.115, false,
       "007151ffffffc1eddb001a0c3b6666ffffffd2e6e5021515455d8dffffffd5e2fb071125a72724ffffffffcfc72"
       "f0000186f3bffffffc9ecd1001903865000fffffff8ddb5220a00fbfcfc101211fbfcfc101211e0e2e1ffffffff"
       "fffff8f8f8eff0f0e6ebe9e0e2e1dde3e03b45416f7b75c1cac6272a28eff0f093d9bd000000000000f8f8f8fff"
       "fffeff0f0"},
      {"pond", 168, 0.115, true,
       "93d9bd003620005437c1eddbafcfce0d2f2e214a49d2e6e5b4c8ee1827492d416cd5e2fbffaa9f590000820008f"
       "fcfc7a0d7ae00350f005222c9ecd1e9c080441d00663500f8ddb5040705e0e2e1040705e0e2e10407053d444101"
       "02020a0f0c101513181f1c2128253b4541c1cac68a95903b4541e0e2e1272a280071510000000000000a0f0c101"
       "513010202"},
      {"graphite", 250, 0.03, false,
       "515f6effffffdbe2ea0c12195b5d65ffffffe0e1e5111115675960ffffffe6dfe3161013a72724ffffffffcfc72"
       "f0000186f3bffffffc9ecd1001903865000fffffff8ddb5220a00fbfcfc101213fbfcfc101213e0e1e3ffffffff"
       "fffff8f8f9eff0f1e7eaede0e1e3dee2e63c434a707881c2c8ce27292beff0f1bdc9d5000000000000f8f8f9fff"
       "fffeff0f1"},
      {"graphite", 250, 0.03, true,
       "bdc9d5202a34374451dbe2eac5c7cd27292e404249e0e1e5cfc4c92f262b4b3e45e6dfe3ffaa9f590000820008f"
       "fcfc7a0d7ae00350f005222c9ecd1e9c080441d00663500f8ddb5040608e0e1e3040608e0e1e30406083e434801"
       "02030a0e11101418191d2222272c3c434ac2c8ce8b939b3c434ae0e1e327292b515f6e0000000000000a0e11101"
       "418010203"},
  };
  for (const Case& c : cases) {
    const Palettes p = NewPalettes(c.hue, c.chroma);
    const Colors got = c.dark ? DarkColors(p) : LightColors(p);
    EXPECT_EQ(got.Dark, c.dark);
    // To trace a mismatch, divide the position of the first differing digit by 6; the whole part
    // is the index in roleString's list. The light egret string starts with 006e86 for Primary,
    // its tone 40, then ffffff for OnPrimary, its tone 100.
    EXPECT_EQ(roleString(got), c.roles) << c.seed << (c.dark ? " dark" : " light");
  }
  // A default Colors is transparent, which lets the alpha check in roleString notice a role that
  // was never set.
  const Colors zero{};
  EXPECT_EQ(zero.Surface.A, 0);
}

TEST(TokensTypography, ScalesWithWidth) {
  // At 360 the large size computes to 51.76 and is raised to 52, while the other two are already
  // above their lower bounds: 30.4 + 10.08 = 40.48 and 25.6 + 6.48 = 32.08.
  const Typography t360 = TypographyForWidth(360);
  EXPECT_FLOAT_EQ(t360.DisplayLg.Size, 52);
  EXPECT_NEAR(t360.DisplayMd.Size, 40.48f, 1e-4);
  EXPECT_NEAR(t360.DisplaySm.Size, 32.08f, 1e-4);
  // At 700 the large size would be 67.4 and is held at 64; the other two still grow.
  const Typography t700 = TypographyForWidth(700);
  EXPECT_FLOAT_EQ(t700.DisplayLg.Size, 64);
  EXPECT_NEAR(t700.DisplayMd.Size, 30.4f + 0.028f * 700, 1e-4);
  EXPECT_NEAR(t700.DisplaySm.Size, 38.2f, 1e-4);
  // Where each display size reaches its upper bound.
  EXPECT_LT(TypographyForWidth(626).DisplayLg.Size, 64);
  // The formula gives 63.996 at 626 and 64.042 at 627, so the bound takes over between them.
  EXPECT_FLOAT_EQ(TypographyForWidth(627).DisplayLg.Size, 64);
  // Here the step is from 51.988 to 52.016.
  EXPECT_LT(TypographyForWidth(771).DisplayMd.Size, 52);
  EXPECT_FLOAT_EQ(TypographyForWidth(772).DisplayMd.Size, 52);
  EXPECT_LT(TypographyForWidth(799).DisplaySm.Size, 40);
  // 25.6 + 0.018 * 800 is 40 exactly, so this bound is met rather than passed.
  EXPECT_FLOAT_EQ(TypographyForWidth(800).DisplaySm.Size, 40);
  const Typography t2000 = TypographyForWidth(2000);
  EXPECT_FLOAT_EQ(t2000.DisplayMd.Size, 52);
  EXPECT_FLOAT_EQ(t2000.DisplaySm.Size, 40);
  // With zero width the formulas give 35.2, 30.4 and 25.6, all below their lower bounds.
  const Typography t0 = TypographyForWidth(0);
  EXPECT_FLOAT_EQ(t0.DisplayLg.Size, 52);
  EXPECT_FLOAT_EQ(t0.DisplayMd.Size, 40);
  EXPECT_FLOAT_EQ(t0.DisplaySm.Size, 32);

  // Fixed styles do not move with the width.
  EXPECT_EQ(t360.BodyMd, t2000.BodyMd);
  EXPECT_EQ(t360.BodyMd, (TextStyle{FamilySans, 400, 15, 1.60f, 0.003f, false}));
  EXPECT_EQ(t360.HeadlineLg, (TextStyle{FamilyDisplay, 600, 32, 1.20f, -0.018f, false}));
  EXPECT_EQ(t360.LabelSm, (TextStyle{FamilySans, 600, 11, 1.30f, 0.06f, true}));
  EXPECT_EQ(t360.Mono, (TextStyle{FamilyMono, 400, 14, 1.50f, 0, false}));
  EXPECT_EQ(t360.Overline, (TextStyle{FamilyMono, 600, 11, 1.30f, 0.14f, true}));
  // Differs from LabelSm in family and tracking alone.
  EXPECT_EQ(t360.Caption, (TextStyle{FamilyMono, 600, 11, 1.30f, 0.04f, true}));

  // Each With call returns a changed copy, so the calls can be chained on a const style. Line
  // height and tracking still come from TitleMd.
  const TextStyle s = t360.TitleMd.WithWeight(700).WithSize(20).WithFamily(FamilyMono);
  EXPECT_EQ(s, (TextStyle{FamilyMono, 700, 20, 1.40f, 0, false}));
}

TEST(TokensEasing, CurvePoints) {
  const Easing all[] = {EaseStandard,   EaseAccelerate, EaseDecelerate,
                        EaseEmphasized, EaseLinear,     EaseSmooth};
  // Exact comparison is right here, as Ease returns constant 0 or 1 at and beyond the ends.
  for (const Easing& e : all) {
    EXPECT_EQ(e.Ease(0), 0.0f);
    EXPECT_EQ(e.Ease(1), 1.0f);
    EXPECT_EQ(e.Ease(-3), 0.0f);
    EXPECT_EQ(e.Ease(2), 1.0f);
  }
  // The linear curve returns t itself without solving, so this too must match exactly.
  for (float t : {0.1f, 0.333f, 0.5f, 0.9f}) EXPECT_EQ(EaseLinear.Ease(t), t);

  struct Case {
    const char* name;
    Easing e;
    float want[5];  // at 0.1, 0.25, 0.5, 0.75, 0.9
  };
  // Reference values from a double-precision bisection of each curve.
  const Case cases[] = {
      {"standard", EaseStandard, {0.15625f, 0.60722f, 0.87783f, 0.97548f, 0.99646f}},
      {"accelerate", EaseAccelerate, {0.02756f, 0.1285f, 0.37203f, 0.66757f, 0.86256f}},
      {"decelerate", EaseDecelerate, {0.44633f, 0.69055f, 0.88988f, 0.97645f, 0.99651f}},
      {"emphasized", EaseEmphasized, {0.62138f, 0.83153f, 0.95025f, 0.99051f, 0.99867f}},
      {"smooth", EaseSmooth, {0.02586f, 0.23659f, 0.77556f, 0.95937f, 0.99435f}},
  };
  // Must stay in step with the five columns of want.
  const float ts[] = {0.1f, 0.25f, 0.5f, 0.75f, 0.9f};
  for (const Case& c : cases) {
    for (int i = 0; i < 5; ++i) {
      // Newton stops once x is within 1e-5 of t, and a steep curve turns that into a larger error
      // in y, so the tolerance is wider.
      EXPECT_NEAR(c.e.Ease(ts[i]), c.want[i], 2e-4) << c.name << " at " << ts[i];
    }
  }
  // A curve whose slope vanishes at the start falls back to bisection.
  const Easing flat{0, 0, 0, 1};
  // With X1 = X2 = 0, x(s) is the cube of s, and its slope at s = 0.0001 is 3e-8, below the limit
  // for Newton. Bisection finds s near 0.0464, and y = 3s² - 2s³ gives about 0.00626.
  EXPECT_NEAR(flat.Ease(0.0001f), 0.00626f, 1e-4);
}

TEST(TokensElevation, Levels) {
  // Level 0 is a valid level without shadows; -1 and 6 are out of range and give the same empty
  // span instead of reading past the array.
  EXPECT_TRUE(LightElevation.Level(0).empty());
  EXPECT_TRUE(DarkElevation.Level(0).empty());
  EXPECT_TRUE(LightElevation.Level(-1).empty());
  EXPECT_TRUE(LightElevation.Level(6).empty());
  struct Row {
    float y, blur, spread, light, dark;
  };
  // One row per level from 1 to 5, with two layers each. Light and dark share the geometry, so a
  // layer holds it once, with both alphas.
  const Row rows[5][2] = {
      {{1, 2, 0, 0.06f, 0.30f}, {1, 3, 1, 0.05f, 0.22f}},
      {{1, 2, 0, 0.07f, 0.34f}, {2, 6, 2, 0.06f, 0.24f}},
      {{4, 8, 3, 0.06f, 0.26f}, {1, 3, 0, 0.09f, 0.38f}},
      {{6, 10, 4, 0.07f, 0.28f}, {2, 3, 0, 0.09f, 0.38f}},
      {{8, 12, 6, 0.08f, 0.30f}, {4, 4, 0, 0.10f, 0.40f}},
  };
  for (int n = 1; n <= 5; ++n) {
    // These must be ASSERTs, because the loop below indexes both layers and would read past a
    // shorter span.
    ASSERT_EQ(LightElevation.Level(n).size(), 2u);
    ASSERT_EQ(DarkElevation.Level(n).size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      // The table starts at level 1, hence n - 1.
      const Row& r = rows[n - 1][i];
      for (const auto* e : {&LightElevation, &DarkElevation}) {
        const Shadow& s = e->Level(n)[i];
        EXPECT_EQ(s.Y, r.y) << n << i;
        EXPECT_EQ(s.Blur, r.blur) << n << i;
        EXPECT_EQ(s.Spread, r.spread) << n << i;
        EXPECT_FLOAT_EQ(s.Alpha, e == &LightElevation ? r.light : r.dark) << n << i;
      }
    }
  }
}

TEST(TokensLayout, Breakpoints) {
  struct Case {
    float w, gutter;
    bool compact, expanded;
  };
  // Each limit is tried just below and exactly on it, to show that it belongs to the wider class.
  // Where compact and expanded are both false, the width is medium; at 1200 only the gutter
  // changes.
  const Case cases[] = {
      {0, 16, true, false},       {599.9f, 16, true, false}, {600, 24, false, false},
      {839.9f, 24, false, false}, {840, 32, false, true},    {1199.9f, 32, false, true},
      {1200, 40, false, true},
  };
  for (const Case& c : cases) {
    const Layout l = LayoutForWidth(c.w);
    EXPECT_EQ(l.Gutter, c.gutter) << c.w;
    EXPECT_EQ(l.WidthDp, c.w);
    EXPECT_EQ(l.Compact(), c.compact) << c.w;
    EXPECT_EQ(l.Expanded(), c.expanded) << c.w;
  }
}

TEST(TokensCorners, Sets) {
  EXPECT_EQ(Round(6), (Corners{6, 6, 6, 6}));
  // The order is top left, top right, bottom right, bottom left, so the small radius that forms
  // the beak is at the bottom left.
  EXPECT_EQ(CornerBeak, (Corners{20, 20, 20, 4}));
  EXPECT_EQ(CornerBeakLarge.BottomLeft, 8);
  EXPECT_EQ(CornerFull.TopRight, 9999);
}

}  // namespace
}  // namespace stavel::tokens
