/*
 * Runs the interactive terminal screen: Update takes a message and returns a changed copy of the
 * model with a command to run, and View draws text from the model. Commands are closures that call
 * the service and report back as messages. One chain of status calls keeps the data fresh, each
 * started when the previous one has answered, and a chain of ticks moves the clock while the state
 * is connected. Key presses pass through the modes in a fixed order: sign-in, confirmation, busy,
 * then the ordinary shortcuts.
 */
#include "cmd/stavel/tui.h"

#include <unistd.h>

#include <thread>

#include "cmd/stavel/cli.h"
#include "internal/base/strings.h"
#include "internal/osutil/osutil.h"
#include "internal/ui/format.h"

namespace stavel::cli {

namespace {

using namespace std::chrono_literals;

// Adapts the ipc client to the Service interface the model works with. OpenURL alone does not go
// through the client: osutil handles it in this process.
class clientService : public Service {
 public:
  explicit clientService(std::shared_ptr<ipc::Client> c) : c_(std::move(c)) {}
  base::Error Status(const base::Context& ctx, ipc::Status* out) override {
    return c_->Status(ctx, out);
  }
  base::Error Wait(const base::Context& ctx, uint64_t after, ipc::Status* out) override {
    return c_->Wait(ctx, after, out);
  }
  base::Error Connect(const base::Context& ctx) override { return c_->Connect(ctx); }
  base::Error Disconnect(const base::Context& ctx) override { return c_->Disconnect(ctx); }
  base::Error Refresh(const base::Context& ctx) override { return c_->Refresh(ctx); }
  base::Result<std::string> Login(const base::Context& ctx) override { return c_->Login(ctx); }
  base::Error CancelLogin(const base::Context& ctx) override { return c_->CancelLogin(ctx); }
  base::Error PasteLogin(const base::Context& ctx, const std::string& a) override {
    return c_->PasteLogin(ctx, a);
  }
  base::Error Logout(const base::Context& ctx, bool forget) override {
    return c_->Logout(ctx, forget);
  }
  base::Error Update(const base::Context& ctx, const ipc::Settings& s) override {
    return c_->Update(ctx, s);
  }
  base::Error OpenURL(const std::string& a) override { return osutil::OpenURL(a); }

 private:
  std::shared_ptr<ipc::Client> c_;
};

// Code points of s.
std::vector<std::string> Runes(std::string_view s) {
  // The lead byte gives the length; continuation bytes are not checked. An invalid lead byte
  // counts as a piece of its own and a sequence cut off at the end is shortened, so the pieces
  // always add up to s, which backspace relies on. The bytes 61 D0 B4 give two pieces, of 1 and 2
  // bytes.
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80             ? 1
                 : (c & 0xE0) == 0xC0 ? 2
                 : (c & 0xF0) == 0xE0 ? 3
                 : (c & 0xF8) == 0xF0 ? 4
                                      : 1;
    if (i + len > s.size()) len = s.size() - i;
    out.emplace_back(s.substr(i, len));
    i += len;
  }
  return out;
}

// The comparison is exact, so case counts: l signs in and L signs out.
bool Is(const term::Key& k, std::initializer_list<std::string_view> names) {
  std::string s = k.String();
  for (auto n : names)
    if (s == n) return true;
  return false;
}

// False as well until the first status has arrived, so callers may read m.s after a true result.
bool SignedIn(const model& m) { return m.s && m.s->SignedIn; }
bool Connected(const model& m) { return SignedIn(m) && m.s->State == "connected"; }

}  // namespace

std::shared_ptr<Service> ClientService(std::shared_ptr<ipc::Client> c) {
  return std::make_shared<clientService>(std::move(c));
}

// Two lowercase digits per channel: 255, 0, 16 becomes #ff0010.
std::string hex(const tokens::Color& c) { return base::Sprintf("#%02x%02x%02x", c.R, c.G, c.B); }

