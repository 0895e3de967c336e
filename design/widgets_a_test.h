// Helpers for the widget tests: frames drawn off screen through a router at
// controlled times, and the drawn operations flattened in paint order.
#pragma once

#include <gtest/gtest.h>
#include <pango/pango.h>

#include <cstdlib>
#include <functional>
#include <utility>
#include <variant>
#include <vector>

#include "design/design.h"
#include "platform/gui/render.h"
#include "platform/gui/testing.h"
#include "platform/gui/text.h"

namespace stavel::design::testing {

using namespace std::chrono_literals;

inline gui::TimePoint at(Duration d) {
  return gui::TimePoint(std::chrono::duration_cast<gui::TimePoint::duration>(d));
}

// One drawn operation with the transform and opacity in force, under the
// names these tests use.
struct DrawnOp : gui::testing::Drawn {
  template <typename T>
  const T* as() const {
    return As<T>();
  }
  gui::PointF origin() const { return Origin(); }
};

inline std::vector<DrawnOp> flatten(const gui::Ops& ops) {
  std::vector<DrawnOp> out;
  for (gui::testing::Drawn& d : gui::testing::Flatten(ops)) out.push_back({std::move(d)});
  return out;
}

template <typename T>
std::vector<DrawnOp> only(const std::vector<DrawnOp>& ds) {
  std::vector<DrawnOp> out;
  for (const DrawnOp& d : ds) {
    if (d.as<T>()) out.push_back(d);
  }
  return out;
}

inline std::string textOf(const DrawnOp& d) { return gui::testing::TextOf(d); }

inline std::vector<std::string> texts(const std::vector<DrawnOp>& ds) {
  std::vector<std::string> out;
  for (const DrawnOp& d : ds) {
    if (d.as<gui::op::Text>()) out.push_back(textOf(d));
  }
  return out;
}

// A fill's rectangle in window pixels (translations only).
inline gui::Rect rectOf(const DrawnOp& d) {
  const gui::Rect r = d.as<gui::op::Fill>()->Shape.R;
  const gui::PointF a = d.t.Apply({float(r.Min.X), float(r.Min.Y)});
  const gui::PointF z = d.t.Apply({float(r.Max.X), float(r.Max.Y)});
  return {{int(a.X), int(a.Y)}, {int(z.X), int(z.Y)}};
}

// Draws frames of one widget function through a router.
struct Harness {
  gui::Router r;
  gui::Point size{400, 300};
  float scale = 1;
  gui::TimePoint now = at(100s);
  std::function<void(gui::Context&)> fn;
  gui::Ops ops;  // the operations of the last frame drawn by ops()

  gui::Frame frame() { return gui::RenderOffscreen(size, {scale, scale}, now, fn, &r); }
  gui::Frame frameAt(Duration t) {
    now = at(t);
    return frame();
  }
  // Lays out one frame without painting and returns its operations; input
  // goes through the router but the router keeps the last painted areas.
  std::vector<DrawnOp> draw(bool* redraw = nullptr) {
    ops.Reset();
    gui::Context c{
        .Cs = {size, size}, .M = {scale, scale}, .Now = now, .O = &ops, .Src = {&r, true}};
    fn(c);
    if (redraw) *redraw = *c.redraw;
    return flatten(ops);
  }
  void click(gui::PointF p) {
    r.PointerDown(p);
    r.PointerUp(p);
  }
};

// A test with the light theme and a harness, the setting most widget tests
// start from.
struct LightTest : ::testing::Test {
  std::unique_ptr<Theme> th = NewTheme(theme::State{"light", "egret"});
  Harness h;
};

inline const gui::AreaInfo* areaOf(const gui::Frame& f, const void* tag) {
  return gui::testing::AreaOf(f, tag);
}
inline gui::PointF centre(const gui::AreaInfo& a) { return gui::testing::Centre(a); }

// Colours equal within tol on every channel (premultiplied pixels round).
inline ::testing::AssertionResult near(gui::Color a, gui::Color b, int tol = 1) {
  auto d = [](uint8_t x, uint8_t y) { return std::abs(int(x) - int(y)); };
  if (d(a.R, b.R) <= tol && d(a.G, b.G) <= tol && d(a.B, b.B) <= tol && d(a.A, b.A) <= tol) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "(" << int(a.R) << "," << int(a.G) << "," << int(a.B) << "," << int(a.A) << ") vs ("
         << int(b.R) << "," << int(b.G) << "," << int(b.B) << "," << int(b.A) << ")";
}

// A plain box of w x h pixels as a widget.
inline gui::Widget box(int w, int h) {
  return [=](gui::Context&) { return gui::Dimensions{{w, h}, 0}; };
}

}  // namespace stavel::design::testing
