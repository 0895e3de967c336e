/*
 * Turns a hue and a chroma into complete light or dark sets of colour roles, and computes the type
 * scale, easing, shadows and gutters that go with them. Colours flow one way: NewPalettes derives
 * the palettes, LightColors or DarkColors picks tones from them, and each tone is looked up in the
 * tone table and converted from OKLCH to 8-bit sRGB. Some surface roles skip the table and give
 * their OKLCH values directly.
 */
#include "design/tokens/tokens.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace stavel::tokens {

namespace {

double cube(double x) { return x * x * x; }

// The sRGB transfer curve, then 8 bits with rounding half away from zero.
uint8_t encode(double x) {
  // Out-of-gamut colours can arrive here negative. They take the linear branch, so pow never gets
  // a negative base, which would yield NaN, and the clamp below turns them into 0.
  double v = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
  v = std::clamp(v, 0.0, 1.0);
  return static_cast<uint8_t>(std::round(v * 255));
}

float clamp01(float x) { return std::max(0.0f, std::min(1.0f, x)); }

// Clamps before the cast, because converting a double outside the range of uint8_t is undefined.
uint8_t round8(double v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); }

struct toneRow {
  int tone;
  double L, k;
};

// Rows must stay sorted by tone for the binary search in toneCurve, and the rows 0 and 100 must
// stay, as they bound its clamped input. k scales the palette's chroma; it is 0 at both ends, so
// these are pure black and white for any hue.
constexpr std::array<toneRow, 14> toneTable{{
    {0, 0, 0},
    {10, 0.18, 0.55},
    {20, 0.28, 0.80},
    {30, 0.38, 0.95},
    {40, 0.48, 1},
    {50, 0.57, 1},
    {60, 0.66, 0.95},
    {70, 0.75, 0.85},
    {80, 0.83, 0.70},
    {90, 0.91, 0.45},
    {95, 0.955, 0.28},
    {98, 0.98, 0.14},
    {99, 0.99, 0.08},
    {100, 1, 0},
}};

}  // namespace

// Splits chroma and hue into the a and b axes. Sine and cosine repeat every 360 degrees, so a hue
// of 396 equals 36 and needs no wrapping.
Color OKLCH(double L, double c, double h) {
  const double hr = std::numbers::pi * h / 180;
  const double a = c * std::cos(hr);
  const double b = c * std::sin(hr);

  const double l_ = L + 0.3963377774 * a + 0.2158037573 * b;
  const double m_ = L - 0.1055613458 * a - 0.0638541728 * b;
  const double s_ = L - 0.0894841775 * a - 1.2914855480 * b;
  const double l = cube(l_), m = cube(m_), s = cube(s_);

  const double r = +4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s;
  const double g = -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s;
  const double bl = -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s;
  return Color{encode(r), encode(g), encode(bl), 255};
}

Color WithAlpha(Color c, float f) {
  c.A = round8(static_cast<double>(c.A) * static_cast<double>(clamp01(f)));
  return c;
}

Color Lerp(Color a, Color b, float tf) {
  const double t = clamp01(tf);
  // A transparent end borrows the other end's RGB, so a fade does not drift towards its hidden
  // colour, while alpha still mixes the original values: {0, 0, 0, 0} to opaque red at 0.5 gives
  // {255, 0, 0, 128}. If both ends are transparent, the result has b's RGB and alpha 0.
  Color from = a.A == 0 ? b : a;
  Color to = b.A == 0 ? from : b;
  auto mix = [t](uint8_t x, uint8_t y) {
    return round8(static_cast<double>(x) + (static_cast<double>(y) - x) * t);
  };
  return Color{mix(from.R, to.R), mix(from.G, to.G), mix(from.B, to.B), mix(a.A, b.A)};
}

namespace detail {

ToneLK toneCurve(int t) {
  for (const toneRow& r : toneTable) {
    if (r.tone == t) return {r.L, r.k};
  }
  t = std::clamp(t, 0, 100);
  // Finds the first row at or above t. It cannot be the end, since t is at most 100, and it is the
  // first row only for t = 0, which must return before the row below is read.
  auto it = std::lower_bound(toneTable.begin(), toneTable.end(), t,
                             [](const toneRow& r, int v) { return r.tone < v; });
  if (it == toneTable.begin()) return {it->L, it->k};
  if (it->tone == t) return {it->L, it->k};
  const toneRow& hi = *it;
  const toneRow& lo = *(it - 1);
  // The cast avoids integer division. Tone 97 lies between 95 and 98, so f = 2/3 and L = 0.955 +
  // 0.025 * 2/3, about 0.9717.
  const double f = static_cast<double>(t - lo.tone) / (hi.tone - lo.tone);
  return {lo.L + (hi.L - lo.L) * f, lo.k + (hi.k - lo.k) * f};
}

}  // namespace detail