styles newStyles(const theme::State& saved, bool dark, term::ColorProfile profile) {
  tokens::Palettes p = tokens::NewPalettes(saved.Seed.Hue(), saved.Seed.Chroma());
  tokens::Colors c = dark ? tokens::DarkColors(p) : tokens::LightColors(p);
  styles s;
  // Every style starts from a fresh one carrying the profile, so no attribute leaks from one style
  // to the next.
  auto base = [&] {
    term::Style st;
    st.Profile(profile);
    return st;
  };
  s.title = base().Bold().Foreground(hex(c.Primary));
  s.muted = base().Foreground(hex(c.OnSurfaceVariant));
  s.ok = base()
             .Bold()
             .Foreground(hex(c.OnSuccessContainer))
             .Background(hex(c.SuccessContainer))
             .PaddingLeft(1)
             .PaddingRight(1);
  s.warn = base()
               .Bold()
               .Foreground(hex(c.OnPrimaryContainer))
               .Background(hex(c.PrimaryContainer))
               .PaddingLeft(1)
               .PaddingRight(1);
  s.bad = base().Foreground(hex(c.Error));
  s.accent = base().Foreground(hex(c.Primary));
  s.selected = base().Foreground(hex(c.OnSecondaryContainer)).Background(hex(c.SecondaryContainer));
  s.key = base().Bold().Foreground(hex(c.Primary));
  s.box = base().RoundedBorder(hex(c.OutlineVariant)).PaddingLeft(2).PaddingRight(2);
  return s;
}

model newModel(std::shared_ptr<Service> c, styles st) {
  model m;
  m.c = std::move(c);
  m.st = std::move(st);
  return m;
}

// No version is known yet, so the chain begins with a plain Status call.
term::Cmd model::Init() const { return wait(std::nullopt); }

term::Cmd model::wait(std::optional<uint64_t> after) const {
  // Copies rather than this: Update returns new models, and the one that made the command may be
  // gone when it runs.
  auto c = this->c;
  auto retry = this->retry;
  return [c, after, retry](const base::Context& parent) -> term::Msg {
    auto [ctx, cancel] = base::WithTimeout(parent, 40s);
    ipc::Status s;
    base::Error err = after ? c->Wait(ctx, *after, &s) : c->Status(ctx, &s);
    cancel();
    // The pause comes before the message is returned, so a failing service is asked again after
    // the retry interval and not in a tight loop. It sleeps on parent because ctx has just been
    // cancelled.
    if (err) {
      (void)parent.Sleep(retry);
      return statusMsg{std::nullopt, err};
    }
    return statusMsg{s, {}};
  };
}

term::Cmd model::tick() const {
  // The time is shown in whole seconds, rounded: it changes at every half
  // second of the connection's age.
  auto age =
      std::chrono::duration_cast<std::chrono::milliseconds>(now().Sub(s ? s->ConnectedAt : now()));
  if (age.count() < 0) age = std::chrono::milliseconds(0);
  // At an age of 2300 ms this is 1000 - 800 + 5 = 205, so the tick lands at 2505 ms, just after
  // the rounded value turns from 2 to 3. The extra 5 ms keep it from landing ahead of the change.
  auto delay = std::chrono::milliseconds(1000 - (age.count() + 500) % 1000 + 5);
  return [delay](const base::Context& ctx) -> term::Msg {
    (void)ctx.Sleep(delay);
    return TickMsg{};
  };
}

// The text becomes the message line on success; on an error Update shows the error's text in its
// place. Setting busy is left to the caller, since the sign-in commands run without it.
term::Cmd model::do_(std::string text,
                     std::function<base::Error(const base::Context&)> action) const {
  return [text = std::move(text),
          action = std::move(action)](const base::Context& parent) -> term::Msg {
    auto [ctx, cancel] = base::WithTimeout(parent, 120s);
    base::Error err = action(ctx);
    cancel();
    return doneMsg{text, err};
  };
}

std::pair<model, term::Cmd> model::Update(const term::Msg& msg) const {
  model m = *this;
  if (auto* sm = std::any_cast<statusMsg>(&msg)) {
    // The last status is kept, so the screen stays up during an outage; View shows err only while
    // there is no status at all. The next call passes no version and so starts again from the
    // current state.
    if (sm->err) {
      m.err = sm->err;
      return {m, m.wait(std::nullopt)};
    }
    m.s = sm->s;
    m.err = {};
    // The cursor runs from 0 to Servers.size(): row 0 is the automatic choice and row i is server
    // i - 1. When the list shrinks to 3 servers, a cursor at 5 moves to 3, the last row; key()
    // indexes the list relying on this.
    if (m.cursor > m.s->Servers.size()) m.cursor = m.s->Servers.size();
    // Sign-in mode ends when a status reports the account, not when the Login or PasteLogin call
    // returns.
    if (m.login && m.s->SignedIn) {
      m.login = false;
      m.input.clear();
      m.msg = "Вход выполнен";
    }
    // Each statusMsg must start exactly one new wait, here and in the error branch. With none the
    // screen would stop following the service, and with two the calls would double up.
    term::Cmd next = m.wait(m.s->Version);
    // The clock runs only while connected; one tick chain at a time.
    if (Connected(m) && !m.ticking) {
      m.ticking = true;
      next = term::Batch({next, m.tick()});
    }
    return {m, next};
  }
  if (std::any_cast<TickMsg>(&msg)) {
    // The chain ends here once the connection is gone. Clearing the flag lets the next connected
    // status start a new one.
    m.ticking = Connected(m);
    return {m, m.ticking ? m.tick() : nullptr};
  }
  if (auto* ws = std::any_cast<term::WindowSize>(&msg)) {
    m.width = ws->width;
    m.height = ws->height;
    return {m, nullptr};
  }
  if (auto* dm = std::any_cast<doneMsg>(&msg)) {
    // Only the message and the busy flag change here; the result of the action itself reaches the
    // screen with a later status.
    m.busy = false;
    m.msg = dm->err ? ipc::UserText(dm->err) : dm->msg;
    return {m, nullptr};
  }
  if (auto* k = std::any_cast<term::Key>(&msg)) return key(*k);
  return {m, nullptr};
}

