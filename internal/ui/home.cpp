// The home page: update and problem banners, the connection card with the
// power button, the locations, the session's traffic and the subscription.
#include <cmath>

#include "internal/ui/format.h"
#include "internal/ui/paint.h"
#include "internal/ui/state.h"
#include "internal/ui/text.h"

namespace stavel::ui {

namespace {

tokens::TextStyle sized(tokens::TextStyle s, float sp) {
  s.Size = sp;
  return s;
}

}  // namespace

// Maps state and the running action to the card's texts and badge. Connected follows the state
// alone, so with state "connected" and busy "disconnect" the texts say disconnecting while
// Connected stays true and connection() keeps the current location on screen. Other actions, such
// as "select", change nothing here.
ConnectionLook lookOf(const ipc::Status& s, const std::string& busy) {
  const bool connected = s.State == "connected";
  const bool progress = s.State == "connecting" || busy == "connect" || busy == "disconnect";
  // Has to come before the progress test: progress is true for a disconnect as well and would give
  // it the connecting texts.
  if (busy == "disconnect") {
    return {"Отключение…", "Возвращаем обычный маршрут",
            "отключение",  design::BadgePrimary,
            connected,     progress};
  }
  if (progress) {
    return {"Подключение…", "Поднимаем защищённый канал",
            "подключение",  design::BadgePrimary,
            connected,      progress};
  }
  if (connected) {
    return {"Подключено", "Трафик идёт через Orvane", "защищено", design::BadgeSuccess, connected,
            progress};
  }
  return {"Отключено", "Нажмите, чтобы подключиться", "выкл", design::BadgeNeutral, connected,
          progress};
}

// Handles the clicks first, then lays out the page. The widgets keep s by reference and run inside
// this call, so s has to live only until home returns; an error from opening a link is dropped.
gui::Dimensions UI::home(const ipc::Status& s, const std::string& busy, Ctx& gtx) {
  if (toggle.Clicked(gtx)) Toggle();
  if (renew.Clicked(gtx)) (void)OpenURL(ShopURL());
  if (devices.Clicked(gtx)) (void)OpenURL(AccountURL());
  if (s.State == "connected") {
    // The session clock runs: one frame at the next whole second.
    const auto next = std::chrono::floor<std::chrono::seconds>(gtx.Now) + std::chrono::seconds(1);
    // Floor plus one second is always later than now: 12:00:03.4 and 12:00:03.0 both give
    // 12:00:04. Without the request the clock would stand still until something else caused a
    // frame.
    gtx.InvalidateAt(next);
  }
  // Built outside the page callback, since building it also reads the rows' clicks; the callback
  // below only lays out the result.
  Widget locs = locations(s, gtx);
  return page(gtx, homeList, [&](Ctx& g) {
    Widget upd = updateBanner(s, busy);
    Widget prob = s.Error.empty() ? Widget{} : problem(s);
    Widget conn = connection(s, busy), traf = traffic(s), pl = plan(s);
    // Measured here and not in home's own gtx, because g has the width that page leaves for the
    // content. Narrow windows get a single stack with the locations right after the connection
    // card; wide ones put them alone in the second column.
    if (!wide(g)) return stack(g, {upd, prob, conn, locs, traf, pl}, 16);
    return columns(g, {upd, prob, conn, traf, pl}, {locs});
  });
}

// Below this width (dp) beside its button the problem's message goes above
// the button instead.
constexpr int kBannerTextMin = 240;

// The button depends on the error code: none, one that opens a page, or one without a page that
// asks the service to refresh. The click is read during layout, so nothing happens until the
// banner is drawn again.
Widget UI::problem(const ipc::Status& s) {
  return [this, &s](Ctx& gtx) {
    const FixButton fb = fixFor(s.ErrorCode);
    if (fix.Clicked(gtx) && !fb.Text.empty()) {
      if (!fb.Page.empty()) {
        (void)OpenURL(fb.Page);
      } else {
        act("refresh", [this](const base::Context& ctx) { return b->Refresh(ctx); });
      }
    }
    const tokens::Color on = th->Colors.OnErrorContainer;
    Widget main = [this, &s, on](Ctx& g) {
      design::LabelStyle text = design::Label(*th, th->Typography.BodyMd, s.Error);
      text.Color = on;
      Ctx c = g;
      c.Cs.Min.X = c.Cs.Max.X;
      return gui::Flex{gui::Axis::Horizontal, gui::Align::Middle}.Layout(
          c, {gui::Rigid(W(design::icon(*th, "error", true, on, 22))), gui::Rigid(space(12, 0)),
              gui::Flexed(1, W(text))});
    };
    Widget trailing;
    if (!fb.Text.empty()) {
      design::ButtonStyle btn = design::Button(*th, fix, fb.Text);
      btn.Variant = design::ButtonTonal;
      btn.Size = design::SizeSmall;
      trailing = W(btn);
    }
    return surface(gtx, th->Colors.ErrorContainer,
                   [&](Ctx& g) {
                     if (!trailing) return row(g, main, trailing);
                     // The button is laid out once and placed where it goes: beside the
                     // message, or under it where the message would keep too narrow a
                     // column (a narrow window), so that the message takes the full width.
                     Ctx lc = g;
                     lc.Cs.Min = {0, 0};
                     auto [bc, bd] = design::record(lc, trailing);
                     Widget button = [bc, bd](Ctx& x) {
                       x.O->AddCall(bc);
                       return bd;
                     };
                     // Width left for the message text: the row less the button, 12 dp, and the 22
                     // dp icon with its 12 dp space. At 1 pixel per dp and a 100 wide button, a
                     // 400 wide row leaves 254 and keeps the button beside; 380 leaves 234, under
                     // 240, and the button goes below.
                     const int beside = g.Cs.Max.X - bd.Size.X - g.Dp(12) - g.Dp(22 + 12);
                     if (beside >= g.Dp(kBannerTextMin)) return row(g, main, button);
                     Ctx mc = g;
                     mc.Cs.Min.X = mc.Cs.Max.X;
                     auto [tc, td] = design::record(mc, main);
                     design::at(g, {0, 0}, tc);
                     const int y = td.Size.Y + g.Dp(8);
                     // Right-aligned under the message; the height returned has to count message,
                     // 8 dp gap and button, or the surface would be too short for them.
                     design::at(g, {g.Cs.Max.X - bd.Size.X, y}, bc);
                     return gui::Dimensions{{g.Cs.Max.X, y + bd.Size.Y}, 0};
                   },
                   {20, 20, 20, 20}, {12, 12, 16, 12});
  };
}

// busy is copied into the widget, s is only referenced. The lambdas in ws refer to locals of the
// layout call, so ws must be laid out before that call returns and never be kept.
Widget UI::connection(const ipc::Status& s, const std::string& busy) {
  return [this, &s, busy](Ctx& gtx) {
    const ConnectionLook look = lookOf(s, busy);
    const tokens::Typography& ty = th->Typography;
    design::CardStyle card = design::Card(*th);
    card.Variant = design::CardFilled;
    card.Beak = true;
    card.Padding = th->Layout.Compact() ? 20 : 32;
    Ctx c = gtx;
    c.Cs.Min.X = c.Cs.Max.X;
    return card.Layout(c, [&](Ctx& g) {
      design::BadgeStyle badge = design::Badge(*th);
      badge.Text = look.Badge;
      badge.Tone = look.Tone;
      design::LabelStyle title = design::Label(*th, ty.HeadlineLg, look.Title);
      title.Alignment = gui::TextAlign::Middle;
      design::LabelStyle sub = design::Muted(*th, ty.BodyMd, look.Subtitle);
      sub.Alignment = gui::TextAlign::Middle;
      std::vector<Widget> ws{
          [&](Ctx& h) { return row(h, W(design::Muted(*th, ty.Overline, "статус")), W(badge)); },
          [&](Ctx& h) {
            return centered(h, [&](Ctx& p) { return power(p, look.Connected, look.Progress); });
          },
          [&](Ctx& h) {
            return stack(h,
                         {[&](Ctx& t) { return centered(t, W(title)); },
                          [&](Ctx& t) { return centered(t, W(sub)); }},
                         4);
          },
      };
      // Goes by look.Connected and not by progress, so the tile stays during a disconnect; a
      // connected state that names no active location gets no tile.
      if (look.Connected && !s.Active.empty()) ws.push_back(current(s));
      return stack(g, ws, 20);
    });
  };
}

// Paints from the bottom up: discs, hover or press layer, icon, progress ring, focus ring, and
// last the input area over the whole square. The clicks of toggle are not read here but at the top
// of home.
gui::Dimensions UI::power(Ctx& gtx, bool connected, bool progress) {
  const tokens::Colors& cl = th->Colors;
  const int outer = gtx.Dp(164), inner = gtx.Dp(136), off = (outer - inner) / 2;
  const gui::Point size{outer, outer};
  tokens::Color iconColor;
  if (progress) {
    fillCircle(gtx, off, inner, cl.PrimaryContainer);
    iconColor = cl.OnPrimaryContainer;
  } else if (connected) {
    fillCircle(gtx, 0, outer, cl.PrimaryContainer);
    fillCircle(gtx, off, inner, cl.Primary);
    iconColor = cl.OnPrimary;
  } else {
    // The outline is a larger disc painted first: at 1 pixel per dp it starts at 14 − 2 = 12 and
    // is 136 + 4 = 140 wide, so 2 dp of it show around the inner disc.
    const int rim = gtx.Dp(2);
    fillCircle(gtx, off - rim, inner + 2 * rim, cl.OutlineVariant);
    fillCircle(gtx, off, inner, cl.SurfaceContainerHighest);
    iconColor = cl.OnSurfaceVariant;
  }
  if (toggle.Pressed(gtx) || toggle.Hovered(gtx)) {
    tokens::Color layer = iconColor;
    // A press outranks a hover when both hold: an alpha of 255 becomes 26 pressed and 20 hovered.
    layer.A = static_cast<uint8_t>(std::lround(layer.A * (toggle.Pressed(gtx) ? 0.10 : 0.08)));
    fillCircle(gtx, off, inner, layer);
  }
  Ctx ic = design::loose(gtx);
  auto [call, d] =
      design::record(ic, W(design::icon(*th, "power_settings_new", connected, iconColor, 56)));
  design::centered(gtx, size, d.Size, call);
  if (progress) {
    design::ProgressStyle ring = design::Progress(*th);
    ring.Value = -1;
    ring.Circular = true;
    ring.Size = 164;
    ring.Thickness = 4;
    ring.Color = cl.Primary;
    Ctx rc = design::loose(gtx);
    rc.Cs.Max = size;
    ring.Layout(rc);
  }
  // Keyboard focus shows as the buttons' ring, around the outer circle.
  if (gtx.Src.Enabled && toggle.Focused(gtx))
    design::outset(size, cl.Primary, tokens::CornerFull, 2, 3, gtx);
  // The whole square takes clicks; the hand shows over the outer circle only.
  gui::op::Area area;
  const bool on = gtx.Src.Enabled;
  // A disabled button gets no tag and no focus, though its area and label are still added. The
  // cast fixes the tag to the gui::Clickable address, the one the tests use to focus the button.
  area.Tag = on ? static_cast<const gui::Clickable*>(&toggle) : nullptr;
  area.R = gui::Rect{{0, 0}, size};
  area.Focusable = on;
  area.Cur = on ? gui::Cursor::Pointer : gui::Cursor::Default;
  area.RoundCursor = true;
  area.Class = gui::Semantic::Button;
  area.Label = connected || progress ? "Отключить" : "Подключить";
  gtx.O->Add(std::move(area));
  return {size, 0};
}

gui::Dimensions UI::code(Ctx& gtx, const std::string& name, float size) {
  const std::string cc = ipc::Country(name);
  const tokens::Color on = th->Colors.OnSecondaryContainer;
  Widget inner;
  // A name without a country gets the "public" symbol at half the tile's size. Otherwise the code
  // is set at 0.32 of it: a 44 tile gives a 22 icon or 14.08 text.
  if (cc.empty()) {
    inner = W(design::icon(*th, "public", false, on, 0.5f * size));
  } else {
    tokens::TextStyle st = sized(th->Typography.Mono, 0.32f * size);
    st.Weight = 600;
    design::LabelStyle l = design::Label(*th, st, cc);
    l.Color = on;
    l.MaxLines = 1;
    inner = W(l);
  }
  return tile(gtx, size, {12, 12, 12, 12}, th->Colors.SecondaryContainer, inner);
}

Widget UI::current(const ipc::Status& s) {
  return [this, &s](Ctx& gtx) {
    const tokens::Typography& ty = th->Typography;
    const ipc::Server* live = nullptr;
    // Leaves live null unless the active location has answered, so a missing or failed ping shows
    // no number at all instead of 0 мс. Alive has to be tested for a value before it is read.
    for (const ipc::Server& sv : s.Servers) {
      if (sv.Name == s.Active && sv.Alive && *sv.Alive) live = &sv;
    }
    Widget main = [&](Ctx& g) {
      design::LabelStyle name = design::Label(*th, ty.TitleMd, ipc::Display(s.Active));
      name.MaxLines = 1;
      Widget texts = [&, name](Ctx& t) {
        return stack(
            t,
            {W(name), W(design::Muted(*th, ty.BodySm,
                                      s.Selected.empty() ? "Самая быстрая, выбрана автоматически"
                                                         : "Выбрана вами"))},
            2);
      };
      Ctx c = g;
      c.Cs.Min.X = c.Cs.Max.X;
      return gui::Flex{gui::Axis::Horizontal, gui::Align::Middle}.Layout(
          c, {gui::Rigid([&](Ctx& t) { return code(t, s.Active, 44); }), gui::Rigid(space(16, 0)),
              gui::Flexed(1, texts)});
    };
    Widget trailing;
    if (live) {
      const int64_t delay = live->Delay;
      trailing = [this, delay, &ty](Ctx& g) {
        return gui::Flex{gui::Axis::Vertical, gui::Align::End}.Layout(
            g,
            {gui::Rigid(W(design::Label(*th, sized(ty.Mono, 15), base::Sprintf("%d мс", delay)))),
             gui::Rigid(W(design::Muted(*th, ty.BodySm, "пинг")))});
      };
    }
    return surface(gtx, th->Colors.Surface, [&](Ctx& g) { return row(g, main, trailing); },
                   {16, 16, 16, 16}, {12, 12, 12, 16});
  };
}

Widget UI::traffic(const ipc::Status& s) {
  return [this, &s](Ctx& gtx) {
    const tokens::Typography& ty = th->Typography;
    if (s.State != "connected") {
      return section(
          gtx, "трафик за сессию", {}, false, {[&](Ctx& g) {
            return stack(g,
                         {W(design::Label(*th, ty.TitleMd, "Нет активной сессии")),
                          W(design::Muted(*th, ty.BodySm, "Счётчик запустится после подключения"))},
                         2);
          }});
    }
    const base::Time now = base::Time::FromSystem(gtx.Now);
    design::LabelStyle clk = design::Muted(*th, sized(ty.Mono, 13), ui::clock(s.ConnectedAt, now));
    // symbol, label and n are copied into the widget because it runs later, from pair, when this
    // call has returned and its parameters are gone.
    auto column = [&](const char* symbol, const char* label, int64_t n) -> Widget {
      return [=, this, &ty](Ctx& g) {
        return stack(g,
                     {[=, this, &ty](Ctx& h) {
                        return withIcon(h, *th, symbol, W(design::Muted(*th, ty.BodySm, label)));
                      },
                      W(design::Label(*th, sized(ty.Mono, 26), bytes(n)))},
                     6);
      };
    };
    return section(gtx, "трафик за сессию", W(clk), false, {[&](Ctx& g) {
                     return pair(g, column("arrow_downward", "Получено", s.Down), 16,
                                 column("arrow_upward", "Отправлено", s.Up));
                   }});
  };
}

Widget UI::plan(const ipc::Status& s) {
  if (!s.Access) return {};
  return [this, &s](Ctx& gtx) {
    const ipc::Access& a = *s.Access;
    const tokens::Typography& ty = th->Typography;
    design::BadgeStyle badge = design::Badge(*th);
    badge.Text = a.Active ? "активна" : "нет доступа";
    badge.Tone = a.Active ? design::BadgeSuccess : design::BadgeError;
    const std::string title =
        !a.Active ? "Подписка не активна" : (a.Plan.empty() ? "Stavel" : a.Plan);
    Widget until;
    if (a.ExpiresAt) {
      until = W(design::Muted(*th, sized(ty.Mono, 14), "до " + date(*a.ExpiresAt)));
    }
    Widget month;
    // A limit of zero or less reads as unlimited, which also keeps the division below away from
    // zero. With 1.5 GiB used of 4.5 GiB the bar's value is about 33.3.
    if (a.TrafficLimit <= 0) {
      month = W(design::Muted(*th, ty.BodySm,
                              "Трафик за месяц: " + bytes(a.TrafficUsed) + ", без лимита"));
    } else {
      design::ProgressStyle p = design::Progress(*th, &usage);
      p.Value = static_cast<float>(a.TrafficUsed) / static_cast<float>(a.TrafficLimit) * 100.0f;
      p.Label =
          base::Sprintf("Трафик за месяц: %s из %s", bytes(a.TrafficUsed), bytes(a.TrafficLimit));
      month = W(p);
    }
    const base::Time now = base::Time::FromSystem(gtx.Now);
    const std::string days = daysLeft(a.ExpiresAt ? &*a.ExpiresAt : nullptr, now);
    Widget devs;
    if (a.DeviceLimit > 0) {
      devs = W(design::Muted(*th, ty.BodySm,
                             base::Sprintf("Устройства %d из %d", a.Devices, a.DeviceLimit)));
    }
    design::ButtonStyle shop = design::Button(*th, renew, a.Active ? "Продлить" : "Оформить");
    shop.Variant = a.Active ? design::ButtonTonal : design::ButtonFilled;
    shop.Icon = "autorenew";
    shop.Size = design::SizeMedium;
    design::ButtonStyle dev = design::Button(*th, devices, "Устройства");
    dev.Variant = design::ButtonText;
    dev.Icon = "devices";
    dev.Size = design::SizeMedium;
    return section(
        gtx, "подписка", W(badge), true,
        {[&](Ctx& g) { return row(g, W(design::Label(*th, ty.TitleLg, title)), until); }, month,
         [&](Ctx& g) { return row(g, W(design::Muted(*th, ty.BodySm, days)), devs); },
         [&](Ctx& g) {
           return design::Flow{8, 8}.Layout(
               g, 2, [&](int i, Ctx& c) { return i == 0 ? shop.Layout(c) : dev.Layout(c); });
         }});
  };
}

// Reads the clicks when called and returns a widget that only draws, so call it once a frame. Row
// i uses servers[i]: click state goes by place in the list, not by name.
Widget UI::locations(const ipc::Status& s, Ctx& gtx) {
  if (s.Servers.empty()) return {};
  // Grows but never shrinks here, so a list that gets shorter leaves spare entries. The rows hold
  // raw pointers from get(), and unique_ptr keeps those addresses when the vector moves its
  // elements.
  while (servers.size() < s.Servers.size())
    servers.push_back(std::make_unique<design::Clickable>());
  // An empty name stands for the automatic choice. Choosing what is already selected is ignored,
  // so that no update is sent for it.
  if (auto_.Clicked(gtx) && !s.Selected.empty()) Select("");
  for (size_t i = 0; i < s.Servers.size(); ++i) {
    if (servers[i]->Clicked(gtx) && s.Servers[i].Name != s.Selected) Select(s.Servers[i].Name);
  }
  return [this, &s](Ctx& g) {
    const tokens::Typography& ty = th->Typography;
    design::CardStyle card = design::Card(*th);
    card.Variant = design::CardFilled;
    card.Padding = 12;
    Ctx c = g;
    c.Cs.Min.X = c.Cs.Max.X;
    return card.Layout(c, [&](Ctx& body) {
      std::vector<Widget> ws;
      ws.push_back([&](Ctx& h) {
        // Inset as far as the rows' symbols and texts, so that they all
        // start on one line.
        Ctx hc = h;
        // 16 dp off each side: a 300 wide card body at 1 pixel per dp gives a 268 wide heading at
        // x = 16. max keeps a body narrower than 32 dp from getting a negative width.
        hc.Cs.Max.X = std::max(0, h.Cs.Max.X - h.Dp(32));
        hc.Cs.Min.X = hc.Cs.Max.X;
        auto [call, d] = design::record(hc, [&](Ctx& r) {
          return row(r, W(design::Label(*th, ty.TitleLg, "Локации")),
                     W(design::Muted(*th, sized(ty.Mono, 13),
                                     base::Sprintf("%d доступно", s.Servers.size()))));
        });
        design::at(h, {h.Dp(16), 0}, call);
        return gui::Dimensions{{h.Cs.Max.X, d.Size.Y + h.Dp(8)}, 0};
      });
      design::ListItemStyle autoRow = design::ListItem(*th, "Лучшая локация");
      autoRow.Overline = "авто";
      autoRow.LeadingIcon = "bolt";
      autoRow.Supporting = "Самый быстрый сервер на момент подключения";
      // The name appears only under automatic choice and in the connected state; with a location
      // picked by hand the row keeps its general text.
      if (s.Selected.empty() && s.State == "connected" && !s.Active.empty()) {
        autoRow.Supporting = "Сейчас: " + ipc::Display(s.Active);
      }
      autoRow.Selected = s.Selected.empty();
      autoRow.TrailingIcon = autoRow.Selected ? "radio_button_checked" : "radio_button_unchecked";
      autoRow.Clickable = &auto_;
      ws.push_back(W(autoRow));
      for (size_t i = 0; i < s.Servers.size(); ++i) {
        const ipc::Server& sv = s.Servers[i];
        design::ListItemStyle it = design::ListItem(*th, ipc::Display(sv.Name));
        it.Overline = ipc::Country(sv.Name);
        it.LeadingIcon = "public";
        // Three cases: no ping result yet, a result with its delay, or a server that did not
        // answer. The delay is used only in the second.
        it.Supporting = !sv.Alive   ? "Пинг появится после подключения"
                        : *sv.Alive ? base::Sprintf("Пинг %d мс", sv.Delay)
                                    : "Не отвечает";
        it.Selected = sv.Name == s.Selected;
        it.TrailingIcon = it.Selected ? "radio_button_checked" : "radio_button_unchecked";
        it.Clickable = servers[i].get();
        ws.push_back(W(it));
      }
      return stack(body, {space(0, 8), [&](Ctx& l) { return stack(l, ws, 2); }}, 0);
    });
  };
}

}  // namespace stavel::ui
