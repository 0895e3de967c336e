// Off-screen frames of the window for the package's tests: the picture, the
// texts with where they were drawn, and clicks on labelled input areas.
#pragma once

#include <gtest/gtest.h>
#include <pango/pango.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/ui/state.h"
#include "platform/gui/render.h"
#include "platform/gui/testing.h"

namespace stavel::ui::testing {

struct Placed {
  std::string text;
  gui::PointF at;  // top-left corner in frame pixels
};

struct Frame {
  gui::Frame f;
  std::vector<Placed> texts;
  std::optional<Placed> text(const std::string& s) const {
    for (const Placed& t : texts) {
      if (t.text == s) return t;
    }
    return std::nullopt;
  }
  bool has(const std::string& s) const { return text(s).has_value(); }
  // Whether c takes input in this frame.
  bool live(const gui::Clickable& c) const { return gui::testing::AreaOf(f, &c) != nullptr; }
  // The input area whose label is s.
  const gui::AreaInfo* area(const std::string& s) const {
    for (const gui::AreaInfo& a : f.Areas) {
      if (a.Label == s) return &a;
    }
    return nullptr;
  }
};

inline std::vector<Placed> textsOf(const std::vector<gui::Op>& ops) {
  std::vector<Placed> out;
  for (const gui::testing::Drawn& d : gui::testing::Flatten(ops)) {
    if (d.As<gui::op::Text>()) out.push_back({gui::testing::TextOf(d), d.Origin()});
  }
  return out;
}

// Draws one frame of ui at width × height dp and scale pixels per dp.
inline Frame draw(UI& ui, float widthDp, float heightDp, gui::Router* r = nullptr, float scale = 1,
                  gui::TimePoint now = std::chrono::system_clock::now()) {
  std::vector<gui::Op> ops;
  Frame out;
  out.f = gui::RenderOffscreen(
      {static_cast<int>(widthDp * scale), static_cast<int>(heightDp * scale)}, {scale, scale}, now,
      [&](gui::Context& g) {
        ui.Layout(g);
        ops = g.O->List();
      },
      r);
  out.texts = textsOf(ops);
  return out;
}

// Draws one frame of fn alone at width × height dp, the theme resolved first.
inline Frame drawWith(UI& ui, float widthDp, float heightDp,
                      const std::function<void(gui::Context&)>& fn, gui::Router* r = nullptr) {
  std::vector<gui::Op> ops;
  Frame out;
  out.f = gui::RenderOffscreen(
      {static_cast<int>(widthDp), static_cast<int>(heightDp)}, {1, 1},
      std::chrono::system_clock::now(),
      [&](gui::Context& g) {
        ui.Theme().Frame(g);
        fn(g);
        ops = g.O->List();
      },
      r);
  out.texts = textsOf(ops);
  return out;
}

// Presses and releases the pointer in the middle of the input area of c.
inline bool click(gui::Router& r, const Frame& f, const gui::Clickable& c) {
  const gui::AreaInfo* a = gui::testing::AreaOf(f.f, &c);
  if (!a) {
    ADD_FAILURE() << "no input area of that state in the frame";
    return false;
  }
  gui::testing::Click(r, *a);
  return true;
}

// Presses and releases the pointer in the middle of the area labelled s.
inline bool click(gui::Router& r, const Frame& f, const std::string& s) {
  const gui::AreaInfo* a = f.area(s);
  if (!a) {
    std::string all;
    for (const gui::AreaInfo& x : f.f.Areas) all += " [" + x.Label + "]";
    ADD_FAILURE() << "no input area \"" << s << "\" among" << all;
    return false;
  }
  gui::testing::Click(r, *a);
  return true;
}

}  // namespace stavel::ui::testing