std::pair<model, term::Cmd> model::key(const term::Key& k) const {
  model m = *this;
  auto c = this->c;
  if (k.String() == "ctrl+c") return {m, term::QuitCmd()};

  // Comes before the shortcuts because an address contains their letters: q or c must be typed
  // here, not obeyed.
  if (m.login) {
    if (k.name.empty()) {
      m.input += k.runes;
      return {m, nullptr};
    }
    if (k.name == "backspace") {
      auto r = Runes(m.input);
      // Removes a whole code point: a Cyrillic letter takes two bytes, and dropping just one would
      // leave a broken sequence in the input.
      if (!r.empty()) m.input.resize(m.input.size() - r.back().size());
      return {m, nullptr};
    }
    // Sign-in mode stays on after Enter, so if the address is refused the error appears under the
    // prompt and another can be pasted.
    if (k.name == "enter") {
      std::string addr(base::TrimUnicodeSpace(m.input));
      m.input.clear();
      return {m, m.do_("Адрес принят, вход завершается…",
                       [c, addr](const base::Context& ctx) { return c->PasteLogin(ctx, addr); })};
    }
    if (k.name == "esc") {
      m.login = false;
      m.input.clear();
      return {m,
              m.do_("Вход отменён", [c](const base::Context& ctx) { return c->CancelLogin(ctx); })};
    }
    return {m, nullptr};
  }

  if (m.confirm) {
    // One key answers the question, whichever it is. Anything but a yes is used up by the refusal,
    // so q here does not quit.
    m.confirm = false;
    if (Is(k, {"y", "д"})) {
      m.busy = true;
      return {m, m.do_("Вы вышли из аккаунта",
                       [c](const base::Context& ctx) { return c->Logout(ctx, false); })};
    }
    m.msg.clear();
    return {m, nullptr};
  }

  // Keys pressed during an action are dropped, not queued, until its doneMsg arrives. Ctrl+C still
  // quits, being checked above.
  if (m.busy) return {m, nullptr};

  size_t n = m.s ? m.s->Servers.size() : 0;
  if (Is(k, {"q", "й", "esc"})) return {m, term::QuitCmd()};
  if (Is(k, {"r", "к"})) {
    m.busy = true;
    return {m, m.do_("Обновлено", [c](const base::Context& ctx) { return c->Refresh(ctx); })};
  }
  if (Is(k, {"j", "down"})) {
    // Stops at n, not n - 1, because the automatic row comes on top of the n servers.
    if (m.cursor < n) ++m.cursor;
    return {m, nullptr};
  }
  if (Is(k, {"k", "up"})) {
    if (m.cursor > 0) --m.cursor;
    return {m, nullptr};
  }
  if (Is(k, {"L", "Д"})) {
    if (SignedIn(m)) {
      m.confirm = true;
      m.msg = "Выйти из аккаунта? y — да, любая другая клавиша — нет";
    }
    return {m, nullptr};
  }
  if (Is(k, {"l", "д"})) {
    if (!SignedIn(m)) {
      m.login = true;
      // The text is empty because the sign-in page carries its own instructions. If Login fails no
      // browser is opened, and its error becomes the message.
      return {m, m.do_("", [c](const base::Context& ctx) -> base::Error {
                auto url = c->Login(ctx);
                if (!url) return url.error();
                // Shown: the address is on the screen to open by hand.
                return c->OpenURL(*url);
              })};
    }
    return {m, nullptr};
  }
  if (Is(k, {"c", "с", " "})) {
    if (!SignedIn(m)) return {m, nullptr};
    m.busy = true;
    // Any state other than disconnected sends Disconnect, so pressing the key while connecting
    // calls off the attempt.
    if (m.s->State != "disconnected") {
      return {m, m.do_("Отключено", [c](const base::Context& ctx) { return c->Disconnect(ctx); })};
    }
    m.msg = "Подключаюсь…";
    return {m, m.do_("Подключено", [c](const base::Context& ctx) { return c->Connect(ctx); })};
  }
  if (Is(k, {"a", "ф"})) {
    if (!m.s) return {m, nullptr};
    m.busy = true;
    // The new value is the opposite of the last status. The model is not changed here, so the view
    // shows the setting only once the service reports it.
    bool on = !m.s->AutoConnect;
    ipc::Settings set;
    set.AutoConnect = on;
    return {m, m.do_(on ? "Подключаться при старте: да" : "Подключаться при старте: нет",
                     [c, set](const base::Context& ctx) { return c->Update(ctx, set); })};
  }
  if (k.String() == "enter") {
    if (!m.s || m.s->Servers.empty()) return {m, nullptr};
    m.busy = true;
    ipc::Settings set;
    // An empty name stands for the automatic choice, as in View. Cursor 2 sends the name of
    // Servers[1].
    set.Selected = m.cursor == 0 ? std::string() : m.s->Servers[m.cursor - 1].Name;
    return {m, m.do_("Сервер выбран",
                     [c, set](const base::Context& ctx) { return c->Update(ctx, set); })};
  }
  return {m, nullptr};
}

