// The design library's per-window Theme (colours, type, layout and shadows of
// the current width and dark flag), its library texts, and the drawing
// primitives every widget is built from: animation, interaction states,
// painting, layout, text and icons. Everything here runs on the window's
// frame loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "design/theme/theme.h"
#include "design/tokens/tokens.h"
#include "internal/base/error.h"
#include "platform/gui/gui.h"
#include "platform/gui/text.h"

namespace stavel::design {

using Ctx = gui::Context;
using Duration = std::chrono::nanoseconds;

inline gui::Color gc(tokens::Color c) { return gui::Color{c.R, c.G, c.B, c.A}; }

// ---- theme ------------------------------------------------------------------

// Asks a window for a new frame; callable from any thread.
class Invalidator {
 public:
  virtual ~Invalidator() = default;
  virtual void Invalidate() = 0;
};

struct themeKey {
  theme::State state;
  bool dark = false;
  bool high = false;
  int widthBucket = 0;
  friend bool operator==(const themeKey&, const themeKey&) = default;
};

struct Theme {
  std::shared_ptr<gui::Shaper> Shaper;
  theme::State State;
  bool HighContrast = false;
  std::string Lang = "en";
  tokens::Colors Colors;
  tokens::Typography Typography;
  tokens::Layout Layout;
  tokens::Elevation Elevation;
  float widthDp = 0;
  themeKey key;

  // Resolves the theme for the frame's width; call first in every frame.
  void Frame(const Ctx& gtx);
  // Recomputes the cached tokens when the choice, the dark flag, the
  // contrast or the whole-dp width changed.
  void resolve(float w);

  // A library text in Lang; with arguments the text is a format.
  std::string str(std::string_view key) const;
  template <typename... A>
  std::string str(std::string_view key, const A&... args) const {
    return base::Sprintf(str(key), {base::FmtArg(args)...});  // a table text: checked by the table's tests
  }
  std::string ModeLabel(std::string_view mode) const;
  std::string SeedLabel(std::string_view seed) const;
};

// A theme over the embedded fonts, resolved at 360 dp.
std::unique_ptr<Theme> NewTheme(const theme::State& s);
// Fills the whole frame with the background colour.
void Background(const Theme& th, Ctx& gtx);
// Redraws the window whenever the system's dark setting changes; returns the
// function that stops it.
std::function<void()> FollowSystem(Invalidator& w);

// ---- animation --------------------------------------------------------------

struct tween {
  float from = 0, to = 0, cur = 0;
  gui::TimePoint start;
  Duration dur{};
  tokens::Easing ease;
  bool init = false;

  float animate(float target, Duration d, tokens::Easing e, Ctx& gtx);
  float on(bool flag, Duration d, tokens::Easing e, Ctx& gtx) {
    return animate(flag ? 1.0f : 0.0f, d, e, gtx);
  }
};

struct tweens {
  std::map<std::string, tween> m;
  tween& get(const std::string& key) { return m[key]; }
};

struct LoopPhase {
  int64_t cycle;
  float phase;
};
// The clock of an endless animation; asks for the next frame.
LoopPhase loop(Duration period, Ctx& gtx);

// ---- interaction ------------------------------------------------------------

struct Theme;

struct interaction {
  tokens::Corners corners;
  tokens::Color layer;
  float scale = 0;
  gui::Semantic cls = gui::Semantic::Button;
  std::string label;
  const bool* selected = nullptr;
  const Theme* th = nullptr;
  gui::Rect area;
};

class Clickable : public gui::Clickable {
 public:
  tween layer, press;
  gui::Dimensions layout(Ctx& gtx, const interaction& in, const gui::Widget& content);
};

class Bool : public gui::Bool {
 public:
  tween t, thumb;
};

class Enum : public gui::Enum {
 public:
  tweens t, layer;
};

gui::Dimensions layoutBool(Ctx& gtx, Bool& b, gui::Semantic cls, const std::string& label,
                           const gui::Widget& content);
gui::Dimensions layoutEnum(Ctx& gtx, Enum& e, const std::string& key, const std::string& label,
                           const gui::Widget& content);
void overlay(Ctx& gtx, tween& t, gui::Point size, tokens::Color c, bool hovered, bool focused,
             bool pressed, tokens::Corners corners);
Ctx enabledGtx(const Ctx& gtx, bool disabled);

// ---- painting (sizes and positions in pixels, radii and widths in dp) -------

gui::RRect shape(gui::Rect r, tokens::Corners c, const Ctx& gtx);
void fill(gui::Point size, tokens::Color c, tokens::Corners corners, Ctx& gtx);
void border(gui::Point size, tokens::Color c, tokens::Corners corners, float width, Ctx& gtx);
void outset(gui::Point size, tokens::Color c, tokens::Corners corners, float gap, float width,
            Ctx& gtx);
// opaque: the surface drawn over the shadow covers it wholly, so the
// layers' middles are not painted (they cost most of a large shadow).
void shadow(const Theme& th, gui::Point size, int level, tokens::Corners corners, Ctx& gtx,
            bool opaque = false);
void hline(Ctx& gtx, int y, int length, tokens::Color c, float thickness);
void vline(Ctx& gtx, int x, int length, tokens::Color c, float thickness);
void scaled(Ctx& gtx, gui::Point size, gui::CallOp call, float factor);
gui::Dimensions withAlpha(Ctx& gtx, float opacity, const gui::Widget& w);
std::pair<gui::CallOp, gui::Dimensions> record(Ctx& gtx, const gui::Widget& w);

// ---- layout -----------------------------------------------------------------

gui::Dimensions flexLine(Ctx& gtx, gui::Axis axis, gui::Align cross, float gap,
                         const std::vector<gui::Widget>& widgets);
gui::Dimensions row(Ctx& gtx, float gap, const std::vector<gui::Widget>& widgets);
gui::Dimensions column(Ctx& gtx, float gap, const std::vector<gui::Widget>& widgets);
void at(Ctx& gtx, gui::Point off, gui::CallOp call);
void centered(Ctx& gtx, gui::Point outer, gui::Point inner, gui::CallOp call);
Ctx loose(const Ctx& gtx);
int dp(const Ctx& gtx, int v);

// ---- text -------------------------------------------------------------------

struct LabelStyle {
  tokens::TextStyle Style;
  tokens::Color Color;
  std::string Text;
  int MaxLines = 0;
  gui::TextAlign Alignment = gui::TextAlign::Start;
  gui::Wrap Wrap = gui::Wrap::Words;
  gui::Shaper* shaper = nullptr;

  gui::Dimensions Layout(Ctx& gtx) const;
};

LabelStyle Label(const Theme& th, const tokens::TextStyle& s, std::string text);
LabelStyle Muted(const Theme& th, const tokens::TextStyle& s, std::string text);
std::string_view fontOf(tokens::Family f);
gui::Color colorMaterial(const Ctx& gtx, tokens::Color c);
tokens::TextStyle lerpStyle(const tokens::TextStyle& a, const tokens::TextStyle& b, float t);
// Upper case by the Unicode case tables.
std::string upper(std::string_view s);

// ---- icons ------------------------------------------------------------------

struct IconStyle {
  std::string Name;
  float Size = 24;
  bool Filled = false;
  tokens::Color Color;
  std::string Description;
  gui::Shaper* shaper = nullptr;

  gui::Dimensions Layout(Ctx& gtx) const;
};

IconStyle Icon(const Theme& th, std::string name);
IconStyle icon(const Theme& th, std::string name, bool filled, tokens::Color c, float size);
float dpToSp(const Ctx& gtx, float v);

}  // namespace stavel::design