Color TonalPalette::Tone(int t) const {
  // With a Chroma of 0.125, tone 80 becomes lightness 0.83 and chroma 0.70 * 0.125 = 0.0875.
  const detail::ToneLK lk = detail::toneCurve(t);
  return OKLCH(lk.L, lk.k * Chroma, Hue);
}

// Secondary and Tertiary turn the key hue and weaken its chroma; the neutrals keep the hue at a
// fixed faint chroma. Error, Success and Warning ignore both arguments, so they look the same in
// every theme.
Palettes NewPalettes(double h, double c) {
  return Palettes{
      .Key = {h, c},
      .Primary = {h, c},
      .Secondary = {h + 26, 0.42 * c},
      .Tertiary = {h + 96, 0.72 * c},
      .Neutral = {h, 0.006},
      .NeutralVariant = {h, 0.016},
      .Error = {27, 0.165},
      .Success = {152, 0.115},
      .Warning = {78, 0.135},
  };
}

namespace {

constexpr Color black{0, 0, 0, 255};

struct accent {
  Color x, on, container, onContainer;
};

accent accentOf(const TonalPalette& p, bool dark) {
  if (dark) return {p.Tone(80), p.Tone(20), p.Tone(30), p.Tone(90)};
  return {p.Tone(40), p.Tone(100), p.Tone(90), p.Tone(10)};
}

void fillAccents(Colors& c, const Palettes& p, bool dark) {
  // All targets are plain Color references, so a swapped argument in the calls below would still
  // compile; keep the order x, on, container, onContainer.
  auto set = [](const accent& a, Color& x, Color& on, Color& cont, Color& onCont) {
    x = a.x;
    on = a.on;
    cont = a.container;
    onCont = a.onContainer;
  };
  set(accentOf(p.Primary, dark), c.Primary, c.OnPrimary, c.PrimaryContainer, c.OnPrimaryContainer);
  set(accentOf(p.Secondary, dark), c.Secondary, c.OnSecondary, c.SecondaryContainer,
      c.OnSecondaryContainer);
  set(accentOf(p.Tertiary, dark), c.Tertiary, c.OnTertiary, c.TertiaryContainer,
      c.OnTertiaryContainer);
  set(accentOf(p.Error, dark), c.Error, c.OnError, c.ErrorContainer, c.OnErrorContainer);
  set(accentOf(p.Success, dark), c.Success, c.OnSuccess, c.SuccessContainer, c.OnSuccessContainer);
  set(accentOf(p.Warning, dark), c.Warning, c.OnWarning, c.WarningContainer, c.OnWarningContainer);
}

}  // namespace

Colors LightColors(const Palettes& p) {
  // Colors start out fully transparent, so a role that is not assigned here stays invisible.
  Colors c;
  fillAccents(c, p, false);
  const TonalPalette& n = p.Neutral;
  const TonalPalette& nv = p.NeutralVariant;
  c.Background = n.Tone(99);
  c.OnBackground = n.Tone(10);
  c.Surface = n.Tone(99);
  c.OnSurface = n.Tone(10);
  c.SurfaceDim = n.Tone(90);
  c.SurfaceBright = n.Tone(100);
  c.SurfaceContainerLowest = n.Tone(100);
  c.SurfaceContainerLow = n.Tone(98);
  c.SurfaceContainer = n.Tone(95);
  // Lightness 0.935 falls between tone 90 (0.91) and tone 95 (0.955). The chroma is used as given,
  // not scaled by the tone's k.
  c.SurfaceContainerHigh = OKLCH(0.935, 0.006, p.Key.Hue);
  c.SurfaceContainerHighest = n.Tone(90);
  c.SurfaceVariant = nv.Tone(90);
  c.OnSurfaceVariant = nv.Tone(30);
  c.Outline = nv.Tone(50);
  c.OutlineVariant = nv.Tone(80);
  c.InverseSurface = n.Tone(20);
  c.InverseOnSurface = n.Tone(95);
  c.InversePrimary = p.Primary.Tone(80);
  c.Scrim = black;
  c.Shadow = black;
  // These copy roles set above, so they must come after them.
  c.SurfaceCard = c.SurfaceContainerLow;
  c.SurfaceCardRaised = c.SurfaceContainerLowest;
  c.SurfaceSunken = c.SurfaceContainer;
  c.Dark = false;
  return c;
}

