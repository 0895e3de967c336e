#include "platform/gui/gui.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/gui/render.h"
#include "platform/gui/text.h"

namespace stavel::gui {
namespace {

Widget box(int w, int h, int baseline = 0) {
  return [=](Context& ctx) {
    ctx.O->Fill(RRect{Rect{{0, 0}, {w, h}}}, Color{255, 0, 0, 255});
    return Dimensions{ctx.Cs.Constrain({w, h}), baseline};
  };
}

// Collects where each child was placed by replaying the transforms.
struct placement {
  std::vector<Rect> fills;
};

placement fillsOf(const Ops& ops) {
  placement out;
  std::vector<Affine> stack{Affine{}};
  std::function<void(size_t, size_t)> run = [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const Op& o = ops.List()[i];
      if (auto* m = std::get_if<op::Macro>(&o)) {
        i = m->End - 1;
      } else if (auto* c = std::get_if<op::Call>(&o)) {
        run(c->Begin, c->End);
      } else if (auto* t = std::get_if<op::PushTransform>(&o)) {
        stack.push_back(stack.back().Mul(t->T));
      } else if (std::get_if<op::Pop>(&o)) {
        stack.pop_back();
      } else if (std::get_if<op::PushClip>(&o) || std::get_if<op::PushOpacity>(&o)) {
        stack.push_back(stack.back());
      } else if (auto* f = std::get_if<op::Fill>(&o)) {
        PointF a = stack.back().Apply({float(f->Shape.R.Min.X), float(f->Shape.R.Min.Y)});
        PointF z = stack.back().Apply({float(f->Shape.R.Max.X), float(f->Shape.R.Max.Y)});
        out.fills.push_back({{int(a.X), int(a.Y)}, {int(z.X), int(z.Y)}});
      }
    }
  };
  run(0, ops.Size());
  return out;
}

Context newContext(Ops& ops, Point max) {
  Context c;
  c.Cs = {{0, 0}, max};
  c.O = &ops;
  return c;
}

TEST(GuiGeometry, MetricAffineConstraints) {
  Metric m{1.5f, 1.95f};
  EXPECT_EQ(m.Dp(1), 2);  // 1.5 rounds to 2
  EXPECT_EQ(m.Dp(3), 5);  // 4.5 rounds to 5
  EXPECT_EQ(m.Dp(-1), -2);
  EXPECT_EQ(m.Sp(10), 20);

  const Affine s = Affine::ScaleAbout({50, 20}, 0.5f);
  EXPECT_EQ(s.Apply({50, 20}), (PointF{50, 20}));
  EXPECT_EQ(s.Apply({0, 0}), (PointF{25, 10}));
  const Affine t = Affine::Offset({10, 5}).Mul(s);
  EXPECT_EQ(t.Apply({0, 0}), (PointF{35, 15}));
  EXPECT_EQ(t.Invert().Apply({35, 15}), (PointF{0, 0}));

  Constraints cs{{10, 10}, {100, 50}};
  EXPECT_EQ(cs.Constrain({5, 70}), (Point{10, 50}));
  EXPECT_EQ((Rect{{5, 9}, {1, 2}}).Canon(), (Rect{{1, 2}, {5, 9}}));
}

TEST(GuiFlex, RigidAndFlexedChildren) {
  Ops ops;
  Context ctx = newContext(ops, {300, 100});
  Flex row{Axis::Horizontal, Align::Middle};
  Dimensions d = row.Layout(
      ctx, {Rigid(box(50, 20)), Flexed(1, box(0, 40)), Flexed(3, box(0, 10)), Rigid(box(70, 60))});
  // Rigid children first (50 + 70), the rest shared 1:3 by the flexed ones.
  EXPECT_EQ(d.Size, (Point{300, 60}));
  auto p = fillsOf(ops);
  ASSERT_EQ(p.fills.size(), 4u);
  EXPECT_EQ(p.fills[0], (Rect{{0, 20}, {50, 40}}));
  EXPECT_EQ(p.fills[1], (Rect{{50, 10}, {50, 50}}));  // box(0,40) drawn 0 wide
  EXPECT_EQ(p.fills[3], (Rect{{230, 0}, {300, 60}}));
}

TEST(GuiFlex, ColumnStartAlignmentAndOverflow) {
  Ops ops;
  Context ctx = newContext(ops, {100, 50});
  Flex col{Axis::Vertical, Align::Start};
  Dimensions d = col.Layout(ctx, {Rigid(box(30, 30)), Rigid(box(80, 40)), Rigid(box(10, 10))});
  // The second child gets only the 20 px left; the third gets nothing.
  EXPECT_EQ(d.Size, (Point{80, 50}));
  auto p = fillsOf(ops);
  ASSERT_EQ(p.fills.size(), 3u);
  EXPECT_EQ(p.fills[1].Min, (Point{0, 30}));
  EXPECT_EQ(p.fills[2].Min, (Point{0, 50}));

  // The minimum constraint on the main axis leaves free space at the end.
  Ops ops2;
  Context c2 = newContext(ops2, {200, 100});
  c2.Cs.Min = {150, 0};
  Dimensions d2 = Flex{}.Layout(c2, {Rigid(box(40, 10, 3))});
  EXPECT_EQ(d2.Size, (Point{150, 10}));
  EXPECT_EQ(d2.Baseline, 3);
}

TEST(GuiOps, MacrosPlayOnlyWhenCalled) {
  Ops ops;
  Context ctx = newContext(ops, {100, 100});
  auto [call, dims] = RecordWidget(ctx, box(10, 10));
  EXPECT_EQ(dims.Size, (Point{10, 10}));
  EXPECT_TRUE(fillsOf(ops).fills.empty());
  ops.PushOffset({5, 5});
  ops.AddCall(call);
  ops.Pop();
  ops.PushTransform(Affine::ScaleAbout({5, 5}, 2));
  ops.AddCall(call);
  ops.Pop();
  auto p = fillsOf(ops);
  ASSERT_EQ(p.fills.size(), 2u);
  EXPECT_EQ(p.fills[0], (Rect{{5, 5}, {15, 15}}));
  EXPECT_EQ(p.fills[1], (Rect{{-5, -5}, {15, 15}}));
}

struct Clicker {
  Clickable c;
};

TEST(GuiInput, HoverPressClickFocus) {
  Router r;
  Clicker a, b;
  auto frame = [&](Context& ctx) {
    ctx.O->PushOffset({10, 10});
    a.c.Add(ctx, {40, 20}, Semantic::Button, "A");
    ctx.O->Pop();
    ctx.O->PushTransform(Affine::Offset({100, 0}).Mul(Affine::ScaleAbout({0, 0}, 2)));
    b.c.Add(ctx, {10, 10}, Semantic::CheckBox, "B", true);
    ctx.O->Pop();
  };
  Frame f = RenderOffscreen({200, 100}, {}, {}, frame, &r);
  ASSERT_EQ(f.Areas.size(), 2u);
  EXPECT_EQ(f.Areas[0].Bounds, (Rect{{10, 10}, {50, 30}}));
  EXPECT_EQ(f.Areas[1].Bounds, (Rect{{100, 0}, {120, 20}}));
  EXPECT_EQ(f.Areas[1].Label, "B");
  EXPECT_EQ(f.Areas[1].Selected, std::optional<bool>(true));

  EXPECT_TRUE(r.PointerMove({15, 15}));
  EXPECT_TRUE(r.Hovered(&a.c));
  EXPECT_EQ(r.CurrentCursor(), Cursor::Pointer);
  EXPECT_FALSE(r.PointerMove({16, 16}));  // same area, nothing to redraw
  EXPECT_TRUE(r.PointerMove({115, 15}));  // inside b's scaled area
  EXPECT_TRUE(r.Hovered(&b.c));

  // A press released elsewhere is no click.
  r.PointerDown({115, 15});
  EXPECT_TRUE(r.Pressed(&b.c));
  r.PointerUp({150, 50});
  EXPECT_EQ(r.TakeClicks(&b.c), 0);
  r.PointerDown({20, 20});
  r.PointerUp({21, 21});
  EXPECT_EQ(r.TakeClicks(&a.c), 1);
  EXPECT_FALSE(r.Focused(&a.c));  // the pointer gives no keyboard focus

  // Tab walks the focusable areas in order and wraps; Enter and Space click.
  r.KeyDown(Key::Tab, {});
  EXPECT_TRUE(r.Focused(&a.c));
  r.KeyDown(Key::Tab, {});
  EXPECT_TRUE(r.Focused(&b.c));
  r.KeyDown(Key::Tab, {});
  EXPECT_TRUE(r.Focused(&a.c));
  r.KeyDown(Key::Tab, Modifiers{true});
  EXPECT_TRUE(r.Focused(&b.c));
  r.KeyDown(Key::Enter, {});
  r.KeyDown(Key::Space, {});
  EXPECT_TRUE(r.Pressed(&b.c));
  r.KeyUp(Key::Space);
  EXPECT_EQ(r.TakeClicks(&b.c), 2);

  // A tag that leaves the frame loses its state.
  r.PointerMove({115, 15});
  RenderOffscreen(
      {200, 100}, {}, {},
      [&](Context& ctx) {
        a.c.Add(ctx, {40, 20}, {}, "");
      },
      &r);
  EXPECT_FALSE(r.Hovered(&b.c));
  EXPECT_FALSE(r.Focused(&b.c));
}

TEST(GuiInput, LayoutMovingUnderThePointer) {
  Router r;
  int a = 0, b = 0;
  auto area = [](const void* tag, Rect rect) {
    AreaInfo i;
    i.Tag = tag;
    i.Local = rect;
    i.ClipBounds = Rect{{0, 0}, {1000, 1000}};
    i.Bounds = rect;
    return i;
  };
  EXPECT_FALSE(r.SetFrame({area(&a, {{0, 0}, {10, 10}})}));
  r.PointerMove({5, 5});
  EXPECT_TRUE(r.Hovered(&a));
  EXPECT_FALSE(r.SetFrame({area(&a, {{0, 0}, {10, 10}})}));  // same place: no frame due
  // Another area now lies under the resting pointer: hover moves with it.
  EXPECT_TRUE(r.SetFrame({area(&a, {{20, 0}, {30, 10}}), area(&b, {{0, 0}, {10, 10}})}));
  EXPECT_TRUE(r.Hovered(&b));
}

TEST(GuiInput, DisabledSourceGetsNothing) {
  Router r;
  Clicker a, top;
  Bool toggle;
  int clicks = -1;
  auto frame = [&](Context& ctx) {
    a.c.Add(ctx, {50, 50}, Semantic::Button, "under");
    Context off = ctx.Disabled();
    top.c.Add(off, {20, 20}, Semantic::Button, "disabled");
    clicks = top.c.Clicks(off);
    off.Invalidate();
    EXPECT_FALSE(*ctx.redraw);  // dropped
  };
  Frame f = RenderOffscreen({100, 100}, {}, {}, frame, &r);
  ASSERT_EQ(f.Areas.size(), 2u);
  EXPECT_EQ(f.Areas[1].Tag, nullptr);
  EXPECT_EQ(f.Areas[1].Cur, Cursor::Default);
  EXPECT_FALSE(f.Areas[1].Focusable);
  // The disabled control absorbs the pointer: the area beneath stays quiet.
  r.PointerDown({5, 5});
  r.PointerUp({5, 5});
  EXPECT_EQ(r.TakeClicks(&a.c), 0);
  EXPECT_EQ(r.CurrentCursor(), Cursor::Default);
  r.KeyDown(Key::Tab, {});
  EXPECT_TRUE(r.Focused(&a.c));
  r.KeyDown(Key::Tab, {});
  EXPECT_TRUE(r.Focused(&a.c));  // the disabled one is skipped
  EXPECT_EQ(clicks, 0);

  // A toggle flips on a click and reports the change once.
  RenderOffscreen(
      {100, 100}, {}, {},
      [&](Context& ctx) {
        toggle.Click.Add(ctx, {30, 30}, Semantic::Switch, "");
      },
      &r);
  r.PointerDown({60, 60});
  r.PointerDown({10, 10});
  r.PointerUp({10, 10});
  Context ctx;
  Ops ops;
  ctx.O = &ops;
  ctx.Src = {&r, true};
  EXPECT_TRUE(toggle.Update(ctx));
  EXPECT_TRUE(toggle.Value);
  EXPECT_FALSE(toggle.Update(ctx));
}

TEST(GuiInput, EnumChoosesByKey) {
  Router r;
  Enum e;
  e.Value = "a";
  auto frame = [&](Context& ctx) {
    e.Add(ctx, "a", {20, 20}, "A");
    ctx.O->PushOffset({20, 0});
    e.Add(ctx, "b", {20, 20}, "B");
    ctx.O->Pop();
  };
  Frame f = RenderOffscreen({100, 100}, {}, {}, frame, &r);
  EXPECT_EQ(f.Areas[0].Class, Semantic::RadioButton);
  EXPECT_EQ(f.Areas[0].Selected, std::optional<bool>(true));
  EXPECT_EQ(f.Areas[1].Selected, std::optional<bool>(false));
  r.PointerMove({25, 5});
  Context ctx;
  Ops ops;
  ctx.O = &ops;
  ctx.Src = {&r, true};
  EXPECT_EQ(e.Hovered(ctx), std::optional<std::string>("b"));
  r.PointerDown({25, 5});
  EXPECT_TRUE(e.Pressed(ctx, "b"));
  r.PointerUp({25, 5});
  EXPECT_TRUE(e.Update(ctx));
  EXPECT_EQ(e.Value, "b");
}

TEST(GuiPaint, FillsClipsStrokesAndGroups) {
  auto frame = [](Context& ctx) {
    // A pill: its corners stay transparent.
    ctx.O->Fill(RRect{Rect{{0, 0}, {40, 20}}, 10, 10, 10, 10}, Color{0, 0, 255, 255});
    // A rounded clip with one square corner.
    ctx.O->PushClip(RRect{Rect{{50, 0}, {90, 40}}, 20, 0, 20, 20});
    ctx.O->Fill(RRect{Rect{{0, 0}, {200, 200}}}, Color{0, 255, 0, 255});
    ctx.O->Pop();
    // Two overlapping fills in one group at half opacity: the overlap is
    // no darker than the rest, as a true group must give.
    ctx.O->PushOpacity(0.5f);
    ctx.O->Fill(RRect{Rect{{0, 50}, {30, 80}}}, Color{255, 0, 0, 255});
    ctx.O->Fill(RRect{Rect{{20, 50}, {50, 80}}}, Color{255, 0, 0, 255});
    ctx.O->Pop();
    // A 2 px stroke on whole-pixel edges: inside untouched.
    ctx.O->Stroke(RRect{Rect{{101, 1}, {139, 39}}}, 2, Color{0, 0, 0, 255});
  };
  Frame f = RenderOffscreen({200, 100}, {}, {}, frame);
  const Image& img = f.Img;
  EXPECT_EQ(img.At(20, 10), (Color{0, 0, 255, 255}));
  EXPECT_EQ(img.At(0, 0).A, 0);
  EXPECT_EQ(img.At(39, 19).A, 0);
  EXPECT_EQ(img.At(89, 0), (Color{0, 255, 0, 255}));  // the square corner
  EXPECT_EQ(img.At(50, 0).A, 0);
  EXPECT_EQ(img.At(95, 20).A, 0);  // outside the clip
  EXPECT_EQ(img.At(70, 20), (Color{0, 255, 0, 255}));
  EXPECT_EQ(img.At(5, 60), img.At(25, 60));
  EXPECT_EQ(img.At(25, 60).A, 128);
  EXPECT_EQ(img.At(100, 20), (Color{0, 0, 0, 255}));
  EXPECT_EQ(img.At(101, 20), (Color{0, 0, 0, 255}));
  EXPECT_EQ(img.At(102, 20).A, 0);
  EXPECT_EQ(img.At(120, 20).A, 0);
}

TEST(GuiPaint, ArcsAndEllipses) {
  const Color red{255, 0, 0, 255};
  auto frame = [&](Context& ctx) {
    // A quarter from twelve to three o'clock (angles run clockwise on screen).
    ctx.O->Add(op::Arc{{30, 30}, 20, -float(M_PI) / 2, float(M_PI) / 2, 4, red, false});
    ctx.O->Add(op::Arc{{90, 30}, 20, 0, 0.1f, 4, red, true});  // closed: a whole ring
    ctx.O->Add(op::Ellipse{Rect{{120, 10}, {160, 30}}, red});
  };
  Frame f = RenderOffscreen({200, 60}, {}, {}, frame);
  const Image& img = f.Img;
  EXPECT_EQ(img.At(30, 10), red);  // twelve o'clock
  EXPECT_EQ(img.At(50, 28), red);  // just before three o'clock
  EXPECT_EQ(img.At(10, 30).A, 0);  // nine o'clock is not swept
  EXPECT_EQ(img.At(30, 50).A, 0);  // nor six
  EXPECT_EQ(img.At(27, 7).A, 0);   // flat end: nothing before the start
  EXPECT_EQ(img.At(70, 30), red);  // the closed ring has its far side
  EXPECT_EQ(img.At(90, 50), red);
  EXPECT_EQ(img.At(90, 30).A, 0);
  EXPECT_EQ(img.At(140, 20), red);
  EXPECT_EQ(img.At(121, 11).A, 0);  // the corner of the box stays empty
  EXPECT_EQ(img.At(122, 20), red);
}

std::vector<uint8_t> readFont(const std::string& name) {
  std::ifstream f(std::string(STAVEL_SOURCE_DIR) + "/design/fonts/files/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(GuiText, RegisteredFacesShapeAndWrap) {
  static std::vector<uint8_t> regular = readFont("plex-sans-400.ttf");
  static std::vector<uint8_t> bold = readFont("plex-sans-700.ttf");
  ASSERT_FALSE(regular.empty());
  auto s = Shaper::New({{"regular", "Test Face", 400, regular}, {"bold", "Test Face", 700, bold}});
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  Shaper& sh = **s;
  EXPECT_TRUE(sh.Registered({"Test Face", 400}));
  EXPECT_TRUE(sh.Registered({"Test Face", 700}));
  EXPECT_FALSE(sh.Registered({"IBM Plex Sans", 400}));  // the file's own name is not used

  TextParams p;
  p.F = {"Test Face", 400};
  p.SizeSp = 10;
  p.LineHeightSp = 20;
  p.Text = "Привет, мир! Съешь же ещё этих мягких французских булок";
  Metric m{1, 1};
  auto one = sh.Shape(p, m, {{0, 0}, {10000, 10000}});
  EXPECT_EQ(one->Lines(), 1);
  EXPECT_EQ(one->Size().Y, 20);
  auto wrapped = sh.Shape(p, m, {{0, 0}, {120, 10000}});
  EXPECT_GT(wrapped->Lines(), 2);
  EXPECT_LE(wrapped->Size().X, 120);
  EXPECT_EQ(wrapped->Size().Y, 20 * wrapped->Lines());
  p.MaxLines = 2;
  auto cut = sh.Shape(p, m, {{0, 0}, {120, 10000}});
  EXPECT_EQ(cut->Lines(), 2);
  EXPECT_EQ(cut->Size().Y, 40);
  // The text size follows the pixels per sp.
  p.MaxLines = 0;
  auto big = sh.Shape(p, Metric{1, 2}, {{0, 0}, {10000, 10000}});
  EXPECT_NEAR(big->Size().X, 2 * one->Size().X, one->Size().X / 25);
  EXPECT_EQ(big->Size().Y, 40);
  // Middle alignment takes the whole line width.
  p.Align = TextAlign::Middle;
  p.Text = "x";
  EXPECT_EQ(sh.Shape(p, m, {{0, 0}, {300, 100}})->Size().X, 300);

  // Characters the face lacks come from the installed fonts.
  p.Align = TextAlign::Start;
  p.Text = "中文";
  EXPECT_GT(sh.Shape(p, m, {{0, 0}, {1000, 1000}})->Size().X, 5);

  Frame f = RenderOffscreen({200, 40}, m, {}, [&](Context& ctx) {
    TextParams q = p;
    q.SizeSp = 24;
    q.Text = "Ж";
    DrawText(ctx, sh, q, Color{0, 0, 0, 255});
  });
  int dark = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) dark += f.Img.At(x, y).A > 128;
  EXPECT_GT(dark, 20);

  std::vector<uint8_t> junk(100, 7);
  EXPECT_FALSE(Shaper::New({{"junk", "Junk", 400, junk}}).has_value());
}

}  // namespace
}  // namespace stavel::gui

