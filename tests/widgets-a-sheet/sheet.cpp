/*
 * Lays out one fixed page of controls and renders it off screen with some of them hovered, focused
 * or switched on. Render sets the starting values, then runs Draw for three frames over the same
 * State and router, feeding in pointer and focus after the first. Draw gives each control its
 * state by position in the State arrays, and Render addresses the same slots by number, so the
 * drawing order and those numbers must change together. Positions are in dp and must also agree
 * with Probes, which the tests read.
 */
#include "tests/widgets-a-sheet/sheet.h"

#include "design/flow.h"

namespace stavel::widgetsheet {

using gui::Point;
using namespace design;
using namespace std::chrono_literals;

namespace {

// Converts a position in dp to pixels, so the layout numbers in Draw hold at any scale.
Point px(const gui::Context& gtx, float x, float y) { return {gtx.Dp(x), gtx.Dp(y)}; }

// Turns a style into a widget that owns its own copy. Changes made to the style after this call
// don't reach the widget, so every field has to be set first.
template <typename S>
gui::Widget W(S s) {
  return [s = std::move(s)](gui::Context& g) { return s.Layout(g); };
}

// Draws w with its top-left corner at (x, y) dp, at most maxW dp wide.
void place(gui::Context& gtx, float x, float y, const gui::Widget& w, float maxW = 0) {
  // The limit goes into a copy of the context, so one control's maximum width doesn't carry over
  // to the next.
  gui::Context c = loose(gtx);
  if (maxW > 0) c.Cs.Max.X = gtx.Dp(maxW);
  // The widget is recorded first and replayed at its offset; its size isn't needed here.
  auto [call, d] = record(c, w);
  at(gtx, px(gtx, x, y), call);
}

void title(Theme& th, gui::Context& gtx, float x, float y, const char* text) {
  place(gtx, x, y, W(Muted(th, th.Typography.Overline, text)));
}

// Draw uses one index for the name and for the cast to ButtonVariant, so this order has to follow
// the enum.
const char* variantNames[] = {"Основная",  "Тональная", "Приподнятая",
                              "Контурная", "Текстовая", "Опасная"};

}  // namespace

void Draw(Theme& th, State& st, gui::Context& gtx) {
  th.Frame(gtx);
  Background(th, gtx);
  const tokens::Colors& c = th.Colors;
  // Next free slot in buttons, icons, progress and toggles. A control inserted in the middle
  // shifts the slots of all later ones of its kind, and with them the numbers used in Render.
  size_t bi = 0, ii = 0, pi = 0, ti = 0;

  // Buttons: every variant, medium with a leading symbol, then small with
  // the beak and a trailing symbol.
  for (int i = 0; i < 6; ++i) {
    // Each pass takes two slots, 2i for the medium button and 2i + 1 for the small one, so the
    // loop uses up 0 to 11. Columns are 190 dp apart: the last starts at 16 + 5 * 190 = 966.
    ButtonStyle b = Button(th, st.buttons[bi++], variantNames[i]);
    b.Variant = static_cast<ButtonVariant>(i);
    b.Icon = "add";
    place(gtx, 16 + i * 190, 16, W(b));
    ButtonStyle s = Button(th, st.buttons[bi++], variantNames[i]);
    s.Variant = static_cast<ButtonVariant>(i);
    s.Size = SizeSmall;
    s.Beak = true;
    s.TrailingIcon = "arrow_forward";
    place(gtx, 16 + i * 190, 76, W(s));
  }
  // Large, hovered, focused, disabled and full-width buttons.
  {
    ButtonStyle large = Button(th, st.buttons[bi++], "Подключить");
    large.Size = SizeLarge;
    large.Icon = "bolt";
    place(gtx, 16, 136, W(large));
    // Render moves the pointer over this button by the hoveredButton probe, so moving it here
    // means moving the probe too.
    ButtonStyle hovered = Button(th, st.buttons[bi++], "Наведение");
    place(gtx, 206, 144, W(hovered));
    // Takes slot 14, after the twelve of the loop, the large and the hovered button. Render
    // focuses buttons[14] by that number.
    ButtonStyle focused = Button(th, st.buttons[bi++], "Фокус");
    focused.Variant = ButtonTonal;
    place(gtx, 396, 144, W(focused));
    ButtonStyle off = Button(th, st.buttons[bi++], "Недоступна");
    off.Disabled = true;
    place(gtx, 586, 144, W(off));
    ButtonStyle offOutlined = Button(th, st.buttons[bi++], "Недоступна");
    offOutlined.Variant = ButtonOutlined;
    offOutlined.Disabled = true;
    place(gtx, 776, 144, W(offOutlined));
    ButtonStyle full = Button(th, st.buttons[bi++], "Вся ширина");
    full.FullWidth = true;
    full.Variant = ButtonElevated;
    place(gtx, 966, 144, W(full), 250);
  }

  // Icon buttons: every variant in the three sizes, toggles, disabled.
  title(th, gtx, 16, 204, "кнопки-значки");
  const char* iconNames[] = {"settings", "favorite", "share", "tune", "delete"};
  // Counts columns across both loops, so the toggles continue the same row: after 5 * 3 = 15
  // buttons the first toggle stands at 16 + 15 * 52 = 796.
  int k = 0;
  for (int v = 0; v < 5; ++v) {
    for (Size s : {SizeSmall, SizeMedium, SizeLarge}) {
      IconButtonStyle ib = IconButton(th, st.icons[ii++], iconNames[v], iconNames[v]);
      ib.Variant = static_cast<IconButtonVariant>(v);
      ib.Size = s;
      place(gtx, 16 + k++ * 52, 220, W(ib));
    }
  }
  struct toggle {
    IconButtonVariant v;
    bool on, disabled;
  } toggles[] = {{IconButtonFilled, true, false},   {IconButtonFilled, false, false},
                 {IconButtonOutlined, true, false}, {IconButtonOutlined, false, false},
                 {IconButtonStandard, true, false}, {IconButtonTonal, false, true},
                 {IconButtonFilled, true, true}};
  for (const toggle& t : toggles) {
    IconButtonStyle ib = IconButton(th, st.icons[ii++], "star", "Избранное");
    ib.Variant = t.v;
    ib.Toggleable = true;
    ib.Selected = t.on;
    ib.Disabled = t.disabled;
    place(gtx, 16 + k++ * 52, 220, W(ib));
  }

  // Cards.
  title(th, gtx, 16, 278, "карточки");
  const char* cardNames[] = {"Заполненная", "Контурная", "Приподнятая", "С клювом", "Нажимаемая"};
  for (int i = 0; i < 5; ++i) {
    CardStyle card = Card(th);
    // The first three cards show the three variants; the last two go back to variant 0 to show the
    // beak and the click state.
    card.Variant = static_cast<CardVariant>(i < 3 ? i : 0);
    card.Beak = i == 3;
    if (i == 4) {
      card.Clickable = &st.cards[0];
      card.Padding = 12;
    }
    place(gtx, 16 + i * 240, 296, [&, card, i](gui::Context& g) {
      return card.Layout(g, [&](gui::Context& x) {
        return column(x, 4,
                      {W(Label(th, th.Typography.TitleSm, cardNames[i])),
                       W(Muted(th, th.Typography.BodySm, "Поверхность и край"))});
      });
    });
  }

  // Badges.
  const char* badgeNames[] = {"выкл", "подключение", "защищено", "внимание", "ошибка", "прочее"};
  for (int i = 0; i < 6; ++i) {
    BadgeStyle b = Badge(th);
    b.Text = badgeNames[i];
    // The first five badges take tones 0 to 4; the sixth asks for 7 to show the look outside that
    // run.
    b.Tone = static_cast<BadgeTone>(i < 5 ? i : 7);
    place(gtx, 16 + i * 120, 404, W(b));
  }

  // Progress: rings indeterminate, 75, 0, 30, 100, small, coloured; bars.
  title(th, gtx, 16, 430, "прогресс");
  // A value of -1 stands for the indeterminate ring. The 75 ring is the second, so it starts at 16
  // + 80 = 96 dp and has its centre at (116, 466), which the ring probes rely on.
  struct ring {
    float value, size, thickness;
    bool tertiary;
  } rings[] = {{-1, 40, 4, false},  {75, 40, 4, false},    {0, 40, 4, false}, {30, 40, 4, false},
               {100, 40, 4, false}, {60, 20, 2.5f, false}, {50, 40, 6, true}};
  for (int i = 0; i < 7; ++i) {
    ProgressStyle p = Progress(th, &st.progress[pi++]);
    p.Circular = true;
    p.Value = rings[i].value;
    p.Size = rings[i].size;
    p.Thickness = rings[i].thickness;
    if (rings[i].tertiary) p.Color = c.Tertiary;
    place(gtx, 16 + i * 80, 446, W(p));
  }
  {
    ProgressStyle bar = Progress(th);
    place(gtx, 600, 446, W(bar), 300);
    // The seven rings took slots 0 to 6, so this bar gets 7, the last one in State. The other bars
    // are made without a state.
    ProgressStyle det = Progress(th, &st.progress[pi++]);
    det.Value = 42.5f;
    det.Label = "Файлы проверяются по подписи";
    place(gtx, 600, 462, W(det), 300);
    ProgressStyle lab = Progress(th);
    lab.Label = "Ждём, пока вы войдёте";
    lab.Color = c.Tertiary;
    lab.Thickness = 6;
    place(gtx, 930, 446, W(lab), 290);
    ProgressStyle full = Progress(th);
    full.Value = 100;
    place(gtx, 930, 500, W(full), 290);
  }

  // Segmented buttons: regular with symbols, small, symbols only, full width.
  title(th, gtx, 16, 544, "сегменты");
  // The first string of each option is the key that Render puts into the Value of a segmented
  // button to select it. Three of the four buttons share this list.
  const std::vector<SegmentedOption> routes = {{"proxy", "Через Orvane", "shield"},
                                               {"direct", "Напрямую", "alt_route"},
                                               {"block", "Блокировать", "block"}};
  {
    SegmentedButtonStyle a = SegmentedButton(th, st.segmented[0]);
    a.Options = routes;
    place(gtx, 16, 560, W(a));
    SegmentedButtonStyle b = SegmentedButton(th, st.segmented[1]);
    b.Options = {{"domain", "Домены", ""}, {"ip", "IP", ""}, {"process", "Программы", ""}};
    b.Small = true;
    place(gtx, 500, 560, W(b));
    SegmentedButtonStyle d = SegmentedButton(th, st.segmented[2]);
    d.Options = routes;
    d.Small = true;
    d.IconOnly = true;
    place(gtx, 820, 560, W(d));
    SegmentedButtonStyle e = SegmentedButton(th, st.segmented[3]);
    e.Options = routes;
    e.FullWidth = true;
    e.Small = true;
    place(gtx, 16, 616, W(e), 600);
  }

  // Checkboxes: checked, unchecked, indeterminate, with a description,
  // disabled checked and disabled unchecked.
  title(th, gtx, 16, 666, "флажки и переключатели");
  struct box {
    const char* label;
    const char* desc;
    bool value, indeterminate, disabled;
  } boxes[] = {
      {"Отмечен", "", true, false, false},   {"Не отмечен", "", false, false, false},
      {"Частично", "", false, true, false},  {"С пояснением", "Вторая строка", true, false, false},
      {"Недоступен", "", true, false, true}, {"Недоступен", "", false, false, true}};
  for (int i = 0; i < 6; ++i) {
    // Slots 0 to 5. Whether a box is ticked comes from this Bool, which Render sets for 0, 3 and
    // 4.
    Bool& b = st.toggles[ti++];
    CheckboxStyle cb = Checkbox(th, b);
    cb.Label = boxes[i].label;
    cb.Description = boxes[i].desc;
    cb.Indeterminate = boxes[i].indeterminate;
    cb.Disabled = boxes[i].disabled;
    place(gtx, 16 + i * 200, 680, W(cb), 190);
  }
  // Switches: bare off and on, disabled bare off and on, labelled.
  for (int i = 0; i < 4; ++i) {
    // Slots 6 to 9. Render turns on 7 and 9, which gives off, on, disabled off and disabled on
    // from left to right.
    Bool& b = st.toggles[ti++];
    SwitchStyle sw = Switch(th, b);
    sw.AccessibleName = "Переключатель";
    sw.Disabled = i >= 2;
    place(gtx, 16 + i * 72, 748, W(sw));
  }
  {
    SwitchStyle sw = Switch(th, st.toggles[ti++]);
    sw.Label = "Подключаться при запуске";
    sw.Description = "Подключение включится само после перезагрузки";
    place(gtx, 320, 740, W(sw), 420);
    // Slot 11 is the last toggle in State; another checkbox or switch needs a larger array.
    SwitchStyle off = Switch(th, st.toggles[ti++]);
    off.Label = "Запускать при входе";
    off.Disabled = true;
    place(gtx, 780, 740, W(off), 420);
  }

  // Theme switchers, regular and compact.
  title(th, gtx, 16, 806, "тема");
  place(gtx, 16, 824, W(ThemeSwitcher(th, st.switcher)), 560);
  ThemeSwitcherStyle compact = ThemeSwitcher(th, st.compact);
  compact.Compact = true;
  place(gtx, 640, 824, W(compact), 300);
}

// Returns only the last of three frames; the earlier ones register the controls with the router
// and start the animations.
gui::Frame Render(Theme& th, State& st, float scale) {
  // Values set before the first frame show without animation; the rest
  // move and are given time to settle.
  st.toggles[0].Value = true;
  st.toggles[3].Value = true;
  st.toggles[4].Value = true;
  st.toggles[7].Value = true;
  st.toggles[9].Value = true;
  st.toggles[10].Value = true;
  // Each value must be the key of an option that Draw gives to the same button.
  st.segmented[0].Value = "proxy";
  st.segmented[1].Value = "ip";
  st.segmented[2].Value = "block";
  st.segmented[3].Value = "direct";

  const Point size{static_cast<int>(WidthDp * scale), static_cast<int>(HeightDp * scale)};
  gui::Router r;
  auto frame = [&](gui::Context& c) { Draw(th, st, c); };
  // A fixed clock keeps the looping indicators at the same phase.
  const gui::TimePoint t0{std::chrono::seconds(1'700'000'000) + 250ms};
  gui::RenderOffscreen(size, {scale, scale}, t0, frame, &r);
  const Probes p;
  // The router works in pixels, hence the scale. The pointer lands 20 dp to the right of the
  // probe: at scale 2 that is (472, 328) for (236, 164).
  r.PointerMove({(p.hoveredButton.X + 20) * scale, p.hoveredButton.Y * scale});
  // The cast passes the gui::Clickable part of the button, the type under which the focus is
  // looked up.
  r.Focus(static_cast<gui::Clickable*>(&st.buttons[14]));
  gui::RenderOffscreen(size, {scale, scale}, t0 + 2s, frame, &r);
  // Another two seconds on the sheet's clock, not in real time, let hover and focus finish before
  // the frame that is returned.
  return gui::RenderOffscreen(size, {scale, scale}, t0 + 4s, frame, &r);
}

}  // namespace stavel::widgetsheet
