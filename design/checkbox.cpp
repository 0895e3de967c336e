#include "design/checkbox.h"

#include <algorithm>

namespace stavel::design {

using namespace std::chrono_literals;

gui::Dimensions selectionRow(bool hasDescription, const gui::Widget& control,
                             const gui::Widget& text, bool controlTrailing, float gap, Ctx& gtx) {
  const int minH = gtx.Dp(48);
  const int g = gtx.Dp(gap);
  auto spacer = [g](Ctx&) { return gui::Dimensions{{g, 0}, 0}; };
  Ctx rc = gtx;
  std::vector<gui::FlexChild> children;
  if (controlTrailing) {
    rc.Cs.Min.Y = 0;
    children = {gui::Flexed(1, text), gui::Rigid(spacer), gui::Rigid(control)};
  } else {
    rc.Cs.Min = {0, 0};
    children = {gui::Rigid(control), gui::Rigid(spacer), gui::Flexed(1, text)};
  }
  const gui::Flex flex{gui::Axis::Horizontal,
                       hasDescription ? gui::Align::Start : gui::Align::Middle};
  auto [call, d] = record(rc, [&](Ctx& c) { return flex.Layout(c, children); });
  const int h = std::max(d.Size.Y, minH);
  const int y = (h - d.Size.Y) / 2;
  at(gtx, {0, y}, call);
  return gui::Dimensions{{d.Size.X, h}, d.Baseline + (h - y - d.Size.Y)};
}

gui::Widget textBlock(const Theme& th, const tokens::TextStyle& s, std::string label,
                      std::string description) {
  return [&th, s, label = std::move(label), description = std::move(description)](Ctx& g) {
    LabelStyle l = Label(th, s, label);
    std::vector<gui::Widget> ws{[l](Ctx& c) { return l.Layout(c); }};
    if (!description.empty()) {
      LabelStyle m = Muted(th, th.Typography.BodySm, description);
      ws.push_back([m](Ctx& c) { return m.Layout(c); });
    }
    return column(g, 2, ws);
  };
}

// ---- checkbox ---------------------------------------------------------------

CheckboxStyle Checkbox(const Theme& th, Bool& state) {
  CheckboxStyle s;
  s.th = &th;
  s.state = &state;
  return s;
}

gui::Dimensions CheckboxStyle::Layout(Ctx& gtx0) const {
  Ctx gtx = enabledGtx(gtx0, Disabled);
  const tokens::Colors& cs = th->Colors;
  const bool hasDesc = !Description.empty();
  auto box = [&](Ctx& g) {
    const bool on = state->Value || Indeterminate;
    const float t = state->t.on(on, 150ms, tokens::EaseStandard, g);
    const bool focused = g.Src.Enabled && state->Click.Focused(g);
    const int b = g.Dp(20);
    const int off = hasDesc ? g.Dp(2) : 0;
    const gui::Point s{b, b};
    const tokens::Corners r = tokens::Round(4);
    g.O->PushOffset({0, off});
    fill(s, tokens::WithAlpha(cs.Primary, t), r, g);
    if (!on) {
      border(s, cs.OnSurfaceVariant, r, 2, g);
    } else {
      IconStyle ic = icon(*th, Indeterminate ? "remove" : "check", false, cs.OnPrimary, 16);
      auto [call, d] = record(g, [&](Ctx& c) { return ic.Layout(c); });
      centered(g, s, d.Size, call);
    }
    if (focused) outset(s, cs.Primary, r, 2, 3, g);
    g.O->Pop();
    return gui::Dimensions{{b, b + off}, 0};
  };
  const gui::Widget text = textBlock(*th, th->Typography.BodyMd, Label, Description);
  return withAlpha(gtx, Disabled ? 0.5f : 1.0f, [&](Ctx& g) {
    return layoutBool(g, *state, gui::Semantic::CheckBox, "",
                      [&](Ctx& c) { return selectionRow(hasDesc, box, text, false, 12, c); });
  });
}

}  // namespace stavel::design
