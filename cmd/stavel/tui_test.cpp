#include "cmd/stavel/tui.h"

#include <gtest/gtest.h>

#include "internal/base/strings.h"

namespace stavel::cli {
namespace {

// Records what the view asked of the service.
class FakeService : public Service {
 public:
  std::vector<std::string> calls;
  ipc::Status status;
  base::Error Status(const base::Context&, ipc::Status* out) override {
    calls.push_back("status");
    *out = status;
    return {};
  }
  base::Error Wait(const base::Context&, uint64_t after, ipc::Status* out) override {
    calls.push_back("wait " + std::to_string(after));
    *out = status;
    return {};
  }
  base::Error Connect(const base::Context&) override { return Call("connect"); }
  base::Error Disconnect(const base::Context&) override { return Call("disconnect"); }
  base::Error Refresh(const base::Context&) override { return Call("refresh"); }
  base::Result<std::string> Login(const base::Context&) override {
    calls.push_back("login");
    return std::string("https://id.example/auth");
  }
  base::Error CancelLogin(const base::Context&) override { return Call("cancel"); }
  base::Error PasteLogin(const base::Context&, const std::string& a) override { return Call("paste " + a); }
  base::Error Logout(const base::Context&, bool forget) override {
    return Call(std::string("logout ") + (forget ? "true" : "false"));
  }
  base::Error Update(const base::Context&, const ipc::Settings& s) override {
    return Call("update " + ipc::Encode(s));
  }
  base::Error OpenURL(const std::string& a) override { return Call("open " + a); }

