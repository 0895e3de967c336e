#include "design/button.h"

#include <algorithm>

namespace stavel::design {

namespace {

struct buttonMetrics {
  float height, padding, icon;
};

buttonMetrics metricsOf(Size s) {
  switch (s) {
    case SizeSmall:
      return {32, 12, 20};
    case SizeLarge:
      return {56, 24, 22};
    default:
      return {40, 20, 20};
  }
}

template <typename S>
gui::Widget widget(S s) {
  return [s = std::move(s)](Ctx& g) { return s.Layout(g); };
}

}  // namespace

// ---- button -----------------------------------------------------------------

std::pair<tokens::Color, tokens::Color> ButtonStyle::colors() const {
  const tokens::Colors& c = th->Colors;
  switch (Variant) {
    case ButtonTonal:
      return {c.SecondaryContainer, c.OnSecondaryContainer};
    case ButtonElevated:
      return {c.SurfaceContainerLow, c.Primary};
    case ButtonOutlined:
      return {tokens::Color{}, c.OnSurface};
    case ButtonText:
      return {tokens::Color{}, c.Primary};
    case ButtonDanger:
      return {c.Error, c.OnError};
    default:
      return {c.Primary, c.OnPrimary};
  }
}

ButtonStyle Button(const Theme& th, Clickable& state, std::string text) {
  ButtonStyle s;
  s.Text = std::move(text);
  s.th = &th;
  s.state = &state;
  return s;
}

gui::Dimensions ButtonStyle::Layout(Ctx& gtx0) const {
  const auto [container, content] = colors();
  const tokens::Corners corners = Beak ? tokens::CornerBeak : tokens::CornerFull;
  const buttonMetrics m = metricsOf(Size);
  tokens::TextStyle labelStyle = th->Typography.LabelLg;
  if (Size == SizeLarge) {
    labelStyle.Size = 16;
    labelStyle.LineHeight = 1.5f;
  }
  Ctx gtx = enabledGtx(gtx0, Disabled);

  auto body = [&](Ctx& g) {
    const int h = g.Dp(m.height);
    const int pad = g.Dp(m.padding);
    std::vector<gui::Widget> children;
    if (!Icon.empty()) children.push_back(widget(icon(*th, Icon, false, content, m.icon)));
    if (Content) {
      children.push_back(Content);
    } else {
      LabelStyle l = Label(*th, labelStyle, Text);
      l.Color = content;
      l.MaxLines = 1;
      children.push_back(widget(std::move(l)));
    }
    if (!TrailingIcon.empty()) {
      children.push_back(widget(icon(*th, TrailingIcon, false, content, m.icon)));
    }
    Ctx rc = g;
    rc.Cs = {{0, 0}, {std::max(g.Cs.Max.X - 2 * pad, 0), g.Cs.Max.Y}};
    auto [rowCall, rd] = record(rc, [&](Ctx& c) { return row(c, 8, children); });

    int w = std::max({rd.Size.X + 2 * pad, h, g.Cs.Min.X});
    if (FullWidth) w = g.Cs.Max.X;
    const gui::Point size{w, h};
    if (Variant == ButtonElevated) shadow(*th, size, 1, corners, g);
    fill(size, container, corners, g);
    if (Variant == ButtonOutlined) border(size, th->Colors.Outline, corners, 2, g);
    const gui::Point off{(w - rd.Size.X) / 2, (h - rd.Size.Y) / 2};
    at(g, off, rowCall);
    return gui::Dimensions{size, rd.Baseline + (h - off.Y - rd.Size.Y)};
  };

  return withAlpha(gtx, Disabled ? 0.4f : 1.0f, [&](Ctx& g) {
    if (!state) return body(g);
    interaction in{corners, content, 0.97f, gui::Semantic::Button, "", nullptr, th, {}};
    return state->layout(g, in, body);
  });
}

// ---- icon button ------------------------------------------------------------

std::pair<tokens::Color, tokens::Color> IconButtonStyle::colors() const {
  const tokens::Colors& c = th->Colors;
  const bool o = on();
  switch (Variant) {
    case IconButtonFilled:
      return o ? std::pair{c.Primary, c.OnPrimary}
               : std::pair{c.SurfaceContainerHighest, c.OnSurfaceVariant};
    case IconButtonTonal:
      return {c.SecondaryContainer, c.OnSecondaryContainer};
    case IconButtonOutlined:
      return {tokens::Color{}, o ? c.Primary : c.OnSurfaceVariant};
    case IconButtonDanger:
      return {c.Error, c.OnError};
    default:
      return {tokens::Color{}, c.OnSurfaceVariant};
  }
}

std::pair<float, float> IconButtonStyle::metrics() const {
  switch (Size) {
    case SizeSmall:
      return {32, 18};
    case SizeLarge:
      return {48, 24};
    default:
      return {40, 20};
  }
}

IconButtonStyle IconButton(const Theme& th, Clickable& state, std::string icon,
                           std::string description) {
  IconButtonStyle s;
  s.Icon = std::move(icon);
  s.Description = std::move(description);
  s.th = &th;
  s.state = &state;
  return s;
}

gui::Dimensions IconButtonStyle::Layout(Ctx& gtx0) const {
  const auto [container, content] = colors();
  const auto [box, symbol] = metrics();
  const bool o = on();
  Ctx gtx = enabledGtx(gtx0, Disabled);
  const int B = gtx.Dp(box);
  const int T = std::max(gtx.Dp(48), B);
  const int inset = (T - B) / 2;

  auto body = [&](Ctx& g) {
    auto [call, d] = record(g, [&](Ctx& c) {
      const gui::Point s{B, B};
      fill(s, container, tokens::CornerFull, c);
      if (Variant == IconButtonOutlined) border(s, th->Colors.Outline, tokens::CornerFull, 1, c);
      auto [ic, id] = record(c, widget(icon(*th, Icon, o, content, symbol)));
      centered(c, s, id.Size, ic);
      return gui::Dimensions{s, 0};
    });
    (void)d;
    at(g, {inset, inset}, call);
    return gui::Dimensions{{T, T}, 0};
  };

  return withAlpha(gtx, Disabled ? 0.4f : 1.0f, [&](Ctx& g) {
    if (!state) return body(g);
    interaction in{tokens::CornerFull,
                   content,
                   0.95f,
                   Toggleable ? gui::Semantic::Switch : gui::Semantic::Button,
                   Description,
                   Toggleable ? &o : nullptr,
                   th,
                   gui::Rect{{inset, inset}, {inset + B, inset + B}}};
    return state->layout(g, in, body);
  });
}

// ---- card -------------------------------------------------------------------

tokens::Corners CardStyle::corners() const {
  return Beak ? tokens::CornerBeakLarge : tokens::Round(20);
}

tokens::Color CardStyle::surface() const {
  return Variant == CardOutlined ? th->Colors.Surface : th->Colors.SurfaceContainerLow;
}

float CardStyle::padding() const {
  if (Padding == 0) return 20;
  return Padding < 0 ? 0 : Padding;
}

CardStyle Card(const Theme& th) {
  CardStyle s;
  s.th = &th;
  return s;
}

gui::Dimensions CardStyle::Layout(Ctx& gtx, const gui::Widget& content) const {
  const tokens::Corners c = corners();
  const tokens::Color bg = surface();
  auto body = [&](Ctx& g) {
    const int p = g.Dp(padding());
    Ctx in = g;
    in.Cs.Min = {std::max(0, g.Cs.Min.X - 2 * p), std::max(0, g.Cs.Min.Y - 2 * p)};
    in.Cs.Max = {std::max(0, g.Cs.Max.X - 2 * p), std::max(0, g.Cs.Max.Y - 2 * p)};
    auto [call, d] = record(in, content);
    const gui::Point size = g.Cs.Constrain({d.Size.X + 2 * p, d.Size.Y + 2 * p});
    if (Variant == CardElevated) shadow(*th, size, 1, c, g, true);
    fill(size, bg, c, g);
    if (Variant == CardOutlined) border(size, th->Colors.OutlineVariant, c, 1, g);
    at(g, {p, p}, call);
    return gui::Dimensions{size, d.Baseline + p};
  };
  if (!Clickable) return body(gtx);
  interaction in{c, th->Colors.OnSurface, 0.995f, gui::Semantic::Button, "", nullptr, th, {}};
  return Clickable->layout(gtx, in, body);
}

// ---- badge ------------------------------------------------------------------

std::pair<tokens::Color, tokens::Color> toneColors(const Theme& th, BadgeTone t) {
  const tokens::Colors& c = th.Colors;
  switch (t) {
    case BadgePrimary:
      return {c.PrimaryContainer, c.OnPrimaryContainer};
    case BadgeSuccess:
      return {c.SuccessContainer, c.OnSuccessContainer};
    case BadgeWarning:
      return {c.WarningContainer, c.OnWarningContainer};
    case BadgeError:
      return {c.ErrorContainer, c.OnErrorContainer};
    default:
      return {c.SurfaceContainerHighest, c.OnSurfaceVariant};
  }
}

BadgeStyle Badge(const Theme& th) {
  BadgeStyle s;
  s.th = &th;
  return s;
}

gui::Dimensions BadgeStyle::Layout(Ctx& gtx) const {
  const auto [container, ink] = toneColors(*th, Tone);
  LabelStyle l = Label(*th, th->Typography.LabelSm, upper(Text));
  l.Color = ink;
  l.MaxLines = 1;
  const int v = gtx.Dp(2), h = gtx.Dp(8);
  Ctx in = gtx;
  in.Cs.Min = {0, 0};
  in.Cs.Max = {std::max(0, gtx.Cs.Max.X - 2 * h), std::max(0, gtx.Cs.Max.Y - 2 * v)};
  auto [call, d] = record(in, widget(l));
  const gui::Point size{d.Size.X + 2 * h, d.Size.Y + 2 * v};
  fill(size, container, tokens::Round(4), gtx);
  at(gtx, {h, v}, call);
  return gui::Dimensions{size, d.Baseline + v};
}

}  // namespace stavel::design
