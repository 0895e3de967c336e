#include "platform/gui/render.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "platform/gui/text.h"

namespace stavel::gui {

Color Image::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= Width || y >= Height) return {};
  const uint8_t* p = &Pix[(static_cast<size_t>(y) * Width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

base::Error Image::WritePNG(const std::string& path) const {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, Width, Height);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < Height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < Width; ++x) {
      Color c = At(x, y);
      auto pm = [&](uint8_t v) { return static_cast<uint32_t>((v * c.A + 127) / 255); };
      row[x] = (uint32_t(c.A) << 24) | (pm(c.R) << 16) | (pm(c.G) << 8) | pm(c.B);
    }
  }
  cairo_surface_mark_dirty(s);
  cairo_status_t st = cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
  if (st != CAIRO_STATUS_SUCCESS) {
    return base::Errorf("write %s: %s", path, cairo_status_to_string(st));
  }
  return {};
}

namespace {

void rrectPath(cairo_t* cr, const RRect& r, double shift = 0, double grow = 0) {
  const Rect b = r.R.Canon();
  const double x0 = b.Min.X + shift - grow, y0 = b.Min.Y + shift - grow;
  const double x1 = b.Max.X + shift + grow, y1 = b.Max.Y + shift + grow;
  const double lim = std::min(x1 - x0, y1 - y0) / 2;
  auto rad = [lim, grow](float v) {
    return std::clamp<double>(v > 0 ? v + grow : 0, 0, std::max(0.0, lim));
  };
  const double tl = rad(r.TopLeft), tr = rad(r.TopRight), br = rad(r.BottomRight),
               bl = rad(r.BottomLeft);
  cairo_new_sub_path(cr);
  if (tl > 0) {
    cairo_arc(cr, x0 + tl, y0 + tl, tl, M_PI, 1.5 * M_PI);
  } else {
    cairo_move_to(cr, x0, y0);
  }
  if (tr > 0) {
    cairo_arc(cr, x1 - tr, y0 + tr, tr, 1.5 * M_PI, 2 * M_PI);
  } else {
    cairo_line_to(cr, x1, y0);
  }
  if (br > 0) {
    cairo_arc(cr, x1 - br, y1 - br, br, 0, 0.5 * M_PI);
  } else {
    cairo_line_to(cr, x1, y1);
  }
  if (bl > 0) {
    cairo_arc(cr, x0 + bl, y1 - bl, bl, 0.5 * M_PI, M_PI);
  } else {
    cairo_line_to(cr, x0, y1);
  }
  cairo_close_path(cr);
}

void source(cairo_t* cr, Color c) {
  cairo_set_source_rgba(cr, c.R / 255.0, c.G / 255.0, c.B / 255.0, c.A / 255.0);
}

Rect bounds(const Affine& t, const Rect& r) {
  const PointF ps[4] = {
      t.Apply({float(r.Min.X), float(r.Min.Y)}), t.Apply({float(r.Max.X), float(r.Min.Y)}),
      t.Apply({float(r.Min.X), float(r.Max.Y)}), t.Apply({float(r.Max.X), float(r.Max.Y)})};
  float x0 = ps[0].X, x1 = ps[0].X, y0 = ps[0].Y, y1 = ps[0].Y;
  for (const PointF& p : ps) {
    x0 = std::min(x0, p.X);
    x1 = std::max(x1, p.X);
    y0 = std::min(y0, p.Y);
    y1 = std::max(y1, p.Y);
  }
  return {{int(std::floor(x0)), int(std::floor(y0))}, {int(std::ceil(x1)), int(std::ceil(y1))}};
}

Rect intersect(const Rect& a, const Rect& b) {
  Rect r{{std::max(a.Min.X, b.Min.X), std::max(a.Min.Y, b.Min.Y)},
         {std::min(a.Max.X, b.Max.X), std::min(a.Max.Y, b.Max.Y)}};
  if (r.Empty()) return {};
  return r;
}

// Hashing of what an operation draws, to tell frames apart item by item.
uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h * 0xff51afd7ed558ccdull;
}
uint64_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}
uint64_t hashOf(const Affine& a) {
  uint64_t h = 0;
  for (float f : {a.A, a.B, a.C, a.D, a.E, a.F}) h = mix(h, bitsOf(f));
  return h;
}
uint64_t hashOf(const RRect& r) {
  uint64_t h = mix(mix(r.R.Min.X, r.R.Min.Y), mix(r.R.Max.X, r.R.Max.Y));
  for (float f : {r.TopLeft, r.TopRight, r.BottomRight, r.BottomLeft}) h = mix(h, bitsOf(f));
  return h;
}
uint64_t hashOf(Color c) {
  return (uint64_t(c.R) << 24) | (uint64_t(c.G) << 16) | (uint64_t(c.B) << 8) | c.A;
}

