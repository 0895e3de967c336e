#include "design/button.h"

#include "design/widgets_a_test.h"

namespace stavel::design {
namespace {

using namespace testing;
using gui::Point;

using ButtonTest = LightTest;

TEST_F(ButtonTest, VariantColours) {
  const tokens::Colors& c = th->Colors;
  const tokens::Color none{};
  struct row {
    int variant;
    tokens::Color container, content;
  } rows[] = {
      {ButtonFilled, c.Primary, c.OnPrimary},
      {ButtonTonal, c.SecondaryContainer, c.OnSecondaryContainer},
      {ButtonElevated, c.SurfaceContainerLow, c.Primary},
      {ButtonOutlined, none, c.OnSurface},
      {ButtonText, none, c.Primary},
      {ButtonDanger, c.Error, c.OnError},
      {9, c.Primary, c.OnPrimary},
  };
  Clickable k;
  for (const row& r : rows) {
    ButtonStyle b = Button(*th, k, "OK");
    b.Variant = static_cast<ButtonVariant>(r.variant);
    auto [container, content] = b.colors();
    EXPECT_EQ(container, r.container) << r.variant;
    EXPECT_EQ(content, r.content) << r.variant;
  }

  // Painted: the container, the outline's 2 dp border and the elevated shadow.
  ButtonStyle filled = Button(*th, k, "Подключить");
  h.fn = [&](gui::Context& g) { filled.Layout(g); };
  gui::Frame f = h.frame();
  EXPECT_EQ(f.Img.At(20, 20), gc(c.Primary));
  EXPECT_EQ(f.Img.At(1, 1).A, 0);  // outside the pill's curve

  Clickable k2;
  ButtonStyle outlined = Button(*th, k2, "Отмена");
  outlined.Variant = ButtonOutlined;
  h.fn = [&](gui::Context& g) { outlined.Layout(g); };
  f = h.frame();
  EXPECT_EQ(f.Img.At(40, 0), gc(c.Outline));
  EXPECT_EQ(f.Img.At(40, 1), gc(c.Outline));
  EXPECT_EQ(f.Img.At(40, 2).A, 0);

  ButtonStyle elevated = Button(*th, k2, "Ещё");
  elevated.Variant = ButtonElevated;
  h.fn = [&](gui::Context& g) { elevated.Layout(g); };
  auto ds = h.draw();
  EXPECT_EQ(only<gui::op::Fill>(ds).size(), 12u + 1);  // level-1 shadow layers, then the surface
}

TEST_F(ButtonTest, Metrics) {
  Clickable k;
  auto dims = [&](const ButtonStyle& b, gui::Constraints cs) {
    gui::Dimensions d;
    h.fn = [&](gui::Context& g) {
      g.Cs = cs;
      d = b.Layout(g);
    };
    h.draw();
    return d.Size;
  };
  const gui::Constraints loose{{0, 0}, {400, 300}};

  // A narrow row comes out square; Content replaces the text.
  ButtonStyle small = Button(*th, k, "Ignored");
  small.Size = SizeSmall;
  small.Content = box(6, 6);
  EXPECT_EQ(dims(small, loose), (Point{32, 32}));
  h.fn = [&](gui::Context& g) { small.Layout(g); };
  EXPECT_TRUE(texts(h.draw()).empty());

  // Only a trailing icon: one 8 dp gap, between content and symbol.
  ButtonStyle trailing = Button(*th, k, "");
  trailing.Content = box(10, 10);
  trailing.TrailingIcon = "arrow_forward";
  EXPECT_EQ(dims(trailing, loose), (Point{10 + 8 + 20 + 2 * 20, 40}));
  trailing.Icon = "add";
  EXPECT_EQ(dims(trailing, loose), (Point{20 + 8 + 10 + 8 + 20 + 2 * 20, 40}));

  ButtonStyle full = Button(*th, k, "Войти");
  full.FullWidth = true;
  EXPECT_EQ(dims(full, loose), (Point{400, 40}));
  full.FullWidth = false;
  EXPECT_EQ(dims(full, {{300, 0}, {400, 300}}), (Point{300, 40}));  // the minimum width holds
  EXPECT_EQ(dims(full, {{0, 0}, {400, 100}}).Y, 40);

  // Sizes at 2 px per dp: large text is 16 sp on a 24 sp line; icons.
  h.scale = 2;
  ButtonStyle large = Button(*th, k, "Подключить");
  large.Size = SizeLarge;
  large.Icon = "bolt";
  EXPECT_EQ(dims(large, {{0, 0}, {800, 600}}).Y, 112);
  h.fn = [&](gui::Context& g) { large.Layout(g); };
  auto ds = h.draw();
  auto tx = only<gui::op::Text>(ds);
  ASSERT_EQ(tx.size(), 2u);
  EXPECT_EQ(tx[1].as<gui::op::Text>()->Layout->Size().Y, 48);  // 24 sp line
  ButtonStyle sm = Button(*th, k, "Подключить");
  sm.Size = SizeSmall;
  sm.Icon = "bolt";
  h.fn = [&](gui::Context& g) { sm.Layout(g); };
  tx = only<gui::op::Text>(h.draw());
  ASSERT_EQ(tx.size(), 2u);
  EXPECT_EQ(tx[1].as<gui::op::Text>()->Layout->Size().Y, 36);  // LabelLg: 14 sp x 1.3
  EXPECT_EQ(tx[0].as<gui::op::Text>()->Layout->Size().X, 40);  // a 20 dp symbol
  EXPECT_EQ(dims(sm, {{0, 0}, {800, 600}}).Y, 64);
}

TEST_F(ButtonTest, ClicksPressAndDisabled) {
  Clickable k;
  ButtonStyle b = Button(*th, k, "OK");
  h.fn = [&](gui::Context& g) { b.Layout(g); };
  gui::Frame f = h.frameAt(1s);
  ASSERT_EQ(f.Areas.size(), 1u);
  EXPECT_EQ(f.Areas[0].Class, gui::Semantic::Button);
  EXPECT_EQ(f.Areas[0].Cur, gui::Cursor::Pointer);
  h.r.PointerDown({20, 20});
  h.frameAt(2s);
  h.frameAt(2s + 70ms);
  EXPECT_FLOAT_EQ(k.press.cur, 0.97f);
  EXPECT_FLOAT_EQ(k.layer.cur, 0.10f);
  h.r.PointerUp({20, 20});
  gui::Context c;
  c.Src = {&h.r, true};
  EXPECT_TRUE(k.Clicked(c));

  // Disabled: 40 % over everything, no input at all.
  Clickable d;
  ButtonStyle off = Button(*th, d, "OK");
  off.Disabled = true;
  h.fn = [&](gui::Context& g) { off.Layout(g); };
  f = h.frameAt(3s);
  gui::Color faded = gc(th->Colors.Primary);
  faded.A = 102;
  EXPECT_TRUE(near(f.Img.At(20, 20), faded));
  EXPECT_EQ(f.Areas.at(0).Tag, nullptr);
  h.r.KeyDown(gui::Key::Tab, {});
  h.click({20, 20});
  h.frameAt(4s);
  h.frameAt(4s + 200ms);
  EXPECT_EQ(d.layer.cur, 0);
  EXPECT_FALSE(d.Clicked(c));
  auto ops = h.draw();
  auto alphaOf = only<gui::op::Text>(ops);
  ASSERT_FALSE(alphaOf.empty());
  EXPECT_FLOAT_EQ(alphaOf[0].alpha, 0.4f);  // the label too
}

using IconButtonTest = LightTest;

TEST_F(IconButtonTest, TargetContainerAndToggle) {
  const tokens::Colors& c = th->Colors;
  Clickable k;
  IconButtonStyle ib = IconButton(*th, k, "delete", "Удалить");
  ib.Size = SizeSmall;
  ib.Variant = IconButtonFilled;
  h.fn = [&](gui::Context& g) {
    g.Cs.Min = {0, 0};
    gui::Dimensions d = ib.Layout(g);
    EXPECT_EQ(d.Size, (Point{48, 48}));
  };
  gui::Frame f = h.frameAt(1s);
  EXPECT_EQ(f.Img.At(24, 24).A, 255);
  EXPECT_EQ(f.Img.At(24, 9), gc(c.SurfaceContainerHighest));  // the 32 dp circle from 8 to 40
  EXPECT_EQ(f.Img.At(24, 6).A, 0);
  ASSERT_EQ(f.Areas.size(), 1u);
  EXPECT_EQ(f.Areas[0].Label, "Удалить");
  EXPECT_EQ(f.Areas[0].Class, gui::Semantic::Button);
  EXPECT_FALSE(f.Areas[0].Selected.has_value());

  // Focused: the ring hugs the circle, not the 48 dp square.
  h.r.KeyDown(gui::Key::Tab, {});
  h.frameAt(2s);
  f = h.frameAt(2s + 70ms);
  EXPECT_EQ(f.Img.At(24, 4), gc(c.Primary));  // 3 dp ring from 2 dp outside the circle
  EXPECT_EQ(f.Img.At(1, 1).A, 0);

  // Selected counts only when toggleable.
  ib.Selected = true;
  EXPECT_EQ(ib.colors().first, c.SurfaceContainerHighest);
  ib.Toggleable = true;
  EXPECT_EQ(ib.colors(), (std::pair{c.Primary, c.OnPrimary}));
  auto ds = h.draw();
  auto tx = only<gui::op::Text>(ds);
  ASSERT_EQ(tx.size(), 1u);
  const PangoFontDescription* fd =
      pango_layout_get_font_description(tx[0].as<gui::op::Text>()->Layout->Pango());
  ASSERT_NE(fd, nullptr);
  EXPECT_STREQ(pango_font_description_get_family(fd), "Orvane Symbols Filled");
  f = h.frameAt(3s);
  EXPECT_EQ(f.Areas[0].Class, gui::Semantic::Switch);
  EXPECT_EQ(f.Areas[0].Selected, std::optional<bool>(true));

  IconButtonStyle o = IconButton(*th, k, "x", "");
  o.Variant = IconButtonOutlined;
  EXPECT_EQ(o.colors().second, c.OnSurfaceVariant);
  o.Toggleable = o.Selected = true;
  EXPECT_EQ(o.colors().second, c.Primary);
  o.Variant = static_cast<IconButtonVariant>(8);
  EXPECT_EQ(o.colors(), (std::pair{tokens::Color{}, c.OnSurfaceVariant}));
  o.Size = SizeLarge;
  EXPECT_EQ(o.metrics(), (std::pair{48.0f, 24.0f}));
  o.Size = static_cast<Size>(5);
  EXPECT_EQ(o.metrics(), (std::pair{40.0f, 20.0f}));
}

using CardTest = LightTest;

TEST_F(CardTest, PaddingVariantsAndClicks) {
  const tokens::Colors& c = th->Colors;
  struct row {
    float padding;
    int inset;
  } rows[] = {{0, 20}, {-5, 0}, {12, 12}};
  for (const row& r : rows) {
    CardStyle card = Card(*th);
    card.Padding = r.padding;
    gui::Dimensions d;
    h.fn = [&](gui::Context& g) {
      g.Cs.Min = {0, 0};
      d = card.Layout(g, [](gui::Context& x) {
        fill({50, 30}, tokens::Color{255, 0, 0, 255}, tokens::Round(0), x);
        return gui::Dimensions{{50, 30}, 0};
      });
    };
    auto fills = only<gui::op::Fill>(h.draw());
    ASSERT_EQ(fills.size(), 2u);
    EXPECT_EQ(rectOf(fills[1]).Min, (Point{r.inset, r.inset})) << r.padding;
    EXPECT_EQ(d.Size, (Point{50 + 2 * r.inset, 30 + 2 * r.inset}));
    EXPECT_EQ(fills[0].as<gui::op::Fill>()->C, gc(c.SurfaceContainerLow));
  }

  CardStyle outlined = Card(*th);
  outlined.Variant = CardOutlined;
  outlined.Beak = true;
  EXPECT_EQ(outlined.surface(), c.Surface);
  EXPECT_EQ(outlined.corners(), tokens::CornerBeakLarge);
  h.fn = [&](gui::Context& g) { outlined.Layout(g, box(100, 60)); };
  gui::Frame f = h.frame();
  EXPECT_EQ(f.Img.At(70, 0), gc(c.OutlineVariant));
  EXPECT_EQ(f.Img.At(70, 1), gc(c.Surface));
  EXPECT_TRUE(f.Areas.empty());  // a plain card takes no input

  Clickable k;
  CardStyle clickable = Card(*th);
  clickable.Clickable = &k;
  h.fn = [&](gui::Context& g) {
    g.Cs.Min = {0, 0};
    clickable.Layout(g, box(100, 60));
  };
  f = h.frameAt(1s);
  ASSERT_EQ(f.Areas.size(), 1u);
  EXPECT_EQ(f.Areas[0].Class, gui::Semantic::Button);
  h.r.PointerDown({70, 50});
  h.frameAt(2s);
  h.frameAt(2s + 70ms);
  EXPECT_FLOAT_EQ(k.press.cur, 0.995f);
  h.r.PointerUp({70, 50});
  gui::Context cc;
  cc.Src = {&h.r, true};
  EXPECT_TRUE(k.Clicked(cc));
}

using BadgeTest = LightTest;

TEST_F(BadgeTest, UpperCaseTonesAndSize) {
  const tokens::Colors& c = th->Colors;
  EXPECT_EQ(toneColors(*th, BadgeSuccess), (std::pair{c.SuccessContainer, c.OnSuccessContainer}));
  EXPECT_EQ(toneColors(*th, BadgeError), (std::pair{c.ErrorContainer, c.OnErrorContainer}));
  EXPECT_EQ(toneColors(*th, static_cast<BadgeTone>(7)),
            (std::pair{c.SurfaceContainerHighest, c.OnSurfaceVariant}));
  BadgeStyle b = Badge(*th);
  b.Text = "защищено";
  b.Tone = BadgeSuccess;
  gui::Dimensions d;
  h.fn = [&](gui::Context& g) { d = b.Layout(g); };
  auto ds = h.draw();
  auto tx = only<gui::op::Text>(ds);
  ASSERT_EQ(tx.size(), 1u);
  EXPECT_EQ(textOf(tx[0]), "ЗАЩИЩЕНО");
  EXPECT_EQ(tx[0].as<gui::op::Text>()->C, gc(c.OnSuccessContainer));
  EXPECT_EQ(tx[0].origin(), (gui::PointF{8, 2}));
  const Point label = tx[0].as<gui::op::Text>()->Layout->Size();
  EXPECT_EQ(d.Size, (Point{label.X + 16, label.Y + 4}));
  auto fills = only<gui::op::Fill>(ds);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].as<gui::op::Fill>()->Shape.TopLeft, 4);
  EXPECT_EQ(fills[0].as<gui::op::Fill>()->C, gc(c.SuccessContainer));
}

}  // namespace
}  // namespace stavel::design