Colors DarkColors(const Palettes& p) {
  Colors c;
  fillAccents(c, p, true);
  const TonalPalette& n = p.Neutral;
  const TonalPalette& nv = p.NeutralVariant;
  const double h = p.Key.Hue;
  // The dark surfaces give lightness directly, in finer steps than the tone table's rows: 0.08,
  // 0.12, 0.16, 0.19, 0.23 and 0.27 from lowest to highest.
  c.Background = OKLCH(0.12, 0.008, h);
  c.OnBackground = n.Tone(90);
  c.Surface = OKLCH(0.12, 0.008, h);
  c.OnSurface = n.Tone(90);
  c.SurfaceDim = OKLCH(0.12, 0.008, h);
  c.SurfaceBright = OKLCH(0.38, 0.01, h);
  c.SurfaceContainerLowest = OKLCH(0.08, 0.008, h);
  c.SurfaceContainerLow = OKLCH(0.16, 0.009, h);
  c.SurfaceContainer = OKLCH(0.19, 0.01, h);
  c.SurfaceContainerHigh = OKLCH(0.23, 0.011, h);
  c.SurfaceContainerHighest = OKLCH(0.27, 0.012, h);
  c.SurfaceVariant = nv.Tone(30);
  c.OnSurfaceVariant = nv.Tone(80);
  c.Outline = nv.Tone(60);
  c.OutlineVariant = nv.Tone(30);
  c.InverseSurface = n.Tone(90);
  c.InverseOnSurface = n.Tone(20);
  c.InversePrimary = p.Primary.Tone(40);
  c.Scrim = black;
  c.Shadow = black;
  c.SurfaceCard = c.SurfaceContainerLow;
  c.SurfaceCardRaised = c.SurfaceContainer;
  c.SurfaceSunken = c.SurfaceContainerLowest;
  c.Dark = true;
  return c;
}

// Solves x(s) = t for the curve parameter s and returns y(s). Newton's method runs first, with
// bisection as the fallback; the ends return exact values without solving.
float Easing::Ease(float t) const {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  if (X1 == 0 && Y1 == 0 && X2 == 1 && Y2 == 1) return t;

  auto x = [this](float s) {
    const float u = 1 - s;
    return 3 * u * u * s * X1 + 3 * u * s * s * X2 + s * s * s;
  };
  auto y = [this](float s) {
    const float u = 1 - s;
    return 3 * u * u * s * Y1 + 3 * u * s * s * Y2 + s * s * s;
  };
  auto dx = [this](float s) {
    const float u = 1 - s;
    return 3 * u * u * X1 + 6 * u * s * (X2 - X1) + 3 * s * s * (1 - X2);
  };

  float s = t;
  for (int i = 0; i < 8; ++i) {
    const float d = x(s) - t;
    if (d > -0.00001f && d < 0.00001f) return y(s);
    const float slope = dx(s);
    // Dividing by a slope this close to zero would throw s far off, so the search is left to the
    // bisection.
    if (slope > -0.000001f && slope < 0.000001f) break;
    s = s - d / slope;
  }

  // Halving needs x to rise steadily from 0 to 1, which holds while X1 and X2 are within 0..1. The
  // search starts afresh, as Newton may have left s anywhere.
  float lo = 0, hi = 1;
  s = t;
  for (int i = 0; i < 30; ++i) {
    if (x(s) < t) {
      lo = s;
    } else {
      hi = s;
    }
    s = (lo + hi) / 2;
  }
  return y(s);
}