Rect grow(const Rect& r, int by) {
  return {{r.Min.X - by, r.Min.Y - by}, {r.Max.X + by, r.Max.Y + by}};
}

bool meets(const Rect& a, const Rect& b) {
  return a.Min.X < b.Max.X && b.Min.X < a.Max.X && a.Min.Y < b.Max.Y && b.Min.Y < a.Max.Y;
}

struct painter {
  cairo_t* cr;  // none: only collect areas and draw items
  std::vector<AreaInfo>* areas;
  enum class kind { transform, opacity, clip };
  struct frame {
    kind k;
    Affine t;
    Rect clip;
    float alpha;
    const void* scroller;
    float opacity;
    uint64_t clipHash;
    bool clipRound;
  };
  std::vector<frame> stack;
  Affine t;
  Rect clip;
  int depth = 0;
  // The innermost scrolling list: a scrollable area's clip, pushed right
  // after the area, holds that list's elements.
  const void* scroller = nullptr;
  const void* nextScroller = nullptr;
  // The modal scopes open at this point of the walk, innermost last.
  std::vector<const void*> modals;
  // What each drawing operation puts where, for damage; and, when painting
  // only part of the canvas, that part.
  DrawList* list = nullptr;
  const std::vector<Rect>* only = nullptr;
  float opacity = 1;      // of the groups in force
  uint64_t clipHash = 0;  // of the clips in force, shapes included
  bool clipRound = false;  // a clip in force has rounded corners
  // The largest opaque box drawn (the inside of an opaque surface such as
  // a dialog): what lies under it and is drawn before it is not painted
  // there. Found by the first pass, used by the second.
  struct cover {
    int index = -1;
    Rect r;
  };
  cover* best = nullptr;
  int index = 0;  // of the current item, the same in both passes

  // Records one drawing of what h describes within b (before the clip) and
  // says whether it must be painted.
  bool item(uint64_t h, const Rect& b) {
    const Rect r = intersect(b, clip);
    current = index++;
    currentRect = r;
    uncovered = true;
    if (list) {
      uint64_t k = mix(mix(mix(h, hashOf(t)), clipHash), bitsOf(opacity));
      k = mix(k, mix(mix(r.Min.X, r.Min.Y), mix(r.Max.X, r.Max.Y)));
      list->Items.push_back({k, r});
    }
    if (!r.Empty() && !groupStack.empty())
      groupStack.back().second = join(groupStack.back().second, r);
    if (!cr || r.Empty() || opacity <= 0) return false;
    if (best && best->index > current && meets(best->r, r)) {
      if (best->r.Min.X <= r.Min.X && best->r.Min.Y <= r.Min.Y && best->r.Max.X >= r.Max.X &&
          best->r.Max.Y >= r.Max.Y)
        return false;  // wholly under the box
      uncovered = false;
    }
    if (!only) return true;
    for (const Rect& d : *only)
      if (meets(d, r)) return true;
    return false;
  }

  int current = 0;
  Rect currentRect;
  bool uncovered = true;  // the item to paint does not meet the box

  // The whole device pixels inside an opaque fill's rounded outline.
  void offerFill(const RRect& shape) {
    if (t.B != 0 || t.D != 0 || t.A <= 0 || t.E <= 0) return;
    const Rect b = shape.R.Canon();
    const float rmax =
        std::max({shape.TopLeft, shape.TopRight, shape.BottomRight, shape.BottomLeft});
    const double inset = std::ceil(std::min<double>(rmax * std::max(t.A, t.E), 1e6));
    const int x0 = int(std::ceil(t.A * b.Min.X + t.C + inset)),
              y0 = int(std::ceil(t.E * b.Min.Y + t.F));
    const int x1 = int(std::floor(t.A * b.Max.X + t.C - inset)),
              y1 = int(std::floor(t.E * b.Max.Y + t.F));
    // Inside a rounded outline: the full height between the corners.
    if (x1 - x0 < 64 || y1 - y0 < 64) return;
    offer(Rect{{x0, y0}, {x1, y1}});
  }

