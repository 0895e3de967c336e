/*
 * Draws one frame of the sheet by placing small widgets at fixed dp positions. Each piece is
 * recorded first and then put at its offset, and all sizes pass through the context's Dp, so the
 * same layout serves any scale. Colours and text styles come from the theme, while the two buttons
 * keep their input state in the caller's State between frames. The positions are tied to the
 * coordinates in Probes and to literal ones in the tests, so moving a piece means moving its probe
 * too.
 */
#include "tests/gui-sheet/sheet.h"

namespace stavel::sheet {

using gui::Point;
using namespace design;

namespace {

Point px(const gui::Context& gtx, float x, float y) { return {gtx.Dp(x), gtx.Dp(y)}; }

// A label or icon style as a widget.
template <typename S>
gui::Widget W(S s) {
  // The style is moved into the closure, so the widget stays usable after the temporary it was
  // made from is gone.
  return [s = std::move(s)](gui::Context& g) { return s.Layout(g); };
}

// Draws w with its top-left corner at (x, y) dp.
void place(gui::Context& gtx, float x, float y, const gui::Widget& w) {
  // Works on a copy of the context, so the constraints of the caller's own stay as they were for
  // the next piece.
  gui::Context c = loose(gtx);
  auto [call, d] = record(c, w);
  at(gtx, px(gtx, x, y), call);
}

// Everything is captured by value and dp become pixels only when the widget runs, so a box can be
// built before its context is known.
gui::Widget box(float w, float h, tokens::Color c, tokens::Corners corners) {
  return [=](gui::Context& g) {
    const Point s{g.Dp(w), g.Dp(h)};
    fill(s, c, corners, g);
    return gui::Dimensions{s, 0};
  };
}

// The theme is captured by reference and must outlive the widget; the level is copied, so a loop
// variable may be passed.
gui::Widget card(Theme& th, int level) {
  return [&th, level](gui::Context& g) {
    const Point s{g.Dp(160), g.Dp(92)};
    // The shadow goes first, so that the surface and then the text are painted over it.
    shadow(th, s, level, tokens::CornerBeakLarge, g);
    fill(s, th.Colors.SurfaceCardRaised, tokens::CornerBeakLarge, g);
    auto [call, d] = record(g, [&](gui::Context& c) {
      return column(c, 4,
                    {W(Label(th, th.Typography.TitleSm, "Уровень " + std::to_string(level))),
                     W(Muted(th, th.Typography.BodySm, "тень и поверхность"))});
    });
    at(g, {g.Dp(16), g.Dp(16)}, call);
    (void)d;
    return gui::Dimensions{s, 0};
  };
}

}  // namespace

void Draw(Theme& th, State& st, gui::Context& gtx) {
  // The theme is given the frame's context before any colour or style is used below.
  th.Frame(gtx);
  Background(th, gtx);
  const tokens::Colors& c = th.Colors;

  // Cards with every elevation, two rows of three.
  for (int i = 0; i < 6; ++i) {
    // Card 4 falls in column 1, row 1, at (208, 144). Steps of 184 and 120 dp around a card of 160
    // by 92 leave gaps of 24 and 28 dp.
    place(gtx, 24 + (i % 3) * 184, 24 + (i / 3) * 120, card(th, i));
  }

  // State layers: rest, hover, pressed or focused, over a container.
  const float layers[] = {0, 0.08f, 0.10f};
  for (int i = 0; i < 3; ++i) {
    place(gtx, 24 + i * 112, 272, [&, i](gui::Context& g) {
      const Point s{g.Dp(96), g.Dp(48)};
      fill(s, c.SurfaceContainerHigh, tokens::CornerBeak, g);
      // The same container is painted under each of the three, so only the alpha of the OnSurface
      // layer differs between them.
      fill(s, tokens::WithAlpha(c.OnSurface, layers[i]), tokens::CornerBeak, g);
      return gui::Dimensions{s, 0};
    });
  }
  // A real button holding the keyboard focus, and one beside it.
  place(gtx, 392, 272, [&](gui::Context& g) {
    return column(g, 24,
                  {[&](gui::Context& r) {
                     // The shape given here matches the one the box is filled with below; change
                     // both together. The button spans 392 to 488 dp across and 272 to 368 down,
                     // which puts the focusRing probe 4 dp left of its edge at half height.
                     interaction in{tokens::Round(0), c.OnPrimary, 0.96f, gui::Semantic::Button,
                                    "С фокусом",      nullptr,     &th,   {}};
                     // The clickable lives in State and not in this closure, because focus has to
                     // last from one frame to the next.
                     return st.focused.layout(r, in, box(96, 96, c.Primary, tokens::Round(0)));
                   },
                   [&](gui::Context& r) {
                     interaction in{tokens::CornerFull,
                                    c.OnSecondaryContainer,
                                    0.96f,
                                    gui::Semantic::Button,
                                    "Обычная",
                                    nullptr,
                                    &th,
                                    {}};
                     return st.plain.layout(r, in,
                                            box(120, 48, c.SecondaryContainer, tokens::CornerFull));
                   }});
  });
  // A ring and a border without any input behind them.
  place(gtx, 24, 360, [&](gui::Context& g) {
    const Point s{g.Dp(96), g.Dp(48)};
    fill(s, c.TertiaryContainer, tokens::Round(12), g);
    outset(s, c.Tertiary, tokens::Round(12), 2, 3, g);
    return gui::Dimensions{s, 0};
  });
  place(gtx, 144, 360, [&](gui::Context& g) {
    const Point s{g.Dp(96), g.Dp(48)};
    border(s, c.Outline, tokens::Round(12), 1, g);
    // s is in pixels already, so the line's position and length need no further conversion.
    hline(g, s.Y / 2, s.X, c.OutlineVariant, 1);
    return gui::Dimensions{s, 0};
  });

  // An opacity group: a card with text drawn at 40 % as a whole.
  place(gtx, 24, 440, [&](gui::Context& g) {
    // The alpha applies to the finished group. The inner block therefore hides the container
    // beneath it before both are blended with the background.
    return withAlpha(g, 0.4f, [&](gui::Context& w) {
      const Point s{g.Dp(216), g.Dp(120)};
      fill(s, c.PrimaryContainer, tokens::CornerBeakLarge, w);
      fill({s.X / 2, s.Y / 2}, c.Primary, tokens::Round(12), w);
      auto [call, d] = record(w, W(Label(th, th.Typography.TitleMd, "Прозрачность 40 %")));
      // The text is recorded first because its height is needed to leave 16 dp between its bottom
      // and the card's.
      at(w, {w.Dp(16), s.Y - d.Size.Y - w.Dp(16)}, call);
      return gui::Dimensions{s, 0};
    });
  });

  // Role swatches: a Primary block and a pill.
  place(gtx, 24, 600, box(48, 72, c.Primary, tokens::Round(0)));
  // Covers 80 to 144 dp across and 600 to 636 down. The tests read its centre at (112, 618) and
  // the spot at (81, 601) that its round end leaves bare.
  place(gtx, 80, 600, box(64, 36, c.TertiaryContainer, tokens::CornerFull));
  place(gtx, 152, 600, box(64, 36, c.ErrorContainer, tokens::CornerBeak));
  place(gtx, 224, 600, box(64, 36, c.SuccessContainer, tokens::CornerBeak));
  place(gtx, 296, 600, box(64, 36, c.WarningContainer, tokens::CornerBeak));

  // Icons, outlined and filled.
  const char* names[] = {"circle",   "check_circle", "wifi", "shield",
                         "settings", "home",         "bolt", "public"};
  // The pairs repeat every 96 dp, with the filled icon 48 dp right of the outlined one. The first
  // pair is centred on (44, 732) and (92, 732), where the circle probes look, so "circle" has to
  // stay first.
  for (int i = 0; i < 8; ++i) {
    place(gtx, 32 + i * 96, 720, W(icon(th, names[i], false, c.OnSurface, 24)));
    place(gtx, 80 + i * 96, 720, W(icon(th, names[i], true, c.Primary, 24)));
  }

  // Every text style, in Russian.
  struct line {
    const char* name;
    const tokens::TextStyle* style;
  };
  const tokens::Typography& t = th.Typography;
  // The largest style must stay first, since glyphBox looks for its opening letter at the top of
  // this column. The entries point into the theme's typography and do not copy the styles.
  const line lines[] = {
      {"Жизнь", &t.DisplayLg},
      {"Дисплей средний", &t.DisplayMd},
      {"Дисплей малый", &t.DisplaySm},
      {"Заголовок крупный", &t.HeadlineLg},
      {"Заголовок средний", &t.HeadlineMd},
      {"Заголовок малый", &t.HeadlineSm},
      {"Название крупное", &t.TitleLg},
      {"Название среднее", &t.TitleMd},
      {"Название малое", &t.TitleSm},
      {"Основной текст крупный", &t.BodyLg},
      {"Основной текст средний", &t.BodyMd},
      {"Основной текст малый", &t.BodySm},
      {"Подпись крупная", &t.LabelLg},
      {"Подпись средняя", &t.LabelMd},
      {"подпись малая", &t.LabelSm},
      {"Моноширинный 10.0.0.1", &t.Mono},
      {"надстрочник", &t.Overline},
      {"пояснение", &t.Caption},
  };
  place(gtx, 600, 16, [&](gui::Context& g) {
    std::vector<gui::Widget> ws;
    for (const line& l : lines) ws.push_back(W(Label(th, *l.style, l.name)));
    gui::Context lc = loose(g);
    // Starting at 600 dp, a width of at most 500 ends at 1100, inside the sheet's 1120.
    lc.Cs.Max.X = g.Dp(500);
    return column(lc, 0, ws);
  });
}

}  // namespace stavel::sheet
