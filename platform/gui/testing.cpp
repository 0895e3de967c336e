/*
 * Walks a recorded operation list without painting it, so that a test can ask what was drawn,
 * where and how opaque, and sends a Router pointer events at the middle of an input area.
 */
#include "platform/gui/testing.h"

#include <pango/pango.h>

#include <utility>

#include "platform/gui/text.h"

namespace stavel::gui::testing {
namespace {

// The last stack entry is the transform and opacity in force; the first, identity and 1, is never
// popped, so back() is valid throughout.
struct flattener {
  const std::vector<Op>& ops;
  std::vector<Drawn> out;
  std::vector<std::pair<Affine, float>> stack{{Affine{}, 1.0f}};

  void run(size_t b, size_t e) {
    for (size_t i = b; i < e && i < ops.size(); ++i) {
      const Op& o = ops[i];
      if (auto* m = std::get_if<op::Macro>(&o)) {
        // End is one past the macro and the loop's ++i lands on it: with End 7, i becomes 6, then
        // 7.
        i = m->End - 1;
      } else if (auto* c = std::get_if<op::Call>(&o)) {
        run(c->Begin, c->End);
      } else if (auto* t = std::get_if<op::PushTransform>(&o)) {
        stack.push_back({stack.back().first.Mul(t->T), stack.back().second});
      } else if (auto* a = std::get_if<op::PushOpacity>(&o)) {
        stack.push_back({stack.back().first, stack.back().second * a->Alpha});
      } else if (std::get_if<op::PushClip>(&o)) {
        // A clip changes neither value, but needs an entry of its own for its Pop to remove.
        stack.push_back(stack.back());
      } else if (std::get_if<op::Pop>(&o)) {
        if (stack.size() > 1) stack.pop_back();
      } else {
        out.push_back({o, stack.back().first, stack.back().second});
      }
    }
  }
};

}  // namespace

std::vector<Drawn> Flatten(const std::vector<Op>& ops) {
  flattener f{ops};
  f.run(0, ops.size());
  // out is a member, so without the move it would be copied.
  return std::move(f.out);
}

std::vector<Drawn> Flatten(const Ops& ops) { return Flatten(ops.List()); }

std::string TextOf(const Drawn& d) {
  auto* t = d.As<op::Text>();
  if (!t) return {};
  const char* s = pango_layout_get_text(t->Layout->Pango());
  return s ? s : "";
}

const AreaInfo* AreaOf(const Frame& f, const void* tag) {
  for (const AreaInfo& a : f.Areas) {
    if (a.Tag == tag) return &a;
  }
  return nullptr;
}

PointF Centre(const AreaInfo& a) {
  return {(a.Bounds.Min.X + a.Bounds.Max.X) / 2.0f, (a.Bounds.Min.Y + a.Bounds.Max.Y) / 2.0f};
}

void Click(Router& r, const AreaInfo& a) {
  const PointF p = Centre(a);
  r.PointerMove(p);
  r.PointerDown(p);
  r.PointerUp(p);
}

}  // namespace stavel::gui::testing