  // Offers an opaque fill of device rectangle r (its inside, corners
  // excluded) as the box, in the first pass.
  void offer(const Rect& r) {
    if (cr || !best || opacity < 1 || clipRound || !groupStack.empty()) return;
    const Rect c = intersect(r, clip);
    if (int64_t(c.Dx()) * c.Dy() > int64_t(best->r.Dx()) * best->r.Dy()) *best = {current, c};
  }

  // Runs draw with the box cut out of the clip when the item meets it.
  template <typename F>
  void paint(const Rect& r, F&& draw) {
    if (uncovered) {
      draw();
      return;
    }
    const Rect& c = best->r;
    cairo_save(cr);
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    cairo_identity_matrix(cr);
    const Rect parts[4] = {
        {{r.Min.X, r.Min.Y}, {r.Max.X, c.Min.Y}},
        {{r.Min.X, c.Max.Y}, {r.Max.X, r.Max.Y}},
        {{r.Min.X, std::max(r.Min.Y, c.Min.Y)}, {c.Min.X, std::min(r.Max.Y, c.Max.Y)}},
        {{c.Max.X, std::max(r.Min.Y, c.Min.Y)}, {r.Max.X, std::min(r.Max.Y, c.Max.Y)}}};
    for (const Rect& q : parts) {
      if (q.Min.X < q.Max.X && q.Min.Y < q.Max.Y)
        cairo_rectangle(cr, q.Min.X, q.Min.Y, q.Dx(), q.Dy());
    }
    cairo_clip(cr);
    cairo_set_matrix(cr, &m);
    draw();
    cairo_restore(cr);
  }

  // The extent of each opacity group's content, found by a first pass
  // without painting, so that a group's canvas is only that big (a group
  // gets a canvas of its clip's size otherwise: the whole page for a
  // disabled button).
  std::unordered_map<const void*, Rect>* groups = nullptr;
  std::vector<std::pair<const void*, Rect>> groupStack;

  static Rect join(const Rect& a, const Rect& b) {
    if (a.Empty()) return b;
    if (b.Empty()) return a;
    return {{std::min(a.Min.X, b.Min.X), std::min(a.Min.Y, b.Min.Y)},
            {std::max(a.Max.X, b.Max.X), std::max(a.Max.Y, b.Max.Y)}};
  }

  // A large rounded rectangle on whole device pixels, filled as a band
  // with the top corners, a plain middle and a band with the bottom
  // corners: the middle takes the rasteriser's fast path for boxes, the
  // bands' straight edges fall on pixel borders so no seam shows. False
  // when the shape does not qualify (the caller fills it whole).
  bool fillBanded(const RRect& shape) {
    if (t.B != 0 || t.D != 0 || t.A <= 0 || t.A != t.E) return false;
    const Rect b = shape.R.Canon();
    auto whole = [](double v) { return std::abs(v - std::round(v)) < 1e-4; };
    const double x0 = t.A * b.Min.X + t.C, y0 = t.E * b.Min.Y + t.F;
    const double x1 = t.A * b.Max.X + t.C, y1 = t.E * b.Max.Y + t.F;
    if (!whole(x0) || !whole(y0) || !whole(x1) || !whole(y1)) return false;
    const double w = x1 - x0, hgt = y1 - y0;
    if (w * hgt < 64 * 64) return false;
    const double lim = std::min(w, hgt) / 2;
    auto rad = [&](float v) { return std::clamp(static_cast<double>(v) * t.A, 0.0, lim); };
    const double tl = rad(shape.TopLeft), tr = rad(shape.TopRight);
    const double br = rad(shape.BottomRight), bl = rad(shape.BottomLeft);
    const double top = std::ceil(std::max(tl, tr)), bottom = std::ceil(std::max(bl, br));
    if (top + bottom >= hgt) return false;
    cairo_save(cr);
    cairo_identity_matrix(cr);
    if (top > 0) {
      cairo_new_path(cr);
      cairo_move_to(cr, x0, y0 + top);
      if (tl > 0)
        cairo_arc(cr, x0 + tl, y0 + tl, tl, M_PI, 1.5 * M_PI);
      else
        cairo_line_to(cr, x0, y0);
      if (tr > 0)
        cairo_arc(cr, x1 - tr, y0 + tr, tr, 1.5 * M_PI, 2 * M_PI);
      else
        cairo_line_to(cr, x1, y0);
      cairo_line_to(cr, x1, y0 + top);
      cairo_close_path(cr);
      cairo_fill(cr);
    }
    cairo_rectangle(cr, x0, y0 + top, w, hgt - top - bottom);
    cairo_fill(cr);
    if (bottom > 0) {
      cairo_new_path(cr);
      cairo_move_to(cr, x1, y1 - bottom);
      if (br > 0)
        cairo_arc(cr, x1 - br, y1 - br, br, 0, 0.5 * M_PI);
      else
        cairo_line_to(cr, x1, y1);
      if (bl > 0)
        cairo_arc(cr, x0 + bl, y1 - bl, bl, 0.5 * M_PI, M_PI);
      else
        cairo_line_to(cr, x0, y1);
      cairo_line_to(cr, x0, y1 - bottom);
      cairo_close_path(cr);
      cairo_fill(cr);
    }
    cairo_restore(cr);
    return true;
  }