namespace {

// Each level has two layers, as Y, blur, spread and alpha. The dark tables repeat the light
// geometry with higher alpha.
constexpr Shadow lightL1[] = {{1, 2, 0, 0.06f}, {1, 3, 1, 0.05f}};
constexpr Shadow lightL2[] = {{1, 2, 0, 0.07f}, {2, 6, 2, 0.06f}};
constexpr Shadow lightL3[] = {{4, 8, 3, 0.06f}, {1, 3, 0, 0.09f}};
constexpr Shadow lightL4[] = {{6, 10, 4, 0.07f}, {2, 3, 0, 0.09f}};
constexpr Shadow lightL5[] = {{8, 12, 6, 0.08f}, {4, 4, 0, 0.10f}};
constexpr Shadow darkL1[] = {{1, 2, 0, 0.30f}, {1, 3, 1, 0.22f}};
constexpr Shadow darkL2[] = {{1, 2, 0, 0.34f}, {2, 6, 2, 0.24f}};
constexpr Shadow darkL3[] = {{4, 8, 3, 0.26f}, {1, 3, 0, 0.38f}};
constexpr Shadow darkL4[] = {{6, 10, 4, 0.28f}, {2, 3, 0, 0.38f}};
constexpr Shadow darkL5[] = {{8, 12, 6, 0.30f}, {4, 4, 0, 0.40f}};

}  // namespace

const Elevation LightElevation{
    {std::span<const Shadow>{}, lightL1, lightL2, lightL3, lightL4, lightL5}};
const Elevation DarkElevation{{std::span<const Shadow>{}, darkL1, darkL2, darkL3, darkL4, darkL5}};

Typography TypographyForWidth(float w) {
  auto st = [](tokens::Family f, int weight, float size, float lh, float tr, bool up = false) {
    return TextStyle{f, weight, size, lh, tr, up};
  };
  auto clampf = [](float lo, float hi, float v) { return std::max(lo, std::min(hi, v)); };
  Typography t;
  // Display sizes grow linearly with the width between two bounds: at 360 the formula gives 51.76,
  // raised to 52, and from about 626 it is held at 64.
  t.DisplayLg = st(FamilyDisplay, 600, clampf(52, 64, 35.2f + 0.046f * w), 1.06f, -0.03f);
  t.DisplayMd = st(FamilyDisplay, 600, clampf(40, 52, 30.4f + 0.028f * w), 1.10f, -0.025f);
  t.DisplaySm = st(FamilyDisplay, 600, clampf(32, 40, 25.6f + 0.018f * w), 1.14f, -0.02f);
  t.HeadlineLg = st(FamilyDisplay, 600, 32, 1.20f, -0.018f);
  t.HeadlineMd = st(FamilyDisplay, 600, 28, 1.22f, -0.015f);
  t.HeadlineSm = st(FamilyDisplay, 600, 24, 1.26f, -0.012f);
  t.TitleLg = st(FamilySans, 600, 22, 1.30f, -0.008f);
  t.TitleMd = st(FamilySans, 600, 16, 1.40f, 0);
  t.TitleSm = st(FamilySans, 600, 14, 1.43f, 0.006f);
  t.BodyLg = st(FamilySans, 400, 17, 1.60f, 0);
  t.BodyMd = st(FamilySans, 400, 15, 1.60f, 0.003f);
  t.BodySm = st(FamilySans, 400, 13, 1.54f, 0.01f);
  t.LabelLg = st(FamilySans, 600, 14, 1.30f, 0.01f);
  t.LabelMd = st(FamilySans, 600, 13, 1.30f, 0.02f);
  t.LabelSm = st(FamilySans, 600, 11, 1.30f, 0.06f, true);
  t.Mono = st(FamilyMono, 400, 14, 1.50f, 0);
  t.Overline = st(FamilyMono, 600, 11, 1.30f, 0.14f, true);
  // Copies LabelSm, so it must follow that assignment; weight, size, line height and uppercase
  // carry over.
  t.Caption = t.LabelSm.WithFamily(FamilyMono);
  t.Caption.Tracking = 0.04f;
  return t;
}

Layout LayoutForWidth(float w) {
  float g = 16;
  // Tested from the widest down, each limit belonging to the wider class. 600 and 840 are also the
  // limits in Layout's Compact, Medium and Expanded and must change together with them; 1200
  // affects the gutter alone.
  if (w >= 1200) {
    g = 40;
  } else if (w >= 840) {
    g = 32;
  } else if (w >= 600) {
    g = 24;
  }
  return Layout{g, w};
}

}  // namespace stavel::tokens