namespace {

// A text from outside (the service, the backend) or typed by the user, as it
// may stand on one line of the view.
std::string shown(std::string_view s) { return base::Printable(s); }

}  // namespace

std::string model::help() const {
  struct item {
    const char* key;
    const char* full;
    const char* brief;
  };
  static constexpr item items[] = {
      {"c", "подключить/отключить", "вкл/выкл"},
      {"↑↓ Enter", "сервер", "сервер"},
      {"a", "автозапуск", "автостарт"},
      {"r", "обновить", "обновить"},
      {"L", "выйти из аккаунта", "выйти из акк."},
      {"q", "закрыть", "закрыть"},
  };
  // The items on as few lines as the width allows: the full words with three
  // blanks between them on one or two lines, else the brief ones with two.
  auto pack = [&](bool brief) {
    const std::string gap = brief ? "  " : "   ";
    std::vector<std::string> lines;
    std::string line;
    int w = 0;
    for (const item& it : items) {
      const std::string text = std::string(" ") + (brief ? it.brief : it.full);
      const int iw = term::Width(it.key) + term::Width(text);
      // The first item of a line is placed even if it is too wide, and a width of 0 means no
      // wrapping. At 80 columns the full items c to r take 68; L would need 3 + 19 more, 90 in
      // all, and so opens the second line.
      if (w > 0 && width > 0 && w + term::Width(gap) + iw > width) {
        lines.push_back(line);
        line.clear();
        w = 0;
      }
      if (w > 0) {
        line += gap;
        w += term::Width(gap);
      }
      // The widths above come from the plain key and text, since styling codes take up no columns.
      line += st.key.Render(it.key) + text;
      w += iw;
    }
    lines.push_back(line);
    return lines;
  };
  std::vector<std::string> lines = pack(false);
  // The brief form is the last resort and is used however many lines it takes.
  if (lines.size() > 2) lines = pack(true);
  return base::Join(lines, "\n");
}