  void push(kind k, float alpha) {
    stack.push_back({k, t, clip, alpha, scroller, opacity, clipHash, clipRound});
  }

  void run(const std::vector<Op>& ops, size_t begin, size_t end) {
    if (++depth > 64) {  // a call cycle cannot happen, but stay bounded
      --depth;
      return;
    }
    for (size_t i = begin; i < end && i < ops.size(); ++i) {
      const Op& o = ops[i];
      if (auto* m = std::get_if<op::Macro>(&o)) {
        i = m->End - 1;
      } else if (auto* c = std::get_if<op::Call>(&o)) {
        run(ops, c->Begin, c->End);
      } else if (auto* p = std::get_if<op::PushTransform>(&o)) {
        push(kind::transform, 1);
        if (cr) {
          cairo_save(cr);
          cairo_matrix_t mx;
          cairo_matrix_init(&mx, p->T.A, p->T.D, p->T.B, p->T.E, p->T.C, p->T.F);
          cairo_transform(cr, &mx);
        }
        t = t.Mul(p->T);
      } else if (auto* p = std::get_if<op::PushOpacity>(&o)) {
        // A group costs a canvas of its clip's size: an opaque one needs
        // none, and in a transparent one nothing is painted at all.
        const float a = std::clamp(p->Alpha, 0.0f, 1.0f);
        const bool group = a > 0 && a < 1;
        push(group ? kind::opacity : kind::transform, a);
        opacity *= a;
        if (group && groups && !cr) groupStack.push_back({p, Rect{}});
        if (cr) {
          cairo_save(cr);
          if (group && groups) {
            auto it = groups->find(p);
            const Rect b = it == groups->end() ? Rect{} : grow(it->second, 1);
            cairo_matrix_t m;
            cairo_get_matrix(cr, &m);
            cairo_identity_matrix(cr);
            cairo_rectangle(cr, b.Min.X, b.Min.Y, b.Dx(), b.Dy());
            cairo_clip(cr);
            cairo_set_matrix(cr, &m);
          }
          if (group) cairo_push_group(cr);
        }
      } else if (auto* p = std::get_if<op::PushClip>(&o)) {
        push(kind::clip, 1);
        if (nextScroller) scroller = nextScroller;
        nextScroller = nullptr;
        if (cr) {
          cairo_save(cr);
          rrectPath(cr, p->Shape);
          cairo_clip(cr);
        }
        clip = intersect(clip, bounds(t, p->Shape.R.Canon()));
        clipHash = mix(mix(clipHash, hashOf(t)), hashOf(p->Shape));
        const RRect& cs = p->Shape;
        if (cs.TopLeft > 0 || cs.TopRight > 0 || cs.BottomRight > 0 || cs.BottomLeft > 0 ||
            t.B != 0 || t.D != 0)
          clipRound = true;
      } else if (std::get_if<op::Pop>(&o)) {
        if (stack.empty()) continue;
        frame f = stack.back();
        stack.pop_back();
        if (cr) {
          if (f.k == kind::opacity) {
            cairo_pop_group_to_source(cr);
            cairo_paint_with_alpha(cr, std::clamp(f.alpha, 0.0f, 1.0f));
          }
          cairo_restore(cr);
        } else if (f.k == kind::opacity && groups && !groupStack.empty()) {
          auto [op, r] = groupStack.back();
          groupStack.pop_back();
          Rect& known = (*groups)[op];
          known = join(known, r);
          if (!groupStack.empty()) groupStack.back().second = join(groupStack.back().second, r);
        }
        t = f.t;
        clip = f.clip;
        scroller = f.scroller;
        opacity = f.opacity;
        clipHash = f.clipHash;
        clipRound = f.clipRound;
      } else if (auto* p = std::get_if<op::Fill>(&o)) {
        if (p->C.A == 0) continue;
        const bool hole = !p->Hole.R.Canon().Empty();
        const uint64_t h = mix(mix(1, hashOf(p->Shape)), hashOf(p->C));
        const bool draw = item(hole ? mix(h, hashOf(p->Hole)) : h, bounds(t, p->Shape.R.Canon()));
        if (!cr && !hole && p->C.A == 255) offerFill(p->Shape);
        if (!draw) continue;
        source(cr, p->C);
        paint(currentRect, [&] {
          if (!hole && fillBanded(p->Shape)) return;
          rrectPath(cr, p->Shape);
          if (hole) {
            rrectPath(cr, p->Hole);
            cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
          }
          cairo_fill(cr);
          if (hole) cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
        });
      } else if (auto* p = std::get_if<op::Stroke>(&o)) {
        if (p->Width <= 0) continue;
        const int out =
            static_cast<int>(std::ceil(p->Width + std::abs(p->Shift) + std::abs(p->Grow))) + 1;
        const uint64_t h = mix(mix(mix(mix(2, hashOf(p->Shape)), hashOf(p->C)), bitsOf(p->Width)),
                               mix(bitsOf(p->Shift), bitsOf(p->Grow)));
        if (!item(h, grow(bounds(t, p->Shape.R.Canon()), out))) continue;
        source(cr, p->C);
        rrectPath(cr, p->Shape, p->Shift, p->Grow);
        cairo_set_line_width(cr, p->Width);
        cairo_stroke(cr);
      } else if (auto* p = std::get_if<op::Arc>(&o)) {
        if (p->Width <= 0 || p->Radius <= 0 || p->C.A == 0) continue;
        const float ext = p->Radius + p->Width;
        const Rect box{{int(std::floor(p->Center.X - ext)), int(std::floor(p->Center.Y - ext))},
                       {int(std::ceil(p->Center.X + ext)), int(std::ceil(p->Center.Y + ext))}};
        uint64_t h = mix(mix(3, hashOf(p->C)), mix(bitsOf(p->Center.X), bitsOf(p->Center.Y)));
        for (float f : {p->Radius, p->Start, p->Sweep, p->Width}) h = mix(h, bitsOf(f));
        if (!item(mix(h, p->Closed), grow(bounds(t, box), 1))) continue;
        source(cr, p->C);
        cairo_new_path(cr);
        if (p->Closed) {
          cairo_arc(cr, p->Center.X, p->Center.Y, p->Radius, p->Start, p->Start + 2 * M_PI);
          cairo_close_path(cr);
        } else {
          cairo_arc(cr, p->Center.X, p->Center.Y, p->Radius, p->Start, p->Start + p->Sweep);
        }
        cairo_set_line_width(cr, p->Width);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
        cairo_stroke(cr);
      } else if (auto* p = std::get_if<op::Ellipse>(&o)) {
        const Rect b = p->R.Canon();
        if (b.Empty() || p->C.A == 0) continue;
        if (!item(mix(mix(4, hashOf(RRect{b})), hashOf(p->C)), grow(bounds(t, b), 1))) continue;
        source(cr, p->C);
        cairo_save(cr);
        cairo_translate(cr, (b.Min.X + b.Max.X) / 2.0, (b.Min.Y + b.Max.Y) / 2.0);
        cairo_scale(cr, b.Dx() / 2.0, b.Dy() / 2.0);
        cairo_new_path(cr);
        cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
        cairo_restore(cr);
        cairo_fill(cr);
      } else if (auto* p = std::get_if<op::Text>(&o)) {
        if (!p->Layout || p->C.A == 0) continue;
        // Text wholly outside the clip (a long list scrolled away) costs
        // nothing; its ink may reach a little beyond its logical box.
        const Point sz = p->Layout->Size();
        const int pad = std::max(4, sz.Y);
        // The layout's identity, and its text and size in case a freed
        // layout's address comes back for another.
        const char* text = pango_layout_get_text(p->Layout->Pango());
        uint64_t h = mix(mix(5, reinterpret_cast<uintptr_t>(p->Layout.get())), hashOf(p->C));
        h = mix(mix(h, std::hash<std::string_view>{}(text ? text : "")), mix(sz.X, sz.Y));
        if (!item(h, bounds(t, Rect{{-pad, -pad}, {sz.X + pad, sz.Y + pad}}))) continue;
        source(cr, p->C);
        paint(currentRect, [&] {
          cairo_move_to(cr, 0, 0);
          pango_cairo_show_layout(cr, p->Layout->Pango());
          cairo_new_path(cr);
        });
      } else if (auto* p = std::get_if<op::Area>(&o)) {
        if (p->Modal == op::Area::Scope::Open) {
          modals.push_back(p->Tag);
          continue;
        }
        if (p->Modal == op::Area::Scope::Close) {
          if (!modals.empty()) modals.pop_back();
          continue;
        }
        if (p->Scrollable && p->Tag) nextScroller = p->Tag;
        if (!areas) continue;
        AreaInfo a;
        a.Tag = p->Tag;
        a.Local = p->R.Canon();
        a.ToLocal = t.Invert();
        a.ClipBounds = clip;
        a.Full = bounds(t, a.Local);
        a.Bounds = intersect(a.Full, clip);
        a.Scroller = scroller;
        a.Modal = modals.empty() ? nullptr : modals.back();
        a.Focusable = p->Focusable;
        a.Scrollable = p->Scrollable;
        a.Reveal = p->Reveal;
        a.Cur = p->Cur;
        a.RoundCursor = p->RoundCursor;
        a.Class = p->Class;
        a.Label = p->Label;
        a.Description = p->Description;
        a.Selected = p->Selected;
        areas->push_back(std::move(a));
      }
    }
    --depth;
  }