namespace stavel::gui {
namespace {

// A scene of a few fills and an arc whose start angle and colour vary.
Ops scene(float start, Color arc, bool extra) {
  Ops o;
  o.Fill(RRect{Rect{{0, 0}, {200, 120}}, 8, 8, 8, 8}, Color{240, 240, 250, 255});
  o.PushOffset({10, 10});
  o.PushOpacity(0.5f);
  o.Fill(RRect{Rect{{0, 0}, {60, 30}}}, Color{0, 0, 200, 255});
  o.Pop();
  o.Pop();
  o.Add(op::Arc{{150, 60}, 20, start, 1.5f, 4, arc, false});
  if (extra) o.Fill(RRect{Rect{{20, 80}, {50, 100}}}, Color{200, 0, 0, 255});
  return o;
}

bool samePixels(cairo_surface_t* a, cairo_surface_t* b) {
  const int h = cairo_image_surface_get_height(a), stride = cairo_image_surface_get_stride(a);
  return h == cairo_image_surface_get_height(b) && stride == cairo_image_surface_get_stride(b) &&
         std::memcmp(cairo_image_surface_get_data(a), cairo_image_surface_get_data(b),
                     static_cast<size_t>(h) * stride) == 0;
}

// Repainting only what changed gives the pixels a whole repaint gives, and
// the damage is the changed item's own area.
TEST(Canvas, RepaintsOnlyTheDamageAndMatchesAWholeFrame) {
  const Point size{200, 120};
  Canvas c;
  EXPECT_EQ(c.Paint(scene(0, {0, 150, 0, 255}, false), size, nullptr),
            std::vector<Rect>{(Rect{{0, 0}, size})});
  EXPECT_TRUE(c.Paint(scene(0, {0, 150, 0, 255}, false), size, nullptr).empty())
      << "an unchanged frame";

  struct step {
    float start;
    Color arc;
    bool extra;
  } steps[] = {{0.7f, {0, 150, 0, 255}, false},
               {0.7f, {150, 0, 0, 255}, false},
               {0.7f, {150, 0, 0, 255}, true},
               {0.7f, {150, 0, 0, 255}, false}};
  for (const step& s : steps) {
    const Ops o = scene(s.start, s.arc, s.extra);
    auto damage = c.Paint(o, size, nullptr);
    ASSERT_FALSE(damage.empty());
    for (const Rect& d : damage) {
      EXPECT_LE(d.Dx() * d.Dy(), 60 * 60) << "only the arc's or the fill's own area";
    }
    Canvas whole;
    whole.Paint(o, size, nullptr);
    EXPECT_TRUE(samePixels(c.Surface(), whole.Surface())) << s.start << " " << s.extra;
  }
  // A change of order is a change.
  Ops a, b;
  a.Fill(RRect{Rect{{0, 0}, {50, 50}}}, Color{255, 0, 0, 255});
  a.Fill(RRect{Rect{{25, 25}, {75, 75}}}, Color{0, 0, 255, 255});
  b.Fill(RRect{Rect{{25, 25}, {75, 75}}}, Color{0, 0, 255, 255});
  b.Fill(RRect{Rect{{0, 0}, {50, 50}}}, Color{255, 0, 0, 255});
  c.Paint(a, size, nullptr);
  EXPECT_FALSE(c.Paint(b, size, nullptr).empty());
  // A new size repaints everything.
  EXPECT_EQ(c.Paint(b, {100, 100}, nullptr), std::vector<Rect>{(Rect{{0, 0}, {100, 100}})});
}

}  // namespace
}  // namespace stavel::gui

