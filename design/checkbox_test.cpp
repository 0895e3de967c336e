#include "design/checkbox.h"

#include "design/widgets_a_test.h"

namespace stavel::design {
namespace {

using namespace testing;
using gui::Point;

using CheckboxTest = LightTest;

TEST_F(CheckboxTest, ClickFadesTheFillIn) {
  const tokens::Colors& c = th->Colors;
  Bool b;
  CheckboxStyle cb = Checkbox(*th, b);
  cb.Label = "Запомнить";
  gui::Dimensions d;
  h.fn = [&](gui::Context& g) { d = cb.Layout(g); };
  gui::Frame f = h.frameAt(1s);
  // Unchecked: only the 2 dp outline, box vertically centred in 48 dp.
  EXPECT_EQ(d.Size.Y, 48);
  EXPECT_EQ(f.Img.At(0, 24), gc(c.OnSurfaceVariant));
  EXPECT_EQ(f.Img.At(1, 24), gc(c.OnSurfaceVariant));
  EXPECT_EQ(f.Img.At(10, 24).A, 0);
  ASSERT_EQ(f.Areas.size(), 1u);
  EXPECT_EQ(f.Areas[0].Class, gui::Semantic::CheckBox);
  EXPECT_EQ(f.Areas[0].Bounds.Dy(), 48);  // the whole row is the target

  // A click on the text toggles; the fill fades in over 150 ms while the
  // check shows at once and the outline is gone.
  h.click({100, 24});
  h.frameAt(2s);
  EXPECT_TRUE(b.Value);
  auto ds = h.draw();
  h.now = at(2s + 75ms);
  ds = h.draw();
  EXPECT_GT(b.t.cur, 0);
  EXPECT_LT(b.t.cur, 1);
  auto tx = only<gui::op::Text>(ds);
  ASSERT_EQ(tx.size(), 2u);
  EXPECT_EQ(textOf(tx[0]), "check");
  EXPECT_EQ(tx[0].as<gui::op::Text>()->C, gc(c.OnPrimary));
  EXPECT_TRUE(only<gui::op::Stroke>(ds).empty());
  f = h.frameAt(2s + 150ms);
  EXPECT_EQ(f.Img.At(2, 16), gc(c.Primary));
  EXPECT_FALSE(f.Redraw);

  // Indeterminate: a dash on the filled box whatever the value.
  b.Value = false;
  cb.Indeterminate = true;
  ds = h.draw();
  EXPECT_EQ(texts(ds).at(0), "remove");
  EXPECT_EQ(only<gui::op::Fill>(ds).at(0).as<gui::op::Fill>()->C.A, 255);
}

TEST_F(CheckboxTest, DescriptionAlignsAtTheTop) {
  Bool b;
  CheckboxStyle cb = Checkbox(*th, b);
  cb.Label = "Запомнить";
  cb.Description = "Строка пояснения";
  gui::Dimensions d;
  h.fn = [&](gui::Context& g) { d = cb.Layout(g); };
  auto ds = h.draw();
  auto tx = only<gui::op::Text>(ds);
  ASSERT_EQ(tx.size(), 2u);
  const int textH =
      tx[0].as<gui::op::Text>()->Layout->Size().Y + 2 + tx[1].as<gui::op::Text>()->Layout->Size().Y;
  const int rowH = std::max(48, textH);
  const int top = (rowH - textH) / 2;
  EXPECT_EQ(d.Size.Y, rowH);
  EXPECT_EQ(tx[0].origin(), (gui::PointF{32, float(top)}));  // 20 dp box and 12 dp gap
  auto fills = only<gui::op::Fill>(ds);
  ASSERT_EQ(fills.size(), 0u);  // unchecked: the fill has alpha 0
  auto strokes = only<gui::op::Stroke>(ds);
  ASSERT_EQ(strokes.size(), 1u);
  EXPECT_EQ(strokes[0].origin().Y, top + 2);  // the box sits 2 dp lower than the text
  EXPECT_EQ(tx[1].as<gui::op::Text>()->C, gc(th->Colors.OnSurfaceVariant));
}

TEST_F(CheckboxTest, DisabledOpacitiesAndNoInput) {
  Bool b;
  CheckboxStyle cb = Checkbox(*th, b);
  cb.Label = "Нельзя";
  cb.Disabled = true;
  Bool s1, s2;
  SwitchStyle bare = Switch(*th, s1);
  bare.Disabled = true;
  SwitchStyle labelled = Switch(*th, s2);
  labelled.Label = "Автозапуск";
  labelled.Disabled = true;
  h.fn = [&](gui::Context& g) {
    cb.Layout(g);
    g.O->PushOffset({0, 60});
    bare.Layout(g);
    g.O->Pop();
    g.O->PushOffset({0, 120});
    labelled.Layout(g);
    g.O->Pop();
  };
  auto ds = h.draw();
  std::vector<float> alphas;
  for (const DrawnOp& x : ds) {
    if (x.as<gui::op::Stroke>() || x.as<gui::op::Ellipse>()) alphas.push_back(x.alpha);
  }
  EXPECT_EQ(alphas, (std::vector<float>{0.5f, 0.4f, 0.4f, 0.5f, 0.5f}));
  gui::Frame f = h.frameAt(1s);
  h.r.KeyDown(gui::Key::Tab, {});
  h.click({10, 24});
  h.click({20, 76});
  h.click({100, 136});
  h.frameAt(2s);
  EXPECT_FALSE(b.Value);
  EXPECT_FALSE(s1.Value);
  EXPECT_FALSE(s2.Value);
  for (const gui::AreaInfo& a : f.Areas) EXPECT_EQ(a.Tag, nullptr);
}

using SwitchTest = LightTest;

TEST_F(SwitchTest, TrackThumbAndRow) {
  const tokens::Colors& c = th->Colors;
  Bool b;
  SwitchStyle sw = Switch(*th, b);
  sw.AccessibleName = "Автоподключение";
  gui::Dimensions d;
  h.fn = [&](gui::Context& g) { d = sw.Layout(g); };
  gui::Frame f = h.frameAt(1s);
  EXPECT_EQ(d.Size, (Point{52, 32}));
  ASSERT_EQ(f.Areas.size(), 1u);
  EXPECT_EQ(f.Areas[0].Class, gui::Semantic::Switch);
  EXPECT_EQ(f.Areas[0].Label, "Автоподключение");
  // Off: SurfaceContainerHighest track with an Outline border, a 16 dp
  // Outline thumb centred 14 dp in.
  EXPECT_EQ(f.Img.At(26, 1), gc(c.Outline));
  EXPECT_EQ(f.Img.At(26, 4), gc(c.SurfaceContainerHighest));
  EXPECT_EQ(f.Img.At(14, 16), gc(c.Outline));
  auto ellipses = only<gui::op::Ellipse>(h.draw());
  ASSERT_EQ(ellipses.size(), 1u);
  EXPECT_EQ(ellipses[0].as<gui::op::Ellipse>()->R, (gui::Rect{{6, 8}, {22, 24}}));

  // Half-way: 20 dp thumb at 24.5 dp (rounded), the track between colours.
  b.Value = true;
  b.t = tween{0, 1, 0.5f, at(10s), 1s, tokens::EaseLinear, true};
  h.now = at(10s + 500ms);
  auto ds = h.draw();
  ellipses = only<gui::op::Ellipse>(ds);
  ASSERT_EQ(ellipses.size(), 1u);
  EXPECT_EQ(ellipses[0].as<gui::op::Ellipse>()->R, (gui::Rect{{15, 6}, {35, 26}}));
  EXPECT_EQ(only<gui::op::Fill>(ds).at(0).as<gui::op::Fill>()->C,
            gc(tokens::Lerp(c.SurfaceContainerHighest, c.Primary, 0.5f)));
  // On: a Primary track without border, a 24 dp OnPrimary thumb at 35 dp.
  f = h.frameAt(12s);
  EXPECT_EQ(f.Img.At(26, 1), gc(c.Primary));
  EXPECT_EQ(f.Img.At(35, 16), gc(c.OnPrimary));
  EXPECT_EQ(f.Img.At(45, 16), gc(c.OnPrimary));
  EXPECT_EQ(f.Img.At(48, 16), gc(c.Primary));  // 5 dp clear of the right end

  // With a label the row takes the width, the track at its right end.
  Bool l;
  SwitchStyle row = Switch(*th, l);
  row.Label = "Подключаться при запуске";
  row.Description = "Пояснение";
  h.fn = [&](gui::Context& g) {
    g.Cs.Min = {0, 0};
    d = row.Layout(g);
  };
  ds = h.draw();
  EXPECT_EQ(d.Size.X, 400);
  auto fills = only<gui::op::Fill>(ds);
  ASSERT_EQ(fills.size(), 1u);
  const gui::Rect track = rectOf(fills[0]);
  EXPECT_EQ(track.Max.X, 400);
  EXPECT_EQ(track.Min.Y, (d.Size.Y - 32) / 2);  // centred, even with a description
  f = h.frame();
  ASSERT_EQ(f.Areas.size(), 1u);
  h.click({10, 10});  // on the text
  h.frame();
  EXPECT_TRUE(l.Value);
}

TEST_F(SwitchTest, FocusRingOnlyWithFocus) {
  Bool b;
  SwitchStyle sw = Switch(*th, b);
  h.fn = [&](gui::Context& g) {
    g.O->PushOffset({10, 10});
    sw.Layout(g);
    g.O->Pop();
  };
  gui::Frame f = h.frameAt(1s);
  EXPECT_EQ(f.Img.At(6, 26).A, 0);
  h.r.KeyDown(gui::Key::Tab, {});
  f = h.frameAt(2s);
  EXPECT_EQ(f.Img.At(6, 26), gc(th->Colors.Primary));  // 3 dp wide, from 2 dp outside
  h.r.KeyDown(gui::Key::Space, {});
  h.r.KeyUp(gui::Key::Space);
  h.frameAt(3s);
  EXPECT_TRUE(b.Value);  // the keyboard toggles too
}

}  // namespace
}  // namespace stavel::design