  void finish() {
    while (!stack.empty()) {
      frame f = stack.back();
      stack.pop_back();
      if (!cr) continue;
      if (f.k == kind::opacity) {
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, f.alpha);
      }
      cairo_restore(cr);
    }
  }
};

}  // namespace

void Paint(cairo_t* cr, const Ops& ops, Point size, std::vector<AreaInfo>* areas) {
  std::unordered_map<const void*, Rect> groups;
  painter::cover box;
  {
    painter dry{nullptr, areas, {}, {}, Rect{{0, 0}, size}};
    dry.groups = &groups;
    dry.best = &box;
    dry.run(ops.List(), 0, ops.Size());
  }
  painter p{cr, nullptr, {}, {}, Rect{{0, 0}, size}};
  p.groups = &groups;
  p.best = &box;
  p.run(ops.List(), 0, ops.Size());
  p.finish();
}

std::vector<Rect> Damage(const DrawList& before, const DrawList& after) {
  // Where each key stood in the last frame, in order.
  std::unordered_map<uint64_t, std::vector<int>> old;
  old.reserve(before.Items.size());
  for (int i = static_cast<int>(before.Items.size()) - 1; i >= 0; --i)
    old[before.Items[i].Key].push_back(i);
  std::vector<bool> kept(before.Items.size());
  std::vector<Rect> out;
  auto add = [&](const Rect& r) {
    if (!r.Empty()) out.push_back(r);
  };
  // An item that is still there but now comes before one it used to follow
  // changed the order: where they overlap the pixels differ, so it counts
  // as damage (its area covers the overlap).
  int latest = -1;
  for (const DrawList::Item& i : after.Items) {
    auto it = old.find(i.Key);
    if (it == old.end() || it->second.empty()) {
      add(i.R);
      continue;
    }
    const int was = it->second.back();
    it->second.pop_back();
    kept[was] = true;
    if (was < latest) add(i.R);
    latest = std::max(latest, was);
  }
  for (size_t i = 0; i < before.Items.size(); ++i) {
    if (!kept[i]) add(before.Items[i].R);
  }
  auto join = [](const Rect& a, const Rect& b) {
    return Rect{{std::min(a.Min.X, b.Min.X), std::min(a.Min.Y, b.Min.Y)},
                {std::max(a.Max.X, b.Max.X), std::max(a.Max.Y, b.Max.Y)}};
  };
  // Overlapping or touching rectangles become one, until none overlap.
  for (bool merged = true; merged && out.size() > 1;) {
    merged = false;
    for (size_t a = 0; a < out.size() && !merged; ++a) {
      for (size_t b = a + 1; b < out.size(); ++b) {
        if (meets(grow(out[a], 1), out[b])) {
          out[a] = join(out[a], out[b]);
          out.erase(out.begin() + static_cast<std::ptrdiff_t>(b));
          merged = true;
          break;
        }
      }
    }
  }
  constexpr size_t kMaxRects = 8;
  if (out.size() > kMaxRects) {
    Rect all = out[0];
    for (const Rect& r : out) all = join(all, r);
    out = {all};
  }
  return out;
}

