// The design library's numbers: colours, tonal palettes, colour roles, type
// scale, corners, easing curves, elevation shadows and width-based layout.
// Everything here is a pure function or constant data and may be used from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace stavel::tokens {

// A straight (not premultiplied) 8-bit RGBA colour.
struct Color {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

// OKLCH (lightness 0..1, chroma, hue in degrees) to an opaque sRGB colour.
// Out-of-gamut colours are clipped channel by channel.
Color OKLCH(double L, double c, double h);
// The colour with its alpha multiplied by f (clamped to 0..1).
Color WithAlpha(Color c, float f);
// Interpolates from a to b; a fully transparent end takes the other end's hue.
Color Lerp(Color a, Color b, float t);

struct TonalPalette {
  double Hue = 0;
  double Chroma = 0;
  // The colour of tone t (0 darkest .. 100 lightest).
  Color Tone(int t) const;
};

struct Palettes {
  TonalPalette Key, Primary, Secondary, Tertiary, Neutral, NeutralVariant, Error, Success, Warning;
};

Palettes NewPalettes(double hue, double chroma);

struct Colors {
  Color Primary, OnPrimary, PrimaryContainer, OnPrimaryContainer;
  Color Secondary, OnSecondary, SecondaryContainer, OnSecondaryContainer;
  Color Tertiary, OnTertiary, TertiaryContainer, OnTertiaryContainer;
  Color Error, OnError, ErrorContainer, OnErrorContainer;
  Color Success, OnSuccess, SuccessContainer, OnSuccessContainer;
  Color Warning, OnWarning, WarningContainer, OnWarningContainer;
  Color Background, OnBackground, Surface, OnSurface;
  Color SurfaceDim, SurfaceBright;
  Color SurfaceContainerLowest, SurfaceContainerLow, SurfaceContainer, SurfaceContainerHigh,
      SurfaceContainerHighest;
  Color SurfaceVariant, OnSurfaceVariant, Outline, OutlineVariant;
  Color InverseSurface, InverseOnSurface, InversePrimary;
  Color Scrim, Shadow;
  Color SurfaceCard, SurfaceCardRaised, SurfaceSunken;
  bool Dark = false;
  friend bool operator==(const Colors&, const Colors&) = default;
};

Colors LightColors(const Palettes& p);
Colors DarkColors(const Palettes& p);

// Corner radii in dp.
struct Corners {
  float TopLeft = 0, TopRight = 0, BottomRight = 0, BottomLeft = 0;
  friend bool operator==(const Corners&, const Corners&) = default;
};

inline constexpr Corners CornerBeak{20, 20, 20, 4};
inline constexpr Corners CornerBeakLarge{28, 28, 28, 8};
inline constexpr Corners CornerFull{9999, 9999, 9999, 9999};

constexpr Corners Round(float r) { return Corners{r, r, r, r}; }

// A cubic Bezier timing curve from (0,0) to (1,1).
struct Easing {
  float X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
  // The eased progress for linear progress t.
  float Ease(float t) const;
  friend bool operator==(const Easing&, const Easing&) = default;
};

inline constexpr Easing EaseStandard{0.2f, 0, 0, 1};
inline constexpr Easing EaseAccelerate{0.3f, 0, 1, 1};
inline constexpr Easing EaseDecelerate{0, 0, 0, 1};
inline constexpr Easing EaseEmphasized{0.05f, 0.7f, 0.1f, 1};
inline constexpr Easing EaseLinear{0, 0, 1, 1};
inline constexpr Easing EaseSmooth{0.4f, 0, 0.2f, 1};

// One layer of an elevation shadow; lengths in dp.
struct Shadow {
  float Y = 0, Blur = 0, Spread = 0, Alpha = 0;
};

struct Elevation {
  std::array<std::span<const Shadow>, 6> levels;
  // The shadows of level n; empty outside 0..5.
  std::span<const Shadow> Level(int n) const {
    if (n < 0 || n > 5) return {};
    return levels[static_cast<size_t>(n)];
  }
};

extern const Elevation LightElevation;
extern const Elevation DarkElevation;

enum Family : int { FamilySans = 0, FamilyDisplay = 1, FamilyMono = 2 };

struct TextStyle {
  tokens::Family Family = FamilySans;
  int Weight = 400;
  float Size = 0;        // sp
  float LineHeight = 0;  // multiple of Size
  float Tracking = 0;    // em; carried, not applied to drawn text
  bool Uppercase = false;

  TextStyle WithWeight(int w) const {
    TextStyle s = *this;
    s.Weight = w;
    return s;
  }
  TextStyle WithSize(float sz) const {
    TextStyle s = *this;
    s.Size = sz;
    return s;
  }
  TextStyle WithFamily(tokens::Family f) const {
    TextStyle s = *this;
    s.Family = f;
    return s;
  }
  friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

struct Typography {
  TextStyle DisplayLg, DisplayMd, DisplaySm;
  TextStyle HeadlineLg, HeadlineMd, HeadlineSm;
  TextStyle TitleLg, TitleMd, TitleSm;
  TextStyle BodyLg, BodyMd, BodySm;
  TextStyle LabelLg, LabelMd, LabelSm;
  TextStyle Mono, Overline;
  // LabelSm in the mono family with wider tracking.
  TextStyle Caption;
  friend bool operator==(const Typography&, const Typography&) = default;
};

// The type scale for a window width in dp.
Typography TypographyForWidth(float w);

struct Layout {
  float Gutter = 16;  // dp, side margin of page content
  float WidthDp = 0;
  bool Compact() const { return WidthDp < 600; }
  bool Medium() const { return WidthDp >= 600 && WidthDp < 840; }
  bool Expanded() const { return WidthDp >= 840; }
  friend bool operator==(const Layout&, const Layout&) = default;
};

Layout LayoutForWidth(float w);

namespace detail {
// Lightness and chroma factor of a tone, exposed for tests.
struct ToneLK {
  double L, k;
};
ToneLK toneCurve(int t);
}  // namespace detail

}  // namespace stavel::tokens
