// What the widget tests share: a theme, a router and frames at chosen times,
// and a walk over a frame's operations that finds where texts and fills
// ended up.
#pragma once

#include <gtest/gtest.h>
#include <pango/pango.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "design/design.h"
#include "platform/gui/render.h"
#include "platform/gui/testing.h"

namespace stavel::design::testing {

using namespace std::chrono_literals;

struct PlacedText {
  std::string text;
  gui::PointF at;  // top-left corner in frame pixels
  gui::Point size;
  gui::Color c;
  std::string family;
  int weight = 0;
};

struct PlacedFill {
  gui::Rect r;  // in frame pixels (translations and scales applied)
  gui::Color c;
  float radius;  // top-left radius in pixels, as scaled
};

struct Walked {
  std::vector<PlacedText> texts;
  std::vector<PlacedFill> fills;
  std::optional<PlacedText> text(const std::string& s) const {
    for (const PlacedText& t : texts) {
      if (t.text == s) return t;
    }
    return std::nullopt;
  }
};

inline Walked walk(const gui::Ops& ops) {
  Walked out;
  for (const gui::testing::Drawn& d : gui::testing::Flatten(ops)) {
    const gui::Affine& t = d.t;
    if (auto* p = d.As<gui::op::Text>()) {
      const PangoFontDescription* f = pango_layout_get_font_description(p->Layout->Pango());
      out.texts.push_back({gui::testing::TextOf(d), d.Origin(), p->Layout->Size(), p->C,
                           f ? pango_font_description_get_family(f) : "",
                           f ? static_cast<int>(pango_font_description_get_weight(f)) : 0});
    } else if (auto* p = d.As<gui::op::Fill>()) {
      const gui::Rect r = p->Shape.R.Canon();
      const gui::PointF a = t.Apply({float(r.Min.X), float(r.Min.Y)});
      const gui::PointF z = t.Apply({float(r.Max.X), float(r.Max.Y)});
      out.fills.push_back({gui::Rect{{int(std::lround(a.X)), int(std::lround(a.Y))},
                                     {int(std::lround(z.X)), int(std::lround(z.Y))}},
                           p->C, p->Shape.TopLeft * t.A});
    }
  }
  return out;
}

struct Harness {
  std::unique_ptr<Theme> th = NewTheme({"light", "egret"});
  gui::Router r;
  gui::TimePoint t0 = gui::TimePoint{} + std::chrono::hours(24 * 365 * 50);
  gui::Point size{800, 600};
  float scale = 1;
  gui::Ops last;  // the operations of the last frame

  gui::Frame frame(Duration at, const std::function<void(Ctx&)>& f) {
    return gui::RenderOffscreen(
        size, {scale, scale}, t0 + at,
        [&](Ctx& c) {
          th->Frame(c);
          f(c);
          last = *c.O;
        },
        &r);
  }
  Walked ops() const { return walk(last); }
  static gui::PointF mid(const gui::Rect& r) {
    return {(r.Min.X + r.Max.X) / 2.0f, (r.Min.Y + r.Max.Y) / 2.0f};
  }
  void click(gui::PointF p) {
    r.PointerDown(p);
    r.PointerUp(p);
  }
  static const gui::AreaInfo* area(const gui::Frame& f, const void* tag) {
    return gui::testing::AreaOf(f, tag);
  }
};

}  // namespace stavel::design::testing
