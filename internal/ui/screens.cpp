// One frame of the window: the choice of screen, the full-window screens,
// the main screen with its navigation and top bar, and the sign-out dialog.
#include <chrono>

#include "internal/osutil/osutil.h"
#include "internal/ui/paint.h"
#include "internal/ui/state.h"

namespace stavel::ui {

using namespace std::chrono_literals;

namespace {

// The full-window screens sit in the middle of the window both ways.
gui::Dimensions middle(Ctx& gtx, const Widget& w) {
  // The content is measured with loosened constraints and recorded first, because its place
  // depends on its size. A 400 by 300 block in an 800 by 600 window lands at 200, 150. A block
  // taller than the window is held at 0, so its top stays in view. The reported size is the whole
  // window.
  Ctx c = design::loose(gtx);
  auto [call, d] = design::record(c, w);
  const gui::Point outer = gtx.Cs.Max;
  design::at(gtx, {std::max(0, (outer.X - d.Size.X) / 2), std::max(0, (outer.Y - d.Size.Y) / 2)},
             call);
  return {outer, 0};
}

// The first string of each item is the key that ends up in nav.Value. UI::main compares it with
// "routing" and "settings" and ShowRule sets it, so the keys must stay the same in all these
// places.
const std::vector<design::NavItem> destinations{
    {"home", "Главная", "home"},
    {"routing", "Маршрутизация", "alt_route"},
    {"settings", "Настройки", "settings"},
};

}  // namespace

// Draws one frame from a snapshot. The shared fields are copied under the lock and the screens
// work on the copies, so a job can report its result while the frame is being drawn.
gui::Dimensions UI::Layout(Ctx& gtx) {
  th->Frame(gtx);
  design::Background(*th, gtx);
  // Holding the pointer keeps this status alive to the end of the frame, even if SetStatus
  // replaces the shared one meanwhile; the screens take it by reference.
  StatusPtr s;
  base::Error off;
  std::string b;
  {
    std::lock_guard l(mu);
    s = status;
    off = offline;
    b = busy;
    // Messages left by other threads are handed to the snackbars here, inside the frame, and then
    // dropped from the queue so that each is shown once.
    for (auto& m : pending) snacks.Show(std::move(m));
    pending.clear();
  }
  gui::Dimensions d;
  // A status takes precedence over an error: after a success followed by an outage the last known
  // state stays on screen. The spinner is for the time before either has arrived, the service
  // screen for an error with no status at all.
  if (!s && !off) {
    d = loading(gtx);
  } else if (!s) {
    d = noService(gtx, off, b);
  } else if (s->SignedIn) {
    d = main(gtx, *s, b);
  } else {
    d = welcome(gtx, *s, b);
  }
  // The dialogs come after the screen, so they lie above it and a click on the page that opens one
  // takes effect in the same frame. Without a signed-in account neither is laid out.
  if (s && s->SignedIn) {
    logoutDialog(gtx, b);
    ruleDialog(*s, b, gtx);
  }
  snacks.Layout(gtx, *th);
  return d;
}

gui::Dimensions UI::loading(Ctx& gtx) {
  design::ProgressStyle p = design::Progress(*th);
  p.Circular = true;
  return middle(gtx, W(p));
}

gui::Dimensions UI::noService(Ctx& gtx, const base::Error& err, const std::string& b) {
  // Starting helps only when the service is not running and the platform has given a way to start
  // it. Is also finds ErrNotRunning inside a wrapped error; something like an HTTP 500 gets the
  // advice to reinstall instead.
  const bool offer = StartService && base::Is(err, ipc::ErrNotRunning);
  if (startSvc.Clicked(gtx) && offer) {
    act("start", [this](const base::Context& ctx) { return startService(ctx); });
  }
  const tokens::Typography& ty = th->Typography;
  std::vector<Widget> ws{
      [this](Ctx& g) {
        return tile(g, 56, {16, 16, 16, 16}, th->Colors.SurfaceContainerHigh,
                    W(design::icon(*th, "cloud_off", false, th->Colors.OnSurfaceVariant, 28)));
      },
      W(design::Label(*th, ty.HeadlineSm, "Служба не запущена")),
      W(design::Muted(*th, ty.BodyMd,
                      "Защищённое подключение работает в фоновой службе Orvane Stavel, окно "
                      "только управляет ею. Запустите службу — дальше она будет стартовать вместе "
                      "с системой.")),
  };
  // While the start job runs, its progress takes the place of the button. Another running job
  // leaves the button visible but disabled.
  if (b == "start") {
    design::ProgressStyle p = design::Progress(*th);
    p.Label = "Запускаем службу…";
    ws.push_back(W(p));
  } else if (offer) {
    design::ButtonStyle btn = design::Button(*th, startSvc, "Запустить службу");
    btn.Variant = design::ButtonFilled;
    btn.Size = design::SizeLarge;
    btn.Beak = true;
    btn.FullWidth = true;
    btn.Icon = "play_arrow";
    btn.Disabled = !b.empty();
    ws.push_back(W(btn));
    ws.push_back(W(design::Muted(*th, ty.BodySm, "Windows попросит разрешение администратора.")));
  } else {
    tokens::TextStyle mono = ty.Mono;
    mono.Size = 13;
    ws.push_back(W(design::Muted(*th, mono, "Переустановите Orvane Stavel.")));
  }
  tokens::TextStyle mono = ty.Mono;
  mono.Size = 12;
  // The error text is computed now and moved into the widget together with its style, so the
  // widget does not depend on err.
  ws.push_back([this, mono, text = ipc::UserText(err)](Ctx& g) {
    return surface(g, th->Colors.SurfaceContainerLow, W(design::Muted(*th, mono, text)),
                   {12, 12, 12, 12}, {12, 12, 12, 12});
  });
  return middle(gtx, [&](Ctx& g) { return lonely(g, ws); });
}

// Starting the service does not mean that it answers yet, so after StartService this asks for its
// status every half second for up to 20 seconds. It blocks all that time and must run inside a
// job, never in the frame.
base::Error UI::startService(const base::Context& ctx) {
  if (base::Error err = StartService(ctx)) {
    // A user who declines the elevation prompt has made a choice, not met a failure: no error is
    // returned and nothing is polled.
    if (base::Is(err, osutil::ErrCancelled)) return {};
    return err;
  }
  auto [wait, cancel] = base::WithTimeout(ctx, 20s);
  for (;;) {
    // The status itself is thrown away, only the absence of an error counts. wake then makes the
    // watch fetch the status for the window without waiting for its next turn.
    ipc::Status s;
    if (!b->Status(wait, &s)) {
      cancel();
      wake.Send();
      return {};
    }
    // A true result means that the wait has ended, which leaves the loop for the timeout error
    // below.
    if (wait.Sleep(500ms)) break;
  }
  cancel();
  return base::Error::New(
      "служба не ответила за 20 секунд. Перезагрузите компьютер или переустановите Orvane Stavel");
}

// Two states in one screen, chosen by s.Login: empty shows the sign-in button; a link means that a
// login is under way and shows the buttons to open it again or cancel, with a progress line.
gui::Dimensions UI::welcome(Ctx& gtx, const ipc::Status& s, const std::string& b) {
  if (signIn.Clicked(gtx)) {
    act("login", [this](const base::Context& ctx) -> base::Error {
      // The parameter b hides the member of the same name, so the jobs in this method have to
      // write this->b.
      auto url = this->b->Login(ctx);
      if (!url) return url.error();
      (void)OpenURL(*url);
      return {};
    });
  }
  if (cancelLogin.Clicked(gtx)) {
    act("cancel", [this](const base::Context& ctx) { return this->b->CancelLogin(ctx); });
  }
  // Despite its name this button copies nothing: it opens the link of the running login again.
  if (copyLink.Clicked(gtx) && !s.Login.empty()) (void)OpenURL(s.Login);

  const tokens::Typography& ty = th->Typography;
  std::vector<Widget> ws{
      [this](Ctx& g) { return mark(g, 56); },
      [this, &ty](Ctx& g) {
        return stack(g,
                     {W(design::Label(*th, ty.HeadlineMd, "Orvane Stavel")),
                      W(design::Muted(*th, ty.BodyLg,
                                      "Защищённое подключение к интернету через серверы Orvane."))},
                     8);
      },
      space(0, 8),
  };
  if (!s.Login.empty()) {
    ws.push_back([this](Ctx& g) {
      design::ButtonStyle again = design::Button(*th, copyLink, "Открыть ещё раз");
      again.Variant = design::ButtonTonal;
      again.Icon = "open_in_new";
      design::ButtonStyle stop = design::Button(*th, cancelLogin, "Отменить");
      stop.Variant = design::ButtonText;
      return design::Flow{8, 8}.Layout(
          g, 2, [&](int i, Ctx& c) { return i == 0 ? again.Layout(c) : stop.Layout(c); });
    });
    design::ProgressStyle p = design::Progress(*th);
    p.Label = "Ждём, пока вы войдёте в браузере";
    ws.push_back(W(p));
  } else {
    design::ButtonStyle btn = design::Button(*th, signIn, "Войти через Orvane");
    btn.Variant = design::ButtonFilled;
    btn.Size = design::SizeLarge;
    btn.Beak = true;
    btn.FullWidth = true;
    btn.Icon = "login";
    btn.Disabled = !b.empty();
    ws.push_back(W(btn));
    ws.push_back(W(design::Muted(*th, ty.BodySm,
                                 "Откроется браузер со входом в аккаунт Orvane. Нет подписки — "
                                 "оформите её после входа.")));
  }
  return middle(gtx, [&](Ctx& g) { return lonely(g, ws); });
}

gui::Dimensions UI::main(Ctx& gtx, const ipc::Status& s, const std::string& b) {
  // Taken before anything is drawn, so a click on a destination changes the page in this very
  // frame.
  nav.Update(gtx);
  // One copy decides the title, the list and the content, so the three agree throughout the frame.
  // A key other than the two tested below gives the home page.
  const std::string page = nav.Value;
  std::string title = "Orvane Stavel", subtitle = "Служба работает";
  gui::List* list = &homeList;
  if (page == "routing") {
    title = "Маршрутизация";
    subtitle = "Что идёт через Orvane, а что напрямую";
    list = &routeList;
  } else if (page == "settings") {
    title = "Настройки";
    subtitle = "Изменения применяются сразу";
    list = &setList;
  }
  // The list has left its top when its first visible item is no longer item 0, or when item 0 is
  // partly scrolled away.
  auto moved = [list] { return list->Pos.First >= 1 || list->Pos.Offset > 0; };
  const bool scrolled = moved();
  Widget content = [&](Ctx& g) {
    design::TopAppBarStyle top = design::TopAppBar(*th, bar, title);
    top.Subtitle = subtitle;
    top.Scrolled = scrolled;
    if (page != "routing" && page != "settings") {
      top.Navigation = [this](Ctx& c) {
        return design::row(c, 0, {[this](Ctx& m) { return mark(m, 40); }, space(4, 0)});
      };
    }
    Ctx c = g;
    // The minimum equals the maximum, so the column fills the whole area and the page gets all the
    // height that the bar leaves.
    c.Cs.Min = {g.Cs.Max.X, g.Cs.Max.Y};
    gui::Dimensions d = gui::Flex{gui::Axis::Vertical, gui::Align::Start}.Layout(
        c, {gui::Rigid(W(top)), gui::Flexed(1, [&](Ctx& p) {
              if (page == "routing") return routing(s, b, p);
              if (page == "settings") return settings(s, b, p);
              return home(s, b, p);
            })});
    // The list takes its wheel events after the bar is drawn: when they
    // moved it across the top, the bar follows in the next frame.
    if (moved() != scrolled) g.Invalidate();
    return d;
  };
  Ctx c = gtx;
  c.Cs.Min = c.Cs.Max;
  // A narrow window has the destinations in a bar at the bottom, a wider one in a rail at the
  // side. As the tests pin down, 599 still gets the bar, 600 gets the rail and 840 the expanded
  // rail with the email.
  if (th->Layout.Compact()) {
    design::NavigationBarStyle bar_ = design::NavigationBar(*th, nav, destinations);
    return gui::Flex{gui::Axis::Vertical, gui::Align::Start}.Layout(
        c, {gui::Flexed(1, content), gui::Rigid(W(bar_))});
  }
  design::NavigationRailStyle rail = design::NavigationRail(*th, nav, destinations);
  rail.Expanded = th->Layout.Expanded();
  if (rail.Expanded && !s.Email.empty()) {
    design::LabelStyle email = design::Muted(*th, th->Typography.BodySm, s.Email);
    email.MaxLines = 1;
    rail.Footer = [email](Ctx& g) {
      const int in = g.Dp(12);
      Ctx e = design::loose(g);
      // The label gets the width less 12 dp on each side: of 220 pixels at scale 1 it may use 196.
      // The clamp keeps the limit from going negative in a very narrow rail, and the returned
      // width includes both insets again.
      e.Cs.Max.X = std::max(0, g.Cs.Max.X - 2 * in);
      auto [call, d] = design::record(e, W(email));
      design::at(g, {in, 0}, call);
      return gui::Dimensions{{d.Size.X + 2 * in, d.Size.Y}, d.Baseline};
    };
  }
  return gui::Flex{gui::Axis::Horizontal, gui::Align::Start}.Layout(
      c, {gui::Rigid(W(rail)), gui::Flexed(1, content)});
}

void UI::logoutDialog(Ctx& gtx, const std::string& b) {
  if (cancel.Clicked(gtx)) confirm.Close();
  if (doLogout.Clicked(gtx)) {
    // The checkbox is read here, in the frame, and the job gets its own copy, so a later change of
    // the box cannot alter a sign-out already requested.
    const bool f = forget.Value;
    confirm.Close();
    act("logout", [this, f](const base::Context& ctx) { return this->b->Logout(ctx, f); });
  }
  design::DialogStyle dlg = design::Dialog(*th, confirm, "Выйти из аккаунта?");
  dlg.Icon = "logout";
  dlg.Width = 420;
  dlg.Sheet = false;
  design::ButtonStyle no = design::Button(*th, cancel, "Отмена");
  no.Variant = design::ButtonText;
  design::ButtonStyle yes = design::Button(*th, doLogout, "Выйти");
  yes.Variant = design::ButtonDanger;
  // Sign-out waits for any other job to finish; "Отмена" stays available all the time.
  yes.Disabled = !b.empty();
  dlg.Actions = {W(no), W(yes)};
  design::CheckboxStyle box = design::Checkbox(*th, forget);
  box.Label = "Удалить этот компьютер из аккаунта";
  box.Description =
      "Освободит место в лимите устройств. Без этого при следующем входе компьютер получит то же "
      "устройство";
  dlg.Layout(gtx, [&](Ctx& g) {
    return stack(g,
                 {W(design::Muted(*th, th->Typography.BodyMd,
                                  "Защищённое подключение выключится. Войти снова можно в любой "
                                  "момент.")),
                  W(box)},
                 12);
  });
}

}  // namespace stavel::ui