namespace stavel::gui {
namespace {

Image paintOf(const Ops& o, Point size) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.X, size.Y);
  cairo_t* cr = cairo_create(s);
  Paint(cr, o, size, nullptr);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  Image img;
  img.Width = size.X;
  img.Height = size.Y;
  const unsigned char* d = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  img.Pix.assign(static_cast<size_t>(size.X) * size.Y * 4, 0);
  for (int y = 0; y < size.Y; ++y)
    std::memcpy(&img.Pix[size_t(y) * size.X * 4], d + size_t(y) * stride, size_t(size.X) * 4);
  cairo_surface_destroy(s);
  return img;
}

// What lies under an opaque rounded surface drawn later is left out only
// where the surface covers it: the rounded corners, the parts outside and
// a translucent or clipped surface show everything beneath as before.
TEST(Paint, AnOpaqueSurfaceHidesOnlyWhatItCovers) {
  const Point size{300, 240};
  auto scene = [](uint8_t alpha, bool roundClip) {
    Ops o;
    o.Fill(RRect{Rect{{0, 0}, {300, 240}}}, Color{200, 200, 200, 255});
    o.Fill(RRect{Rect{{40, 30}, {280, 220}}, 12, 12, 12, 12},
           Color{0, 120, 0, 255});  // partly under
    o.PushOffset({100, 90});
    o.Fill(RRect{Rect{{0, 0}, {40, 20}}}, Color{0, 0, 200, 255});  // wholly under
    o.Pop();
    o.Stroke(RRect{Rect{{60, 50}, {240, 200}}}, 3, Color{90, 0, 0, 255});
    if (roundClip) o.PushClip(RRect{Rect{{0, 0}, {300, 240}}, 30, 30, 30, 30});
    o.Fill(RRect{Rect{{50, 40}, {250, 210}}, 40, 40, 40, 40}, Color{255, 255, 255, alpha});
    if (roundClip) o.Pop();
    return o;
  };
  // Opaque: the same pixels as a surface one step short of opaque, wherever
  // that one lets nothing through that differs (outside its inner box).
  const Image opaque = paintOf(scene(255, false), size);
  const Image nearly = paintOf(scene(254, false), size);
  int outside = 0;
  for (int y = 0; y < size.Y; ++y) {
    for (int x = 0; x < size.X; ++x) {
      const bool inner = x >= 90 && x < 210 && y >= 40 && y < 210;
      if (inner) continue;
      const Color a = opaque.At(x, y), b = nearly.At(x, y);
      const bool onSurface = x >= 50 && x < 250 && y >= 40 && y < 210;
      if (!onSurface) {
        EXPECT_EQ(a, b) << x << "," << y;
        ++outside;
      } else {
        // On the surface's rounded edge: within the one step of alpha.
        EXPECT_LE(std::abs(int(a.R) - int(b.R)) + std::abs(int(a.G) - int(b.G)), 4)
            << x << "," << y;
      }
    }
  }
  EXPECT_GT(outside, 0);
  // In the corner's curve the green beneath still shows through the edge.
  EXPECT_NE(opaque.At(52, 42), (Color{255, 255, 255, 255}));
  // Inside, only the surface.
  EXPECT_EQ(opaque.At(120, 100), (Color{255, 255, 255, 255}));
  // A rounded clip in force: no box is taken, and nothing changes.
  const Image clipped = paintOf(scene(255, true), size);
  EXPECT_EQ(clipped.At(120, 100), (Color{255, 255, 255, 255}));
  EXPECT_EQ(clipped.At(45, 35), opaque.At(45, 35));
}

}  // namespace
}  // namespace stavel::gui