Canvas::~Canvas() {
  if (surf_) cairo_surface_destroy(surf_);
}

std::vector<Rect> Canvas::Paint(const Ops& ops, Point size, std::vector<AreaInfo>* areas,
                                bool full) {
  if (!surf_ || size != size_) {
    if (surf_) cairo_surface_destroy(surf_);
    surf_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.X, size.Y);
    size_ = size;
    full = true;
  }
  // First what this frame draws, without painting, to learn what changed.
  DrawList next;
  next.Items.reserve(last_.Items.size());
  std::unordered_map<const void*, Rect> groups;
  painter::cover box;
  {
    painter dry{nullptr, areas, {}, {}, Rect{{0, 0}, size}};
    dry.list = &next;
    dry.groups = &groups;
    dry.best = &box;
    dry.run(ops.List(), 0, ops.Size());
  }
  const Rect whole{{0, 0}, size};
  std::vector<Rect> damage;
  if (full) {
    damage = {whole};
  } else {
    for (const Rect& r : Damage(last_, next)) {
      const Rect c = intersect(r, whole);
      if (!c.Empty()) damage.push_back(c);
    }
  }
  last_ = std::move(next);
  if (damage.empty()) return damage;

  cairo_t* cr = cairo_create(surf_);
  for (const Rect& r : damage) cairo_rectangle(cr, r.Min.X, r.Min.Y, r.Dx(), r.Dy());
  cairo_clip(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  painter p{cr, nullptr, {}, {}, whole};
  p.groups = &groups;
  p.best = &box;
  if (!full) p.only = &damage;
  p.run(ops.List(), 0, ops.Size());
  p.finish();
  cairo_destroy(cr);
  cairo_surface_flush(surf_);
  return damage;
}