std::string model::View() const {
  // A size of 0 counts as unknown, and the full view is drawn.
  if (width > 0 && height > 0 && (width < kMinWidth || height < kMinHeight)) {
    return term::Clip("Окно терминала слишком мало", width);
  }
  std::string b = st.title.Render("Orvane Stavel") + "\n\n";
  // Everything after this block reads s without a check.
  if (!s) {
    if (err) {
      b += st.bad.Render(shown(ipc::UserText(err))) + "\n\n" +
           st.muted.Render("Ждём службу… (q — выход)") + "\n";
    } else {
      b += st.muted.Render("Загрузка…");
    }
    return b;
  }
  // A sign-in the service reports as pending is shown too, even if it was not started from this
  // screen.
  if (login || (!s->SignedIn && !s->Login.empty())) {
    b += "Откройте в браузере и войдите:\n\n";
    // The address is the one text that wraps: it must stay whole to be
    // copied to a browser elsewhere.
    b += std::string(term::kWrap) + st.accent.Render(shown(s->Login)) + "\n\n";
    b += st.muted.Render(
             "Если браузер на другом компьютере: после входа скопируйте адрес из его строки") +
         "\n";
    b += st.muted.Render("(http://127.0.0.1:…) и вставьте сюда, затем Enter. Esc — отмена.") +
         "\n\n";
    b += "> " + shown(input) + "█";
    if (!msg.empty()) b += "\n\n" + st.muted.Render(shown(msg));
    return b;
  }
  if (!s->SignedIn) {
    b += "Вход не выполнен.\n\n";
    b += st.key.Render("l") + " войти   " + st.key.Render("q") + " выход\n";
    return b;
  }
  // The state line.
  if (s->State == "connected") {
    auto since = now().Sub(s->ConnectedAt);
    // The same clamp as in tick: a start time ahead of the local clock shows as zero, not as a
    // negative duration.
    if (since.count() < 0) since = std::chrono::nanoseconds(0);
    b += st.ok.Render("ЗАЩИЩЕНО") + "  " + shown(s->Active) +
         st.muted.Render(base::Sprintf("  ·  %s  ·  ↑ %s ↓ %s", Duration(since), ui::bytes(s->Up),
                                       ui::bytes(s->Down)));
  } else if (s->State == "connecting") {
    b += st.warn.Render("ПОДКЛЮЧЕНИЕ");
  } else {
    b += st.muted.Render("ОТКЛЮЧЕНО  трафик идёт напрямую");
  }
  b += "\n\n";
  // The server box.
  auto row = [&](size_t i, bool marked, const std::string& name, const std::string& right) {
    // The tick marks the server in the settings, the arrow the cursor; they can be on different
    // rows. Each has a blank of equal width in its place, so a row does not shift when the cursor
    // moves.
    std::string text = base::Sprintf("%s%-34s %s", marked ? "✓ " : "  ", name, right);
    if (i == cursor) return st.selected.Render("▸ " + text);
    return "  " + text;
  };
  std::vector<std::string> rows;
  rows.push_back(row(0, s->Selected.empty(), "Автоматически", st.muted.Render("самый быстрый")));
  for (size_t i = 0; i < s->Servers.size(); ++i) {
    const ipc::Server& sv = s->Servers[i];
    // Alive has three cases: unset gives a dash, true the delay, false the text for no answer.
    std::string right;
    if (!sv.Alive)
      right = st.muted.Render("—");
    else if (*sv.Alive)
      right = st.accent.Render(base::Sprintf("%d мс", sv.Delay));
    else
      right = st.bad.Render("не отвечает");
    // With nothing selected only the automatic row is marked, even if a server's name is empty.
    // The raw names are compared; shown() affects just what is drawn.
    rows.push_back(
        row(i + 1, !s->Selected.empty() && sv.Name == s->Selected, shown(sv.Name), right));
  }
  b += st.box.Render(base::Join(rows, "\n")) + "\n\n";
  if (s->Access) {
    const ipc::Access& a = *s->Access;
    std::string plan = a.Active ? shown(a.Plan) : "нет доступа: " + st.bad.Render(shown(a.Reason));
    std::string until = a.ExpiresAt ? " до " + Date(*a.ExpiresAt) : "";
    std::string traffic = ui::bytes(a.TrafficUsed);
    // A limit below 1 is left out, so only the used amount appears.
    if (a.TrafficLimit >= 1) traffic += " из " + ui::bytes(a.TrafficLimit);
    b += st.muted.Render(
             base::Sprintf("%s · %s%s · трафик %s", shown(s->Email), plan, until, traffic)) +
         "\n";
  }
  if (s->AutoConnect) b += st.muted.Render("Подключается при старте системы") + "\n";
  if (!s->Error.empty()) b += st.bad.Render(shown(s->Error)) + "\n";
  if (!msg.empty()) b += st.accent.Render(shown(msg)) + "\n";
  b += "\n";
  b += help();
  b += "\n";
  return b;
}

base::Error tui(std::shared_ptr<ipc::Client> c) {
  // Asked before the Program starts, and once: the choice of dark or light colours holds for the
  // whole run.
  bool dark = term::HasDarkBackground(0, 1, std::chrono::milliseconds(300));
  model m =
      newModel(ClientService(std::move(c)), newStyles(theme::Load(), dark, term::DetectProfile()));
  term::Program<model> p(std::move(m));
  auto r = p.Run();
  if (!r) return r.error();
  return {};
}

}  // namespace stavel::cli