 private:
  base::Error Call(std::string c) {
    calls.push_back(std::move(c));
    return {};
  }
};

term::Key K(std::string s) {
  term::Key k;
  if (s.size() > 1 && (s == "ctrl+c" || s == "esc" || s == "enter" || s == "backspace" ||
                       s == "up" || s == "down"))
    k.name = s;
  else
    k.runes = s;
  return k;
}

ipc::Status SignedIn(size_t servers, std::string state = "disconnected") {
  ipc::Status s;
  s.Version = 0;
  s.SignedIn = true;
  s.State = state;
  for (size_t i = 0; i < servers; ++i) s.Servers.push_back({"srv" + std::to_string(i + 1), std::nullopt, 0, ""});
  return s;
}

class TuiTest : public ::testing::Test {
 protected:
  TuiTest() {
    svc = std::make_shared<FakeService>();
    styles plain = newStyles(theme::DefaultState, false, term::ColorProfile::None);
    m = newModel(svc, plain);
    m.retry = std::chrono::milliseconds(0);
  }
  // Sends one message and runs the command it gave, like the framework.
  term::Msg Step(const term::Msg& msg) {
    auto [next, cmd] = m.Update(msg);
    m = next;
    last_cmd = cmd;
    return cmd ? cmd(base::Context()) : term::Msg();
  }
  bool Quits(const term::Msg& out) { return out.type() == typeid(term::QuitMsg); }
  std::shared_ptr<FakeService> svc;
  model m;
  term::Cmd last_cmd;
};

TEST_F(TuiTest, FirstStatusThenLongPollEvenAtZero) {
  svc->status = SignedIn(2);
  term::Msg first = m.Init()(base::Context());
  term::Msg second = Step(first);
  EXPECT_EQ(svc->calls, (std::vector<std::string>{"status", "wait 0"}));
  ASSERT_TRUE(std::any_cast<statusMsg>(&second));
  // A failed status keeps the last one and asks again plainly.
  auto [after, cmd] = m.Update(statusMsg{std::nullopt, base::Error::New("broken")});
  ASSERT_TRUE(after.s);
  EXPECT_EQ(after.err.Text(), "broken");
  cmd(base::Context());
  EXPECT_EQ(svc->calls.back(), "status");
}

TEST_F(TuiTest, CursorBoundsAndServerChoice) {
  Step(statusMsg{SignedIn(2), {}});
  Step(K("j"));
  Step(K("down"));
  Step(K("j"));
  EXPECT_EQ(m.cursor, 2u);
  Step(statusMsg{SignedIn(1), {}});
  EXPECT_EQ(m.cursor, 1u);
  Step(K("enter"));
  EXPECT_EQ(svc->calls.back(), R"(update {"selected":"srv1"})");
  Step(doneMsg{"Сервер выбран", {}});
  Step(K("k"));
  Step(K("up"));
  EXPECT_EQ(m.cursor, 0u);
  Step(K("enter"));
  EXPECT_EQ(svc->calls.back(), R"(update {"selected":""})");
}

TEST_F(TuiTest, SignInModeTypesAndCancels) {
  Step(statusMsg{SignedIn(0), {}});
  m.s->SignedIn = false;
  svc->calls.clear();
  Step(K("L"));  // signed out: no sign-out question
  EXPECT_FALSE(m.confirm);
  EXPECT_EQ(m.msg, "");
  Step(K("l"));
  EXPECT_TRUE(m.login);
  EXPECT_FALSE(m.busy);
  EXPECT_EQ(svc->calls, (std::vector<std::string>{"login", "open https://id.example/auth"}));
  for (auto k : {"q", "й", " "}) EXPECT_FALSE(Quits(Step(K(k))));
  EXPECT_EQ(m.input, "qй ");
  Step(K("backspace"));
  Step(K("backspace"));
  EXPECT_EQ(m.input, "q");
  Step(K("backspace"));
  Step(K("backspace"));
  EXPECT_EQ(m.input, "");
  term::Key paste;
  paste.runes = "  http://127.0.0.1:9/callback?code=c&state=s ";
  paste.paste = true;
  Step(paste);
  Step(K("enter"));
  EXPECT_EQ(svc->calls.back(), "paste http://127.0.0.1:9/callback?code=c&state=s");
  EXPECT_EQ(m.input, "");
  EXPECT_TRUE(m.login);
  Step(K("esc"));
  EXPECT_FALSE(m.login);
  EXPECT_EQ(svc->calls.back(), "cancel");
  Step(K("l"));
  EXPECT_TRUE(Quits(Step(K("ctrl+c"))));
  // A status with the session ends sign-in mode.
  Step(statusMsg{SignedIn(0), {}});
  EXPECT_FALSE(m.login);
  EXPECT_EQ(m.msg, "Вход выполнен");
}

TEST_F(TuiTest, BusyAndSignOutQuestion) {
  Step(statusMsg{SignedIn(1, "connected"), {}});
  auto [busy, cmd] = m.Update(K("c"));
  m = busy;
  EXPECT_TRUE(m.busy);
  for (auto k : {"c", "r", "q"}) {
    auto [n, c] = m.Update(K(k));
    EXPECT_FALSE(c) << k;
  }
  EXPECT_TRUE(Quits(m.Update(K("ctrl+c")).second(base::Context())));
  cmd(base::Context());
  EXPECT_EQ(svc->calls.back(), "disconnect");
  Step(doneMsg{"Отключено", {}});
  EXPECT_EQ(m.msg, "Отключено");
  Step(K("l"));  // signed in: nothing
  EXPECT_FALSE(m.login);
  Step(K("L"));
  EXPECT_TRUE(m.confirm);
  Step(K("n"));
  EXPECT_FALSE(m.confirm);
  EXPECT_EQ(m.msg, "");
  EXPECT_EQ(svc->calls.back(), "disconnect");
  Step(K("Д"));
  Step(K("д"));
  EXPECT_EQ(svc->calls.back(), "logout false");
  Step(doneMsg{"", ipc::ProblemError("offline", "Нет связи")});
  EXPECT_EQ(m.msg, "Нет связи");
}

TEST_F(TuiTest, RussianLayoutTwins) {
  ipc::Status s = SignedIn(0);
  s.AutoConnect = true;
  Step(statusMsg{s, {}});
  Step(K("ф"));
  EXPECT_EQ(svc->calls.back(), R"(update {"auto_connect":false})");
  Step(doneMsg{"", {}});
  Step(K("к"));
  EXPECT_EQ(svc->calls.back(), "refresh");
  Step(doneMsg{"", {}});
  Step(K("с"));
  EXPECT_EQ(svc->calls.back(), "connect");
  EXPECT_EQ(m.msg, "Подключаюсь…");
  Step(doneMsg{"Подключено", {}});
  EXPECT_TRUE(Quits(Step(K("й"))));
}

TEST_F(TuiTest, ViewRowsAndStateLine) {
  EXPECT_NE(m.View().find("Загрузка…"), std::string::npos);
  ipc::Status s = SignedIn(0, "connected");
  s.Servers = {{"🇩🇪 Франкфурт", true, 42, ""},
               {"B", false, 0, "timeout"},
               {"C", std::nullopt, 0, ""},
               {std::string(40, 'x'), true, 7, ""}};
  s.Selected = "B";
  s.Active = "B";
  s.ConnectedAt = base::Time::FromUnix(1000);
  s.Up = 1536;
  s.Down = 10;
  s.Email = "a@b.c";
  ipc::Access a;
  a.Active = true;
  a.Plan = "Pro";
  a.TrafficUsed = 2048;
  a.TrafficLimit = 1 << 20;
  s.Access = a;
  m.now = [] { return base::Time::FromUnix(1000 + 3725, 600000000); };
  Step(statusMsg{s, {}});
  std::string v = term::StripANSI(m.View());
  EXPECT_NE(v.find(" ЗАЩИЩЕНО   B  ·  1h2m6s  ·  ↑ 1,5 КБ ↓ 10 Б"), std::string::npos) << v;
  EXPECT_NE(v.find("│  ▸   Автоматически" + std::string(34 - 13, ' ') + " самый быстрый"), std::string::npos) << v;
  EXPECT_NE(v.find("    🇩🇪 Франкфурт" + std::string(34 - 12, ' ') + " 42 мс"), std::string::npos) << v;
  EXPECT_NE(v.find("  ✓ B" + std::string(33, ' ') + " не отвечает"), std::string::npos) << v;
  EXPECT_NE(v.find("    C" + std::string(33, ' ') + " —"), std::string::npos) << v;
  EXPECT_NE(v.find(std::string(40, 'x') + " 7 мс"), std::string::npos) << v;
  EXPECT_NE(v.find("a@b.c · Pro · трафик 2,0 КБ из 1,0 МБ"), std::string::npos) << v;
  EXPECT_NE(v.find("L выйти из аккаунта   q закрыть\n"), std::string::npos) << v;
  EXPECT_NE(v.find("╭"), std::string::npos);
  // The delays in their styles: a server that did not answer in `bad`.
  model c = m;
  c.st = newStyles(theme::DefaultState, false, term::ColorProfile::TrueColor);
  std::string coloured = c.View();
  EXPECT_NE(coloured.find(c.st.bad.Render("не отвечает")), std::string::npos);
  EXPECT_NE(coloured.find(c.st.accent.Render("42 мс")), std::string::npos);
  EXPECT_NE(coloured.find(c.st.muted.Render("—")), std::string::npos);
}

// Names, plans, messages and the sign-in address come from outside: the
// view shows their control characters as stand-ins; only the view's own
// styles put escape sequences on the screen.
TEST_F(TuiTest, OutsideTextShowsItsControlsAsStandIns) {
  ipc::Status s = SignedIn(0, "connected");
  s.Servers = {{"\x1b]0;pwned\x07Франкфурт", true, 42, ""},
               {"\x1b[2J\x1b[31mАмстердам", false, 0, ""},
               {"\x1b]52;c;cHduZWQ=\x07Рига", std::nullopt, 0, ""},
               {"\u009b2JВена", true, 1, ""},
               {"Берлин\rПАРИЖ\b\b", true, 2, ""}};
  s.Active = s.Servers[0].Name;
  s.Email = "anna\x1b[8m@example.org";
  ipc::Access a;
  a.Reason = "\x1b]52;c;Zm9v\x07истёк";
  s.Access = a;
  s.Error = "сбой\u009b31m\r\n";
  Step(statusMsg{s, {}});
  Step(doneMsg{"", base::Error::New("нет\x1b[?1049l связи")});
  const std::string raw = m.View();
  // Only the view's own colour sequences: no OSC, no BEL, CR or BS, none of
  // the outside sequences, no C1 control.
  for (std::string_view bad :
       {"\x1b]", "\x07", "\r", "\b", "\x1b[2J", "\x1b[?1049l", "\x1b[8m", "\x1b[31m", "\u009b"})
    EXPECT_EQ(raw.find(bad), std::string::npos) << bad;
  std::string v = term::StripANSI(raw);
  for (std::string_view want :
       {"\uFFFD]0;pwned\uFFFDФранкфурт", "\uFFFD[2J\uFFFD[31mАмстердам", "\uFFFD2JВена",
        "Берлин\uFFFDПАРИЖ\uFFFD\uFFFD", "anna\uFFFD[8m@example.org", "\uFFFD]52;c;Zm9v\uFFFDистёк",
        "сбой\uFFFD31m\uFFFD\uFFFD", "нет\uFFFD[?1049l связи"})
    EXPECT_NE(v.find(want), std::string::npos) << want << "\n" << v;
  for (char c : v) {
    ASSERT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
  }
  // The rows keep their alignment: each stand-in is one character.
  EXPECT_NE(v.find("    \uFFFD2JВена" + std::string(34 - 7, ' ') + " 1 мс"), std::string::npos)
      << v;

  // The sign-in screen: the address and what is typed.
  s = ipc::Status{};
  s.Login = "https://id.example/auth?x=\x1b[2J";
  Step(statusMsg{s, {}});
  Step(K("l"));
  Step(K("a\x07"));
  v = m.View();
  EXPECT_EQ(v.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(v.find("\x07"), std::string::npos);
  v = term::StripANSI(v);
  EXPECT_NE(v.find("https://id.example/auth?x=\uFFFD[2J"), std::string::npos) << v;
  EXPECT_NE(v.find("> a\uFFFD█"), std::string::npos) << v;
}

// The clock ticks only while connected, one chain at a time, and stops
// when the connection ends.
TEST_F(TuiTest, ClockTicksOnlyWhileConnected) {
  auto [idle, c0] = m.Update(statusMsg{SignedIn(1), {}});
  EXPECT_FALSE(idle.ticking);
  ASSERT_TRUE(c0);
  EXPECT_NO_THROW((void)std::any_cast<statusMsg>(c0(base::Context())));  // a lone status poll

  ipc::Status on = SignedIn(1, "connected");
  on.ConnectedAt = base::Time::FromUnix(100);
  m.now = [] { return base::Time::FromUnix(100, 400000000); };
  auto [conn, c1] = m.Update(statusMsg{on, {}});
  EXPECT_TRUE(conn.ticking);
  auto batch = std::any_cast<term::BatchMsg>(c1(base::Context()));
  EXPECT_EQ(batch.cmds.size(), 2u);  // the next poll and the tick
  // Another status while the tick is out starts no second chain.
  auto [again, c2] = conn.Update(statusMsg{on, {}});
  EXPECT_TRUE(again.ticking);
  EXPECT_NO_THROW((void)std::any_cast<statusMsg>(c2(base::Context())));
  // The tick sleeps until the rounded age changes (0.4 s: for 0.1 s).
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_NO_THROW((void)std::any_cast<TickMsg>(conn.tick()(base::Context())));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  auto [next, c3] = conn.Update(TickMsg{});
  EXPECT_TRUE(next.ticking);
  EXPECT_TRUE(c3);
  // Disconnected: the chain ends at its next tick.
  auto [off, c4] = next.Update(statusMsg{SignedIn(1), {}});
  auto [stopped, c5] = off.Update(TickMsg{});
  EXPECT_FALSE(stopped.ticking);
  EXPECT_FALSE(c5);
}

// A terminal below the least size shows one line saying so; a larger one
// gets the whole view, however long its lines (the loop cuts them).
TEST_F(TuiTest, SmallTerminalShowsAHint) {
  Step(statusMsg{SignedIn(2), {}});
  Step(term::WindowSize{30, 30});
  EXPECT_EQ(m.View(), "Окно терминала слишком мало");
  Step(term::WindowSize{120, 5});
  EXPECT_EQ(m.View(), "Окно терминала слишком мало");
  Step(term::WindowSize{10, 5});
  EXPECT_EQ(m.View(), "Окно терми");
  Step(term::WindowSize{kMinWidth, kMinHeight});
  EXPECT_NE(term::StripANSI(m.View()).find("Автоматически"), std::string::npos);
}

// A request that ran out of time or was cancelled shows the clients'
// Russian words in the view, not the library's English.
TEST_F(TuiTest, TimeOutsAndFailuresInRussian) {
  Step(statusMsg{SignedIn(1), {}});
  Step(doneMsg{"Обновлено", base::ErrDeadlineExceeded});
  std::string v = term::StripANSI(m.View());
  EXPECT_NE(v.find("время ожидания истекло"), std::string::npos) << v;
  EXPECT_EQ(v.find("deadline"), std::string::npos) << v;
  m = newModel(svc, m.st);
  Step(statusMsg{std::nullopt, base::ErrCanceled});
  v = term::StripANSI(m.View());
  EXPECT_NE(v.find("операция отменена"), std::string::npos) << v;
}

// The key help fits the terminal: one line where it can, two (with brief
// words from 40 columns down) where it cannot; every key stays.
TEST_F(TuiTest, KeyHelpFitsTheWidth) {
  Step(statusMsg{SignedIn(2), {}});
  const std::string full =
      "c подключить/отключить   ↑↓ Enter сервер   a автозапуск   r обновить   "
      "L выйти из аккаунта   q закрыть";
  for (int width : {0, 120, 102, 101, 80, 60, 41, 40}) {
    SCOPED_TRACE(width);
    if (width) Step(term::WindowSize{width, 30});
    const std::string help = term::StripANSI(m.help());
    const std::vector<std::string> lines = base::Split(help, "\n");
    if (width == 0 || width >= 102) {
      EXPECT_EQ(help, full);
    } else {
      EXPECT_EQ(lines.size(), 2u) << help;
    }
    for (const std::string& l : lines) {
      if (width) {
        EXPECT_LE(term::Width(l), width) << l;
      }
    }
    for (const char* key : {"c ", "↑↓ Enter ", "a ", "r ", "L ", "q "})
      EXPECT_NE(help.find(key), std::string::npos) << key;
    EXPECT_NE(term::StripANSI(m.View()).find(help + "\n"), std::string::npos);
  }
}

// The sign-in address goes out whole, marked for the terminal to wrap;
// the frame at 40 columns holds every character of it.
TEST_F(TuiTest, SignInAddressWrapsWhole) {
  ipc::Status s;
  s.Login = "https://id.orvane.example/oauth2/auth?" + std::string(300, 'x') + "&end=1";
  Step(statusMsg{s, {}});
  Step(term::WindowSize{40, 20});
  const std::string v = m.View();
  const size_t at = v.find(std::string(term::kWrap));
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(term::StripANSI(v.substr(at + term::kWrap.size(), v.find('\n', at) - at - 1)), s.Login);
  const std::string frame = term::StripANSI(term::Frame(v, 40, 20, true));
  EXPECT_NE(frame.find(s.Login), std::string::npos);
}

// What a browser's address bar copies may carry no-break spaces.
TEST_F(TuiTest, PasteTrimsUnicodeWhiteSpace) {
  Step(statusMsg{SignedIn(0), {}});
  svc->status.SignedIn = false;
  Step(statusMsg{svc->status, {}});
  Step(K("l"));
  ASSERT_TRUE(m.login);
  term::Key paste;
  paste.runes = "\u00a0 http://127.0.0.1:5/callback?code=c\u2003\n";
  paste.paste = true;
  Step(paste);
  Step(K("enter"));
  EXPECT_EQ(svc->calls.back(), "paste http://127.0.0.1:5/callback?code=c");
}

TEST(TuiStyles, SeedAndBackground) {
  theme::State unknown{"light", "nonsense"};
  styles a = newStyles(unknown, false, term::ColorProfile::TrueColor);
  styles b = newStyles(theme::State{"dark", "egret"}, false, term::ColorProfile::TrueColor);
  EXPECT_EQ(a.title.Render("x"), b.title.Render("x"));
  styles dark = newStyles(theme::State{"light", "egret"}, true, term::ColorProfile::TrueColor);
  EXPECT_NE(dark.title.Render("x"), b.title.Render("x"));
  tokens::Colors dc = tokens::DarkColors(tokens::NewPalettes(theme::Seed("egret").Hue(), theme::Seed("egret").Chroma()));
  EXPECT_NE(dark.bad.Render("x").find(base::Sprintf("38;2;%d;%d;%d", dc.Error.R, dc.Error.G, dc.Error.B)),
            std::string::npos);
  EXPECT_EQ(hex(tokens::Color{1, 171, 255, 0}), "#01abff");
}

}  // namespace
}  // namespace stavel::cli
