// The settings page (connection, appearance, service, account) and the update
// banner that the home page shows at its top.
#include "design/theme/theme.h"
#include "internal/ipc/ipc.h"
#include "internal/osutil/osutil.h"
#include "internal/ui/paint.h"
#include "internal/ui/state.h"
#include "internal/ui/text.h"

namespace stavel::ui {

namespace {

tokens::TextStyle sized(tokens::TextStyle s, float sp) {
  s.Size = sp;
  return s;
}

// "v0.4.3" becomes "0.4.3"; a version without the letter stays as it is.
std::string withoutV(const std::string& v) { return v.starts_with("v") ? v.substr(1) : v; }

}  // namespace

gui::Dimensions UI::settings(const ipc::Status& s, const std::string& busy, Ctx& gtx) {
  const tokens::Typography& ty = th->Typography;
  // The status's value goes in before Update, which then flips it on a click. In the other order
  // the assignment would overwrite the user's change before it could be sent.
  autoOn.Value = s.AutoConnect;
  if (autoOn.Update(gtx)) {
    const bool on = autoOn.Value;
    act("auto", [this, on](const base::Context& ctx) {
      // Only AutoConnect is filled in, so this update carries a single setting, just as
      // saveRouting carries only the routing.
      ipc::Settings st;
      st.AutoConnect = on;
      return b->Update(ctx, st);
    });
  }
  if (login.Update(gtx)) {
    // Autostart is set at once in the frame and not through a job, so the error is shown from
    // here. The switch has already flipped, and a failure has to turn it back; no status corrects
    // it later in this method.
    if (base::Error err = setAutostart(login.Value)) {
      login.Value = !login.Value;
      design::SnackbarMessage m;
      m.Text = "Не получилось: " + ipc::UserText(err);
      m.Tone = design::SnackbarError;
      snacks.Show(std::move(m));
    }
  }
  if (refresh.Clicked(gtx)) {
    act("refresh", [this](const base::Context& ctx) { return b->Refresh(ctx); });
  }
  if (dash.Clicked(gtx)) (void)OpenURL(AccountURL());
  // Only opens the dialog. logoutDialog runs after the page in the same frame, asks for
  // confirmation and sends the request.
  if (signOut.Clicked(gtx)) confirm.Open();

  Widget connection = [&](Ctx& g) {
    design::SwitchStyle a = design::Switch(*th, autoOn);
    a.Label = "Подключаться при запуске";
    a.Description = "Подключение включится само после перезагрузки компьютера";
    a.Disabled = busy == "auto";
    // Stays empty when the program has no tray icon, since a start without a window would then
    // leave nothing to see.
    Widget tray;
    if (Tray) {
      design::SwitchStyle l = design::Switch(*th, login);
      l.Label = "Запускать при входе в систему";
      l.Description = "Окно не откроется, Orvane Stavel появится значком в трее";
      tray = W(l);
    }
    design::ListItemStyle r = design::ListItem(*th, "Обновить список серверов");
    r.Shorter = {"Обновить"};  // in a narrow window
    r.Clickable = &refresh;
    r.LeadingIcon = "refresh";
    r.Supporting =
        s.Refreshed.IsZero() ? "Серверы ещё не загружены" : "Обновлено " + stamp(s.Refreshed);
    // The spinner belongs to this job alone; other running jobs leave the row unchanged.
    if (busy == "refresh") {
      design::ProgressStyle p = design::Progress(*th);
      p.Circular = true;
      p.Size = 20;
      p.Thickness = 2.5f;
      r.Trailing = W(p);
    }
    return section(g, "подключение", {}, false,
                   {W(a), tray, [r](Ctx& h) { return flush(h, W(r)); }});
  };
  Widget look = [&](Ctx& g) {
    design::ThemeSwitcherStyle sw = design::ThemeSwitcher(*th, switcher);
    sw.Compact = false;
    sw.OnChange = [](const theme::State& st) { (void)theme::Save(st); };
    return section(g, "внешний вид", {}, false, {W(sw)});
  };
  // Label and value are taken by copy because the widget runs after this call has returned. An
  // empty value becomes a dash, for example the core version when the status does not carry one.
  auto fact = [&](std::string label, std::string value) -> Widget {
    if (value.empty()) value = "—";
    return [this, &ty, label, value](Ctx& g) {
      return stack(g,
                   {W(design::Muted(*th, ty.BodySm, label)),
                    W(design::Label(*th, sized(ty.Mono, 15), value))},
                   2);
    };
  };
  Widget service = [&](Ctx& g) {
    design::BadgeStyle badge = design::Badge(*th);
    badge.Text = "работает";
    badge.Tone = design::BadgeSuccess;
    return section(g, "служба", W(badge), true,
                   {[&](Ctx& h) {
                      return pair(h, fact("Приложение", version), 24,
                                  fact("Служба", s.DaemonVersion));
                    },
                    [&](Ctx& h) {
                      return pair(h, fact("Ядро " + std::string(ipc::kCoreName), s.CoreVersion), 24,
                                  fact("Серверов", std::to_string(s.Servers.size())));
                    },
                    updateFacts(s.Update, busy)});
  };
  Widget account = [&](Ctx& g) {
    design::ListItemStyle who = design::ListItem(*th, s.Email);
    who.Overline = "аккаунт orvane";
    who.LeadingIcon = "account_circle";
    // Device is optional; without it the row shows only the email.
    if (s.Device) who.Supporting = "Этот компьютер: " + s.Device->Name;
    design::ButtonStyle d = design::Button(*th, dash, "Устройства и подписка");
    d.Variant = design::ButtonTonal;
    d.Icon = "open_in_new";
    design::ButtonStyle out = design::Button(*th, signOut, "Выйти");
    out.Variant = design::ButtonText;
    out.Icon = "logout";
    return section(g, "аккаунт", {}, false,
                   {[who](Ctx& h) { return flush(h, W(who)); },
                    [&](Ctx& h) {
                      return design::Flow{8, 8}.Layout(h, 2, [&](int i, Ctx& c) {
                        return i == 0 ? d.Layout(c) : out.Layout(c);
                      });
                    }});
  };
  // In one column the service and the account come before the appearance; in two, the appearance
  // moves up under the connection on the left.
  return page(gtx, setList, [&](Ctx& g) {
    if (!wide(g)) return stack(g, {connection, service, account, look}, 16);
    return columns(g, {connection, look}, {service, account});
  });
}

// The widget keeps a reference to u, which lives in the status of this frame, so it must be laid
// out within the frame. It handles its own click before drawing.
Widget UI::updateFacts(const std::optional<ipc::Update>& u, const std::string& busy) {
  return [this, &u, busy](Ctx& gtx) {
    if (updCheck.Clicked(gtx)) {
      act("check", [this](const base::Context& ctx) { return b->CheckUpdate(ctx); });
    }
    std::string line;
    // The order of the cases matters. No record means that this build has no updates; a version
    // means that one is available; a zero time means that no check has been made yet; only what is
    // left may claim that the latest version is installed.
    if (!u) {
      line = "Эта сборка не обновляется из каталога";
    } else if (!u->Version.empty()) {
      line = "Доступна версия " + u->Version;
    } else if (u->Checked.IsZero()) {
      line = "Обновления проверяются при запуске и раз в час";
    } else {
      line = "Установлена последняя версия · проверено " + stamp(u->Checked);
    }
    Widget btn;
    // Without an update record there is nothing to check against, so the button is left out and
    // btn stays empty.
    if (u) {
      design::ButtonStyle c =
          design::Button(*th, updCheck, busy == "check" ? "Проверяем…" : "Проверить обновления");
      c.Variant = design::ButtonOutlined;
      c.Icon = "refresh";
      c.Disabled = !busy.empty();
      btn = W(c);
    }
    return stack(gtx, {W(design::Muted(*th, th->Typography.BodySm, line)), btn}, 12);
  };
}

// Returns an empty widget when there is nothing to announce. It appears in two cases: the service
// already runs a newer version than this window, or the status names an available one. Status and
// update are held by reference and have to last until the layout.
Widget UI::updateBanner(const ipc::Status& s, const std::string& busy) {
  const bool serviceNewer = newer(s.DaemonVersion, version);
  if (!serviceNewer && (!s.Update || s.Update->Version.empty())) return {};
  return [this, &s, busy, serviceNewer](Ctx& gtx) {
    // Null only when the status has no update record, and then the banner exists solely because
    // serviceNewer is true.
    const ipc::Update* u = s.Update ? &*s.Update : nullptr;
    if (updInstall.Clicked(gtx) && u) {
      // An update that the service can install starts a job; for any other the button opens its
      // page in the browser.
      if (u->Installable) {
        act("update", [this](const base::Context& ctx) { return b->InstallUpdate(ctx); });
      } else {
        (void)OpenURL(u->PageURL);
      }
    }
    const tokens::Typography& ty = th->Typography;
    const tokens::Color on = th->Colors.OnPrimaryContainer;
    std::string title, body;
    Widget extra, button;
    // This case has to come first: u may be null here, and the cases after it read through u
    // without a check. They are reached only when serviceNewer is false, which the early return
    // above allows only with a record that has a version.
    if (serviceNewer) {
      title = "Orvane Stavel обновлён до " + withoutV(s.DaemonVersion);
      body = "Служба уже работает на новой версии. Закройте окно и откройте его снова.";
    } else if (u->State == "downloading") {
      title = "Скачиваем версию " + u->Version;
      design::ProgressStyle p = design::Progress(*th, &updProgress);
      // The bar counts in percent and the status in fractions: 0.42 becomes 42.
      p.Value = u->Progress * 100;
      p.Label = "Файлы проверяются по подписи Orvane";
      extra = W(p);
    } else if (u->State == "installing") {
      title = "Устанавливаем версию " + u->Version;
      body = "Служба перезапустится, подключение прервётся на несколько секунд.";
      extra = W(design::Progress(*th));
    } else {
      title = "Доступна версия " + u->Version;
      if (u->Mandatory) title += " — эта больше не поддерживается";
      // After a failure the reason takes the place of the changelog, of which otherwise only the
      // first three lines are shown.
      body = u->State == "failed" ? "Не получилось: " + u->Error : firstLines(u->Changelog, 3);
      // Set up for an update that is fetched by hand from its page. If the service can install it,
      // the text and the icon are replaced below, with "Повторить" after a failed attempt.
      design::ButtonStyle btn = design::Button(*th, updInstall, "Скачать");
      btn.Variant = design::ButtonFilled;
      btn.Size = design::SizeSmall;
      btn.Disabled = !busy.empty();
      btn.Icon = "open_in_new";
      if (u->Installable) {
        btn.Text = u->State == "failed" ? "Повторить" : "Обновить";
        btn.Icon = "system_update_alt";
      }
      button = W(btn);
    }
    design::LabelStyle t = design::Label(*th, ty.TitleSm, title);
    t.Color = on;
    // Stays empty without a text, as it does while a version is downloading, when extra holds the
    // progress instead.
    Widget bodyW;
    if (!body.empty()) {
      design::LabelStyle bl = design::Label(*th, ty.BodySm, body);
      bl.Color = on;
      bodyW = W(bl);
    }
    Widget main = [&](Ctx& g) {
      Ctx c = g;
      // Forces the full width, so the text column takes all that the icon and the 12 dp gap leave.
      c.Cs.Min.X = c.Cs.Max.X;
      return gui::Flex{gui::Axis::Horizontal, gui::Align::Start}.Layout(
          c, {gui::Rigid(W(design::icon(*th, "system_update", true, on, 22))),
              gui::Rigid(space(12, 0)), gui::Flexed(1, [&](Ctx& h) {
                return stack(h, {W(t), bodyW, extra}, 4);
              })});
    };
    Ctx c = gtx;
    c.Cs.Min.X = c.Cs.Max.X;
    return surface(c, th->Colors.PrimaryContainer, [&](Ctx& g) { return row(g, main, button); },
                   {20, 20, 20, 20}, {14, 14, 16, 14});
  };
}

}  // namespace stavel::ui
