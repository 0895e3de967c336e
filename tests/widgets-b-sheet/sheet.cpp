/*
 * Draws a page of text fields, navigation, list items, top bars, dialogs and snackbars at fixed dp
 * positions and renders it off screen. Render fills in texts and selections, draws a first frame,
 * then opens the overlays, sets focus and pointer and draws three more, of which it returns the
 * last. Draw itself keeps nothing between frames: what lasts is in State, whose slots both
 * functions address by number. Each overlay is confined to a clipped panel, so that several can
 * stand side by side on one page.
 */
#include "tests/widgets-b-sheet/sheet.h"

namespace stavel::widgetsbsheet {

using gui::Point;
using namespace design;
using namespace std::chrono_literals;

namespace {

// Dp to pixels for a position on the sheet.
Point px(const gui::Context& gtx, float x, float y) { return {gtx.Dp(x), gtx.Dp(y)}; }

// Wraps a copy of the style as a widget, so its fields must be complete before this call; later
// changes to the original have no effect.
template <typename S>
gui::Widget W(S s) {
  return [s = std::move(s)](gui::Context& g) { return s.Layout(g); };
}

// Draws w with its top-left corner at (x, y) dp, w dp wide at most (and at
// least, when exact) and h dp high at most.
void place(gui::Context& gtx, float x, float y, const gui::Widget& w, float maxW = 0,
           float maxH = 0, bool exact = false) {
  gui::Context c = loose(gtx);
  if (maxW > 0) c.Cs.Max.X = gtx.Dp(maxW);
  if (maxH > 0) c.Cs.Max.Y = gtx.Dp(maxH);
  // Equal minimum and maximum leave the widget no choice of size.
  if (exact) c.Cs.Min = c.Cs.Max;
  auto [call, d] = record(c, w);
  at(gtx, px(gtx, x, y), call);
}

void heading(Theme& th, gui::Context& gtx, float x, float y, const char* text) {
  place(gtx, x, y, W(Muted(th, th.Typography.Overline, text)));
}

// A panel of w × h dp at (x, y), clipped, with a surface (and a page of list
// items, with page) under whatever overlay draws over it.
void panel(Theme& th, gui::Context& gtx, float x, float y, float w, float h, bool page,
           const std::function<void(gui::Context&)>& overlay) {
  gui::Context c = gtx;
  // Minimum and maximum are both the panel's size, so an overlay that fills its space takes the
  // panel for the whole window.
  c.Cs = {{gtx.Dp(w), gtx.Dp(h)}, {gtx.Dp(w), gtx.Dp(h)}};
  auto [call, d] = record(c, [&](gui::Context& g) {
    const Point size = g.Cs.Max;
    // Has to be matched by the Pop below, or the clip would stay in force for what is drawn
    // afterwards.
    g.O->PushClip(gui::RRect{gui::Rect{{0, 0}, size}});
    fill(size, th.Colors.Surface, tokens::Round(0), g);
    // Four rows of 72 dp fill 288 of the 320 dp of the dialog panels; without page the loop
    // doesn't run.
    for (int i = 0; i < (page ? 4 : 0); ++i) {
      ListItemStyle li = ListItem(th, "Строка страницы " + std::to_string(i + 1));
      li.Supporting = "под диалогом";
      li.LeadingIcon = "dns";
      gui::Context lc = loose(g);
      auto [row, rd] = record(lc, W(li));
      at(g, {0, g.Dp(72) * i}, row);
    }
    // Comes after the surface and rows so that it lies on top of them.
    overlay(g);
    g.O->Pop();
    return gui::Dimensions{size, 0};
  });
  (void)d;
  at(gtx, px(gtx, x, y), call);
}

}  // namespace

void Draw(Theme& th, State& st, gui::Context& gtx) {
  th.Frame(gtx);
  Background(th, gtx);
  const tokens::Colors& c = th.Colors;

  // Text fields, column A.
  {
    // Draws field i at height y in a column 360 dp wide. The number ties the look set here to the
    // text that Render puts into the same slot of st.fields.
    auto field = [&](int i, float y, const std::function<void(TextFieldStyle&)>& set) {
      TextFieldStyle f = TextField(th, st.fields[i]);
      set(f);
      place(gtx, 24, y, W(f), 360);
    };
    field(0, 24, [](TextFieldStyle& f) { f.Label = "Имя"; });
    field(1, 104, [](TextFieldStyle& f) {
      f.Label = "Домен";
      f.TrailingIcon = "close";
      f.TrailingAction = true;
      f.TrailingLabel = "Очистить";
    });
    field(2, 184, [](TextFieldStyle& f) {
      f.Label = "Адрес";
      f.TrailingIcon = "error";
      f.Error = "Неверный адрес сети";
      f.Helper = "Например, 10.0.0.0/8";
    });
    field(3, 284, [](TextFieldStyle& f) {
      f.Label = "Поиск";
      f.Variant = TextFieldFilled;
      f.LeadingIcon = "search";
    });
    field(4, 364, [](TextFieldStyle& f) {
      f.Label = "Программа";
      f.Variant = TextFieldFilled;
      f.Helper = "Имя файла, например app.exe";
    });
    field(5, 464, [](TextFieldStyle& f) {
      f.Label = "Недоступно";
      f.Disabled = true;
    });
    field(6, 544, [](TextFieldStyle& f) {
      f.Label = "Домены";
      f.Multiline = true;
      f.Helper = "По одному в строке";
    });
  }

  // Navigation, column B: the bar, then a narrow and an expanded rail.
  const std::vector<NavItem> items{{"home", "Главная", "home"},
                                   {"rules", "Правила", "alt_route"},
                                   {"settings", "Настройки", "settings"}};
  // The first string of each item is its key; Render selects one by writing that key to the Value
  // of the bar or rail.
  place(gtx, 408, 24, W(NavigationBar(th, st.bar, items)), 344);
  {
    NavigationRailStyle narrow = NavigationRail(th, st.rail, items);
    IconStyle mark = icon(th, "shield", true, c.Primary, 32);
    narrow.Header = W(mark);
    // A maximum width of 0 sets no limit, so the rail chooses its own width, while its height
    // stops at 440 dp.
    place(gtx, 408, 128, W(narrow), 0, 440);
    NavigationRailStyle wide = NavigationRail(th, st.railExpanded, items);
    wide.Expanded = true;
    wide.Header = W(Label(th, th.Typography.TitleMd, "Orvane Stavel"));
    wide.Footer = W(Muted(th, th.Typography.BodySm, "user@example.com"));
    place(gtx, 504, 128, W(wide), 0, 440);
  }

  // List items and top bars, column C.
  {
    // Top of the next list item in dp, moved on by each call of item.
    float y = 24;
    auto item = [&](const std::function<void(ListItemStyle&)>& set) {
      ListItemStyle li = ListItem(th, "");
      set(li);
      // Does the work of place by hand because the height of the recorded row is needed
      // afterwards.
      gui::Context lc = loose(gtx);
      lc.Cs.Max.X = gtx.Dp(528);
      auto [call, d] = record(lc, W(li));
      at(gtx, px(gtx, 768, y), call);
      // Sizes come back in pixels while y is in dp. At 2 pixels per dp, a row 144 pixels high
      // moves y by 72; without the division the gaps would grow with the scale.
      y += d.Size.Y / gtx.M.PxPerDp;
    };
    item([&](ListItemStyle& li) {
      li.Headline = "Авто-подключение";
      li.Trailing = W(Muted(th, th.Typography.LabelMd, "Вкл"));
      li.Divider = true;
    });
    item([&](ListItemStyle& li) {
      li.Headline = "Нидерланды";
      li.Supporting = "32 мс · свободно";
      li.LeadingIcon = "public";
      li.TrailingIcon = "chevron_right";
    });
    item([&](ListItemStyle& li) {
      li.Headline = "Германия";
      li.Overline = "выбранный сервер";
      li.Supporting = "48 мс";
      li.LeadingIcon = "dns";
      li.Selected = true;
      li.Clickable = &st.items[0];
    });
    item([&](ListItemStyle& li) {
      li.Headline = "Выйти из аккаунта";
      li.LeadingIcon = "logout";
      // The row that Render puts the pointer on, at (1100, 290). Changing the height of a row
      // above can move it away from there.
      li.Clickable = &st.items[1];
    });

    auto bar = [&](int i, float by, bool scrolled, bool large) {
      TopAppBarStyle b = TopAppBar(th, st.bars[i], large ? "Настройки" : "Главная");
      b.Subtitle = "Подключено · 2 ч 14 мин";
      b.Scrolled = scrolled;
      b.Large = large;
      // Each bar owns two icon buttons, 2i for navigation and 2i + 1 for the action, so the third
      // bar uses 4 and 5.
      b.Navigation = W(IconButton(th, st.icons[2 * i], "arrow_back", "Назад"));
      b.Actions = {W(IconButton(th, st.icons[2 * i + 1], "more_vert", "Ещё"))};
      place(gtx, 768, by, W(b), 528);
    };
    bar(0, 360, false, false);
    bar(1, 440, true, false);
    bar(2, 524, false, true);
  }

  // Overlays, bottom row: a centred dialog, a sheet and three snackbars.
  heading(th, gtx, 24, 690, "диалог, лист и уведомления");
  // The dialog's state is opened by Render only after the first frame, so that frame is drawn with
  // it still closed.
  panel(th, gtx, 24, 708, 520, 320, true, [&](gui::Context& g) {
    DialogStyle d = Dialog(th, st.dialog, "Выйти из аккаунта?");
    d.Icon = "logout";
    ButtonStyle cancel = Button(th, st.buttons[0], "Отмена");
    cancel.Variant = ButtonText;
    ButtonStyle ok = Button(th, st.buttons[1], "Выйти");
    ok.Variant = ButtonDanger;
    d.Actions = {W(cancel), W(ok)};
    d.Layout(g, W(Muted(th, th.Typography.BodyMd, "Подключение разорвётся, настройки останутся.")));
  });
  panel(th, gtx, 560, 708, 324, 320, true, [&](gui::Context& g) {
    DialogStyle d = Dialog(th, st.sheet, "Новое правило");
    d.Sheet = true;
    d.Layout(g, W(Muted(th, th.Typography.BodyMd, "Домены и адреса, по одному в строке.")));
  });
  for (int i = 0; i < 3; ++i) {
    // Panels 104 dp high in steps of 108 leave gaps of 4 dp. The third ends at 708 + 216 + 104 =
    // 1028, level with the dialog panels.
    panel(th, gtx, 900, 708 + 108 * i, 400, 104, false,
          [&, i](gui::Context& g) { st.snackbars[i].Layout(g, th); });
  }
}

gui::Frame Render(Theme& th, State& st, float scale) {
  gui::Router r;
  const Point size{static_cast<int>(WidthDp * scale), static_cast<int>(HeightDp * scale)};
  auto frame = [&](gui::Context& c) { Draw(th, st, c); };
  // Converts dp to the pixels that the router expects.
  auto at = [&](float x, float y) { return gui::PointF{x * scale, y * scale}; };
  // Read once, so the steps between frames are exact however long the drawing takes.
  const gui::TimePoint t0 = std::chrono::system_clock::now();

  st.fields[1].SetText("example.com");
  // Follows SetText because the positions refer to the text already in the field.
  st.fields[1].SetCaret(0, 7);  // "example" selected
  st.fields[2].SetText("10.0.0.300/8");
  st.fields[3].SetText("Нидерланды");
  st.fields[5].SetText("Только для чтения");
  st.fields[6].SetText("youtube.com\ngooglevideo.com\nytimg.com");
  // These keys must be among the items that Draw passes to the bar and the rails.
  st.bar.Value = "rules";
  st.rail.Value = "home";
  st.railExpanded.Value = "settings";
  gui::RenderOffscreen(size, {scale, scale}, t0, frame, &r);

  r.Focus(static_cast<const gui::Editor*>(&st.fields[1]));
  r.PointerMove(at(1100, 290));  // over the clickable "log out" item
  // Opened after the first frame, so the overlays appear on a page that has already been drawn;
  // the later frames give them time to come in.
  st.dialog.Open();
  st.sheet.Open();
  st.snackbars[0].Show(
      {.Text = "Правило сохранено", .Tone = SnackbarSuccess, .Action = "Отменить"});
  st.snackbars[1].Show({.Text = "Сервер не отвечает", .Tone = SnackbarError});
  st.snackbars[2].Show({.Text = "Доступна новая версия"});
  // A frame just 10 ms on lets the overlays start; the jumps to one and two seconds then carry
  // them through their entrance.
  gui::RenderOffscreen(size, {scale, scale}, t0 + 10ms, frame, &r);
  // The open dialogs hold the keyboard, so the router takes the focus off
  // the field beneath them after every frame; it is given back before each
  // of the last frames, which draw the focused look before the router sees
  // them.
  r.Focus(static_cast<const gui::Editor*>(&st.fields[1]));
  gui::RenderOffscreen(size, {scale, scale}, t0 + 1s, frame, &r);
  r.Focus(static_cast<const gui::Editor*>(&st.fields[1]));
  return gui::RenderOffscreen(size, {scale, scale}, t0 + 2s, frame, &r);
}

}  // namespace stavel::widgetsbsheet