Frame RenderOffscreen(Point size, Metric m, TimePoint now, const FrameFunc& frame, Router* r) {
  Ops ops;
  Context ctx{.Cs = {size, size}, .M = m, .Now = now, .O = &ops, .Src = Source{r, true}};
  frame(ctx);

  Frame out;
  out.Redraw = *ctx.redraw;
  if (*ctx.wake != TimePoint{}) out.WakeAt = *ctx.wake;
  // The canvas is kept between frames of one size, as a window keeps its
  // own, so that a frame does not pay for fresh pages every time.
  thread_local cairo_surface_t* s = nullptr;
  if (!s || cairo_image_surface_get_width(s) != size.X ||
      cairo_image_surface_get_height(s) != size.Y) {
    if (s) cairo_surface_destroy(s);
    s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.X, size.Y);
  }
  cairo_t* cr = cairo_create(s);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  Paint(cr, ops, size, &out.Areas);
  cairo_destroy(cr);
  cairo_surface_flush(s);

  out.Img.Width = size.X;
  out.Img.Height = size.Y;
  out.Img.Pix.resize(static_cast<size_t>(size.X) * size.Y * 4);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < size.Y; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    uint8_t* dst = &out.Img.Pix[static_cast<size_t>(y) * size.X * 4];
    for (int x = 0; x < size.X; ++x, dst += 4) {
      const uint32_t v = row[x];
      const uint32_t a = v >> 24;
      uint32_t r8 = (v >> 16) & 0xff, g8 = (v >> 8) & 0xff, b8 = v & 0xff;
      if (a != 255 && a != 0) {  // undo the premultiplication
        r8 = std::min(255u, (r8 * 255 + a / 2) / a);
        g8 = std::min(255u, (g8 * 255 + a / 2) / a);
        b8 = std::min(255u, (b8 * 255 + a / 2) / a);
      }
      dst[0] = static_cast<uint8_t>(r8);
      dst[1] = static_cast<uint8_t>(g8);
      dst[2] = static_cast<uint8_t>(b8);
      dst[3] = static_cast<uint8_t>(a);
    }
  }
  if (r) r->SetFrame(out.Areas);
  return out;
}

}  // namespace stavel::gui
