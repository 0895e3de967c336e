/*
 * Drives the UI without a window: a test typically builds a UI, gives it a status, draws
 * off-screen frames and checks the texts, the input areas, the links opened or the calls on a
 * FakeBackend. A click or key only reaches the router; the next frame reads it, so tests draw once
 * more before they look at the outcome. Actions run beside the test, which then waits through
 * eventually until busy_() is empty. Some tests pass the status straight to a page method; others
 * go through SetStatus and draw the whole window.
 */
#include <gtest/gtest.h>

#include "internal/ui/fake_test.h"
#include "internal/ui/frame_test.h"
#include "internal/ui/text.h"

namespace stavel::ui {
namespace {

using namespace std::chrono_literals;
using testing::click;
using testing::draw;

StatusPtr ptr(ipc::Status s) { return std::make_shared<const ipc::Status>(std::move(s)); }

// One location chosen by hand with no ping result yet, and one that answered in 42 ms and has no
// flag in its name; Active stays unset.
ipc::Status withServers() {
  ipc::Status s = signedIn("disconnected", 1);
  s.Servers = {{"🇳🇱 Нидерланды Raw", std::nullopt, 0, ""}, {"Без флага", true, 42, ""}};
  s.Selected = "🇳🇱 Нидерланды Raw";
  return s;
}

// Collects the links the UI opens in place of a browser. The handler keeps this, so the object
// must stay where it is for as long as the UI may open links.
struct opened {
  std::vector<std::string> urls;
  void bind(UI& ui) {
    ui.OpenURL = [this](const std::string& u) {
      urls.push_back(u);
      return base::Error{};
    };
  }
};

// ---- home -----------------------------------------------------------------

TEST(UIHome, ConnectionLook) {
  struct row {
    const char *state, *busy, *title, *badge;
    design::BadgeTone tone;
    bool progress;
  };
  // The running action outranks the state in the first two rows; "select" is an action too, yet
  // leaves the connected look alone.
  const row rows[] = {
      {"connected", "disconnect", "Отключение…", "отключение", design::BadgePrimary, true},
      {"disconnected", "connect", "Подключение…", "подключение", design::BadgePrimary, true},
      {"connecting", "", "Подключение…", "подключение", design::BadgePrimary, true},
      {"connected", "", "Подключено", "защищено", design::BadgeSuccess, false},
      {"connected", "select", "Подключено", "защищено", design::BadgeSuccess, false},
      {"disconnected", "", "Отключено", "выкл", design::BadgeNeutral, false},
  };
  for (const auto& r : rows) {
    const ConnectionLook l = lookOf(signedIn(r.state, 1), r.busy);
    EXPECT_EQ(l.Title, r.title) << r.state << "/" << r.busy;
    EXPECT_EQ(l.Badge, r.badge) << r.state << "/" << r.busy;
    EXPECT_EQ(l.Tone, r.tone) << r.state << "/" << r.busy;
    EXPECT_EQ(l.Progress, r.progress) << r.state << "/" << r.busy;
  }
}

// The power button, a custom focusable area, draws the buttons' focus ring
// while it holds the keyboard focus, and only then.
TEST(UIHome, PowerButtonDrawsAFocusRing) {
  UI ui(nullptr, nullptr, "v0.4.3");
  ui.SetStatus(ptr(signedIn("disconnected", 1)), {});
  gui::Router r;
  // Draws a frame and counts strokes by colour and width alone, so another 3 wide stroke in the
  // primary colour anywhere on the page would count too. The list is read after Layout has filled
  // it.
  auto rings = [&] {
    int n = 0;
    gui::Frame f = gui::RenderOffscreen(
        {1000, 800}, {1, 1}, std::chrono::system_clock::now(),
        [&](gui::Context& g) {
          ui.Layout(g);
          const gui::Color primary{ui.Theme().Colors.Primary.R, ui.Theme().Colors.Primary.G,
                                   ui.Theme().Colors.Primary.B, ui.Theme().Colors.Primary.A};
          for (const gui::Op& o : g.O->List())
            if (auto* s = std::get_if<gui::op::Stroke>(&o); s && s->C == primary && s->Width == 3)
              ++n;
        },
        &r);
    return n;
  };
  EXPECT_EQ(rings(), 0);
  // The focus tag must be the gui::Clickable address, the same as power() puts in its area; the
  // next frame then shows the ring.
  r.Focus(static_cast<const gui::Clickable*>(&ui.toggle));
  EXPECT_EQ(rings(), 1);
}

TEST(UIHome, LocationTileStaysWhileDisconnecting) {
  UI ui(nullptr, nullptr, "v0.4.3");
  // home is called directly with this status: the tile needs Active set, the automatic text needs
  // Selected empty, and 42 мс comes from the second server, the one with Alive true.
  ipc::Status s = withServers();
  s.State = "connected";
  s.Active = "Без флага";
  s.Selected = "";
  for (const char* busy : {"", "disconnect"}) {
    auto f = testing::drawWith(ui, 1000, 1400, [&](gui::Context& g) { ui.home(s, busy, g); });
    EXPECT_TRUE(f.has(*busy ? "Отключение…" : "Подключено")) << busy;
    EXPECT_TRUE(f.has("Самая быстрая, выбрана автоматически")) << busy;
    EXPECT_TRUE(f.has("42 мс")) << busy;
  }
}

TEST(UIHome, ProblemBannerButtonByCode) {
  struct row {
    const char* code;
    const char* button;  // nullptr: none
  };
  for (const row r : {row{"device_limit", "Мои устройства"}, row{"blocked", nullptr},
                      row{"offline", "Повторить"}, row{"traffic_limit", "Открыть кассу"}}) {
    auto b = std::make_shared<FakeBackend>();
    UI ui(b, nullptr, "v0.4.3");
    opened o;
    o.bind(ui);
    ipc::Status s = signedIn("disconnected", 1);
    s.Error = "Что-то пошло не так";
    s.ErrorCode = r.code;
    ui.SetStatus(ptr(s), {});
    gui::Router rt;
    auto f = draw(ui, 1000, 900, &rt);
    ASSERT_TRUE(f.has(s.Error)) << r.code;
    if (!r.button) {
      for (const char* t : {"Мои устройства", "Повторить", "Открыть кассу"}) {
        EXPECT_FALSE(f.has(t)) << r.code;
      }
      continue;
    }
    ASSERT_TRUE(click(rt, f, ui.fix)) << r.code;
    // problem() reads the click in this frame and either opens the page at once or starts the
    // refresh. The wait below matters for the refresh alone.
    draw(ui, 1000, 900, &rt);
    ASSERT_TRUE(b->eventually([&] { return ui.busy_().empty(); }));
    if (std::string(r.code) == "offline") {
      EXPECT_EQ(b->log(), std::vector<std::string>{"refresh"});
      EXPECT_TRUE(o.urls.empty());
    } else {
      EXPECT_TRUE(b->log().empty());
      EXPECT_EQ(o.urls, std::vector<std::string>{fixFor(r.code).Page}) << r.code;
    }
  }
}

TEST(UIHome, PlanTexts) {
  UI ui(nullptr, nullptr, "v0.4.3");
  ipc::Status s = signedIn("disconnected", 1);
  ipc::Access a;
  a.Active = true;
  a.TrafficUsed = 1610612736;  // 1.5 GiB
  s.Access = a;
  ui.SetStatus(ptr(s), {});
  auto f = draw(ui, 1000, 1200);
  EXPECT_TRUE(f.has("Stavel")) << "an active plan without a name";
  EXPECT_TRUE(f.has("Трафик за месяц: 1,5 ГБ, без лимита"));
  EXPECT_TRUE(f.has("Продлить"));
  EXPECT_FALSE(f.has("Устройства 0 из 0"));
  a.Active = false;
  // Three times 1.5 GiB is 4.5 GiB, so the limit reads 4,5 ГБ; a limit above zero also switches
  // the text from «без лимита» to the form with both numbers.
  a.TrafficLimit = 3 * 1610612736LL;
  a.DeviceLimit = 5;
  a.Devices = 2;
  s.Access = a;
  ui.SetStatus(ptr(s), {});
  f = draw(ui, 1000, 1200);
  EXPECT_TRUE(f.has("Подписка не активна"));
  EXPECT_TRUE(f.has(design::upper("нет доступа"))) << "badges are upper case";
  EXPECT_TRUE(f.has("Оформить"));
  EXPECT_TRUE(f.has("Трафик за месяц: 1,5 ГБ из 4,5 ГБ"));
  EXPECT_TRUE(f.has("Устройства 2 из 5"));
}

TEST(UIHome, ChoosingTheLocationInUseSendsNothing) {
  auto b = std::make_shared<FakeBackend>();
  UI ui(b, nullptr, "v0.4.3");
  ui.SetStatus(ptr(withServers()), {});
  gui::Router rt;
  auto f = draw(ui, 1000, 1000, &rt);
  ASSERT_TRUE(click(rt, f, *ui.servers[0]));  // the selected one
  // Reads the click; the name equals Selected, so locations() never calls Select. The new frame
  // also serves the click that follows.
  f = draw(ui, 1000, 1000, &rt);
  EXPECT_TRUE(ui.busy_().empty());
  ASSERT_TRUE(click(rt, f, *ui.servers[1]));
  draw(ui, 1000, 1000, &rt);
  // Both halves are needed: an empty busy_() could also mean that nothing was started, and the log
  // shows that the call was made.
  ASSERT_TRUE(b->eventually([&] { return ui.busy_().empty() && !b->log().empty(); }));
  ASSERT_EQ(b->settings.size(), 1u);
  EXPECT_EQ(b->settings[0].Selected, "Без флага");
  f = draw(ui, 1000, 1000, &rt);
  // The status has not changed since, so a hand-picked location is still selected and the
  // automatic row is a real change.
  ASSERT_TRUE(click(rt, f, ui.auto_));
  draw(ui, 1000, 1000, &rt);
  ASSERT_TRUE(b->eventually([&] { return ui.busy_().empty() && b->settings.size() == 2; }));
  // An empty string that is set asks for the automatic choice; a change that leaves the location
  // alone has no Selected value at all, as the routing tests check.
  EXPECT_EQ(b->settings[1].Selected, "");
}

TEST(UIHome, LocationsMoveToTheRightColumnAt720) {
  ipc::Status s = withServers();
  s.Access = ipc::Access{};
  // The page's content is its width less the gutters.
  for (bool twoColumns : {false, true}) {
    UI ui(nullptr, nullptr, "v0.4.3");
    const float gutter = 24;
    // One dp on each side of the border: with two gutters of 24 the frame is 768 or 767 wide and
    // the content 720 or 719.
    const float w = (twoColumns ? 720 : 719) + 2 * gutter;
    ui.Theme().Layout.Gutter = gutter;
    auto f = testing::drawWith(ui, w, 3000, [&](gui::Context& g) {
      // drawWith runs the theme's Frame just before this, so the gutter is set again after it to
      // be the one the page uses.
      ui.Theme().Layout.Gutter = gutter;
      ui.home(s, "", g);
    });
    auto conn = f.text("Отключено"), locs = f.text("Локации"),
         traffic = f.text("Нет активной сессии");
    ASSERT_TRUE(conn && locs && traffic);
    if (twoColumns) {
      EXPECT_GT(locs->at.X, w / 2) << "the locations sit in the right column";
      // The locations head their own column, while the connection title lies under the power
      // button and so lower down.
      EXPECT_LT(locs->at.Y, conn->at.Y);
    } else {
      EXPECT_LT(locs->at.X, w / 4);
      EXPECT_GT(locs->at.Y, conn->at.Y);
      EXPECT_LT(locs->at.Y, traffic->at.Y);
    }
  }
}

// ---- settings and the update banner ----------------------------------------

ipc::Status connectedWith(std::optional<ipc::Update> u) {
  ipc::Status s = signedIn("connected", 1);
  s.Update = std::move(u);
  return s;
}

TEST(UISettings, UpdateBannerCases) {
  ipc::Update u;
  u.Version = "0.5.0";
  u.PageURL = "https://orvane.example/download";
  // Four entries, one more than the banner lists: the wanted text is the first three without their
  // dashes, then an ellipsis line.
  u.Changelog = "- one\n- two\n- three\n- four";
  struct row {
    std::function<void(ipc::Status&)> edit;
    std::vector<std::string> want, absent;
  };
  // Each edit starts from a fresh copy of the same offer. Without Installable the button is the
  // download; with it, the update. An empty Version means no offer, and then the banner depends on
  // whether the service's version differs from the UI's v0.4.3.
  const row rows[] = {
      {[](ipc::Status&) {}, {"Доступна версия 0.5.0", "Скачать", "one\ntwo\nthree\n…"}, {}},
      {[](ipc::Status& s) { s.Update->Mandatory = true; },
       {"Доступна версия 0.5.0 — эта больше не поддерживается"},
       {}},
      {[](ipc::Status& s) { s.Update->Installable = true; }, {"Обновить"}, {"Скачать"}},
      {[](ipc::Status& s) {
         s.Update->Installable = true;
         s.Update->State = "failed";
         s.Update->Error = "signature mismatch";
       },
       {"Повторить", "Не получилось: signature mismatch"},
       {}},
      {[](ipc::Status& s) { s.Update->State = "installing"; },
       {"Устанавливаем версию 0.5.0"},
       {"Скачать"}},
      {[](ipc::Status& s) {
         s.Update->Version = "";
         s.DaemonVersion = "v0.4.4";
       },
       {"Orvane Stavel обновлён до 0.4.4"},
       {"Скачать"}},
      {[](ipc::Status& s) { s.Update->Version = ""; }, {}, {"Скачать", "Обновить"}},
  };
  for (const auto& r : rows) {
    UI ui(nullptr, nullptr, "v0.4.3");
    ipc::Status s = connectedWith(u);
    r.edit(s);
    auto f = testing::drawWith(ui, 700, 400, [&](gui::Context& g) {
      if (gui::Widget w = ui.updateBanner(s, "")) w(g);
    });
    for (const auto& t : r.want) EXPECT_TRUE(f.has(t)) << t;
    for (const auto& t : r.absent) EXPECT_FALSE(f.has(t)) << t;
  }
}

TEST(UISettings, DownloadButtonOpensThePageAndIsDisabledWhileBusy) {
  ipc::Update u;
  u.Version = "0.5.0";
  u.PageURL = "https://orvane.example/download";
  const ipc::Status s = connectedWith(u);
  UI ui(nullptr, nullptr, "v0.4.3");
  opened o;
  o.bind(ui);
  gui::Router r;
  auto banner = [&](const std::string& busy) {
    return testing::drawWith(
        ui, 700, 400, [&](gui::Context& g) { ui.updateBanner(s, busy)(g); }, &r);
  };
  // While an action runs the button is drawn without a live input area, so it cannot be clicked.
  EXPECT_FALSE(banner("connect").live(ui.updInstall));
  auto f = banner("");
  ASSERT_TRUE(click(r, f, ui.updInstall));
  banner("");
  EXPECT_EQ(o.urls, std::vector<std::string>{u.PageURL});
}

TEST(UISettings, ServiceFacts) {
  UI ui(nullptr, nullptr, "v0.4.3");
  ipc::Status s = signedIn("disconnected", 1);
  s.DaemonVersion = "";
  s.Email = "anna@orvane.example";
  auto facts = [&](const std::string& busy) {
    return testing::drawWith(ui, 1000, 1400, [&](gui::Context& g) { ui.settings(s, busy, g); });
  };
  auto f = facts("");
  EXPECT_TRUE(f.has("—")) << "an empty service version";
  EXPECT_TRUE(f.has("Ядро " + std::string(ipc::kCoreName))) << "the core the service runs";
  EXPECT_TRUE(f.has("Эта сборка не обновляется из каталога"));
  // No Update in the status means this build takes no updates, so there is no check button. The
  // empty Update set below is another case: updates work, but none is offered.
  EXPECT_FALSE(f.has("Проверить обновления"));
  EXPECT_FALSE(f.has("Этот компьютер: ")) << "no device, no supporting line";
  s.Update = ipc::Update{};
  f = facts("check");
  EXPECT_TRUE(f.has("Обновления проверяются при запуске и раз в час"));
  EXPECT_TRUE(f.has("Проверяем…"));
  EXPECT_FALSE(f.live(ui.updCheck));
}

TEST(UISettings, SectionOrderByWidth) {
  const ipc::Status s = signedIn("disconnected", 1);
  for (bool wideLayout : {false, true}) {
    UI ui(nullptr, nullptr, "v0.4.3");
    const float gutter = 24, w = (wideLayout ? 720 : 719) + 2 * gutter;
    auto f = testing::drawWith(ui, w, 3000, [&](gui::Context& g) {
      ui.Theme().Layout.Gutter = gutter;
      ui.settings(s, "", g);
    });
    auto conn = f.text(design::upper("подключение")), svc = f.text(design::upper("служба")),
         acc = f.text(design::upper("аккаунт")), look = f.text(design::upper("внешний вид"));
    // Headings are looked for in upper case first and then as written. conn decides for all four,
    // so they have to be drawn in one style.
    if (!conn)
      conn = f.text("подключение"), svc = f.text("служба"), acc = f.text("аккаунт"),
      look = f.text("внешний вид");
    ASSERT_TRUE(conn && svc && acc && look);
    if (wideLayout) {
      EXPECT_LT(look->at.X, w / 2);
      EXPECT_LT(look->at.Y, svc->at.Y + 1000);
      EXPECT_GT(svc->at.X, w / 2);
      EXPECT_GT(look->at.Y, conn->at.Y);
    } else {
      EXPECT_LT(conn->at.Y, svc->at.Y);
      EXPECT_LT(svc->at.Y, acc->at.Y);
      EXPECT_LT(acc->at.Y, look->at.Y);
    }
  }
}

TEST(UISettings, FailedAutostartFlipsBackWithASnackbar) {
  UI ui(nullptr, nullptr, "v0.4.3");
  ui.Tray = true;
  ui.login.Value = false;
  std::vector<bool> writes;
  ui.setAutostart = [&](bool on) {
    writes.push_back(on);
    return base::Error::New("read-only folder");
  };
  const ipc::Status s = signedIn("disconnected", 1);
  gui::Router r;
  auto page = [&] {
    return testing::drawWith(
        ui, 1000, 1400, [&](gui::Context& g) { ui.settings(s, "", g); }, &r);
  };
  auto f = page();
  ASSERT_TRUE(click(r, f, ui.login.Click));
  page();
  // A single entry: the switch goes back by its Value alone and no second write undoes the first.
  EXPECT_EQ(writes, std::vector<bool>{true});
  EXPECT_FALSE(ui.login.Value);
  ASSERT_EQ(ui.snacks.queue.size(), 1u);
  EXPECT_EQ(ui.snacks.queue[0].Text, "Не получилось: read-only folder");
  EXPECT_EQ(ui.snacks.queue[0].Tone, design::SnackbarError);
}

// ---- routing --------------------------------------------------------------

ipc::Status withRules(std::vector<ipc::Rule> rules) {
  ipc::Status s = signedIn("connected", 1);
  s.Routing.Rules = std::move(rules);
  return s;
}

// The two rules differ in every field, so a swapped order cannot pass for the original.
const ipc::Rule ruleA{"domain", {"a.example"}, "direct"};
const ipc::Rule ruleB{"ip", {"203.0.113.0/24"}, "block"};

// Reads busy_() anew for each frame, so the page is drawn with the action that runs at that
// moment.
gui::Dimensions routingPage(UI& ui, const ipc::Status& s, gui::Context& g) {
  return ui.routing(s, ui.busy_(), g);
}

TEST(UIRouting, MovesAndDeletesSendWholeCopies) {
  auto b = std::make_shared<FakeBackend>();
  UI ui(b, nullptr, "v0.4.3");
  const ipc::Status s = withRules({ruleA, ruleB});
  gui::Router r;
  auto page = [&] {
    return testing::drawWith(
        ui, 1000, 1600, [&](gui::Context& g) { routingPage(ui, s, g); }, &r);
  };
  auto f = page();
  EXPECT_FALSE(f.live(ui.rules[0]->up)) << "the first rule cannot move up";
  EXPECT_FALSE(f.live(ui.rules[1]->down)) << "the last rule cannot move down";
  ASSERT_TRUE(click(r, f, ui.rules[0]->down));
  page();
  ASSERT_TRUE(b->eventually([&] { return ui.busy_().empty() && b->settings.size() == 1; }));
  // Routing travels whole: the update carries the full new rule list, and Selected stays unset so
  // the location is not touched.
  ASSERT_TRUE(b->settings[0].Routing);
  EXPECT_EQ(b->settings[0].Routing->Rules, (std::vector<ipc::Rule>{ruleB, ruleA}));
  EXPECT_FALSE(b->settings[0].Selected);
  EXPECT_EQ(s.Routing.Rules, (std::vector<ipc::Rule>{ruleA, ruleB})) << "the status is untouched";

  // A new status takes the place of the one a real service would send; with a single rule its
  // delete leaves an empty list, which is sent as a present Routing with no rules.
  const ipc::Status one = withRules({ruleA});
  f = testing::drawWith(
      ui, 1000, 1600, [&](gui::Context& g) { routingPage(ui, one, g); }, &r);
  ASSERT_TRUE(click(r, f, ui.rules[0]->del));
  testing::drawWith(
      ui, 1000, 1600, [&](gui::Context& g) { routingPage(ui, one, g); }, &r);
  ASSERT_TRUE(b->eventually([&] { return ui.busy_().empty() && b->settings.size() == 2; }));
  EXPECT_TRUE(b->settings[1].Routing->Rules.empty());
}

TEST(UIRouting, EmptyDefaultReadsAsProxy) {
  UI ui(nullptr, nullptr, "v0.4.3");
  const ipc::Status s = withRules({});
  auto f = testing::drawWith(ui, 1000, 1600, [&](gui::Context& g) { routingPage(ui, s, g); });
  EXPECT_EQ(ui.routeDefault.Value, "proxy");
  EXPECT_TRUE(f.has(defaultNote("proxy")));
  EXPECT_TRUE(f.has("Правил пока нет: весь трафик идёт так, как выбрано в «Остальном трафике»."));
}

TEST(UIRouting, ChoiceWhileAnotherActionRunsSendsNothingAndSnapsBack) {
  auto b = std::make_shared<FakeBackend>();
  // Set before any action runs; Connect then blocks inside the fake and keeps the action going.
  b->hold = true;
  UI ui(b, nullptr, "v0.4.3");
  const ipc::Status s = withRules({ruleA});
  ui.act("connect", [&](const base::Context& ctx) { return b->Connect(ctx); });
  // Waits until Connect has been recorded, which happens before it blocks; from then until release
  // the UI stays busy.
  ASSERT_TRUE(b->waitCalls(1));
  gui::Router r;
  auto page = [&] {
    return testing::drawWith(
        ui, 1000, 1600, [&](gui::Context& g) { routingPage(ui, s, g); }, &r);
  };
  auto f = page();
  ASSERT_TRUE(click(r, f, ui.routeDefault.Of("direct")));
  page();
  // The choice is undone in the frame that reads the click, and the running action keeps its name.
  EXPECT_EQ(ui.routeDefault.Value, "proxy");
  EXPECT_EQ(ui.busy_(), "connect");
  b->release();
  ASSERT_TRUE(b->eventually([&] { return ui.busy_().empty(); }));
  EXPECT_TRUE(b->settings.empty());
}

// Tab onto a control below the fold scrolls the page to it.
TEST(UIRouting, TabScrollsAFocusedControlIntoView) {
  UI ui(nullptr, nullptr, "v0.4.3");
  std::vector<ipc::Rule> many(12, ruleA);
  ui.SetStatus(ptr(withRules(many)), {});
  ui.nav.Value = "routing";
  gui::Router r;
  auto f = draw(ui, 400, 800, &r);
  const gui::AreaInfo* add = nullptr;
  auto find = [&](const testing::Frame& fr) {
    for (const gui::AreaInfo& a : fr.f.Areas)
      if (a.Tag == static_cast<const void*>(static_cast<const gui::Clickable*>(&ui.addRule)))
        return &a;
    return static_cast<const gui::AreaInfo*>(nullptr);
  };
  add = find(f);
  ASSERT_NE(add, nullptr);
  // Bounds is the visible part and Full the whole area: a button scrolled out of view is still
  // listed, with empty Bounds.
  ASSERT_TRUE(add->Bounds.Empty()) << "the button starts below the fold";
  // Tab until the add button holds the focus.
  const void* addTag = static_cast<const gui::Clickable*>(&ui.addRule);
  // Each Tab needs a frame for the focus and the scroll to follow. The cap of 200 ends the loop
  // should the focus never arrive, and the assertion after it then fails.
  for (int i = 0; i < 200 && !r.Focused(addTag); ++i) {
    r.KeyDown(gui::Key::Tab, {});
    r.KeyUp(gui::Key::Tab, {});
    f = draw(ui, 400, 800, &r);
  }
  ASSERT_TRUE(r.Focused(addTag));
  f = draw(ui, 400, 800, &r);
  add = find(f);
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->Bounds, add->Full) << "the focused button is wholly in view";
  EXPECT_NE(ui.routeList.Pos, gui::Position{});
}

// With the new-rule dialog open, Tab and Space stay inside it: the rule row
// beneath (its edit and delete buttons) never gets a key, nothing is sent,
// and Escape gives the focus back to «Добавить правило».
TEST(UIRouting, RuleDialogHoldsTheKeyboard) {
  auto b = std::make_shared<FakeBackend>();
  UI ui(b, nullptr, "v0.4.3");
  ui.SetStatus(ptr(withRules({ruleA})), {});
  ui.nav.Value = "routing";
  gui::Router r;
  const void* add = static_cast<const gui::Clickable*>(&ui.addRule);
  const void* field = static_cast<const gui::Editor*>(&ui.ruleValues);
  draw(ui, 1120, 780, &r);
  for (int i = 0; i < 100 && !r.Focused(add); ++i) {
    r.KeyDown(gui::Key::Tab, {});
    draw(ui, 1120, 780, &r);
  }
  ASSERT_TRUE(r.Focused(add));
  r.KeyDown(gui::Key::Enter, {});
  draw(ui, 1120, 780, &r);
  draw(ui, 1120, 780, &r);
  ASSERT_TRUE(ui.ruleDlg.IsOpen());
  EXPECT_EQ(ui.ruleIndex, -1);
  EXPECT_TRUE(r.Focused(field)) << "the values field takes the focus";
  // A whole round of Tab: every control it reaches is the dialog's.
  for (int i = 0; i < 12; ++i) {
    r.KeyDown(gui::Key::Tab, {});
    testing::Frame f = draw(ui, 1120, 780, &r);
    const gui::AreaInfo* a = gui::testing::AreaOf(f.f, r.FocusedTag());
    ASSERT_NE(a, nullptr);
    // Modal names the dialog that owns an area, so a control of the page beneath would differ
    // here.
    EXPECT_EQ(a->Modal, static_cast<const void*>(&ui.ruleDlg)) << a->Label;
  }
  while (!r.Focused(field)) {
    r.KeyDown(gui::Key::Tab, {});
    draw(ui, 1120, 780, &r);
  }
  int presses = 0;
  // Each round moves on one control and presses Space there. The first three controls after the
  // field must leave the dialog open; the fourth closes it. presses counts the closing round too,
  // since the increment comes before the next test of IsOpen.
  for (; presses < 30 && ui.ruleDlg.IsOpen(); ++presses) {
    r.KeyDown(gui::Key::Tab, {});
    r.KeyDown(gui::Key::Space, {});
    r.KeyUp(gui::Key::Space, {});
    draw(ui, 1120, 780, &r);
    EXPECT_EQ(ui.ruleIndex, -1) << "a rule row beneath opened its own dialog";
  }
  EXPECT_EQ(presses, 4) << "the fourth Tab from the field reaches «Отмена»";
  EXPECT_TRUE(b->log().empty()) << "the page beneath sent a change";
  // Space on «Отмена» closed it (or it is still open): either way Escape
  // or the close leaves the focus on the button that opened it.
  if (ui.ruleDlg.IsOpen()) {
    r.KeyDown(gui::Key::Escape, {});
    draw(ui, 1120, 780, &r);
  }
  draw(ui, 1120, 780, &r);
  EXPECT_FALSE(ui.ruleDlg.IsOpen());
  EXPECT_TRUE(r.Focused(add));
}

// Typing line after line in the rule dialog keeps the caret in view: the
// dialog's body follows it.
TEST(UIRouting, TypingThirtyLinesKeepsTheCaretVisible) {
  UI ui(nullptr, nullptr, "v0.4.3");
  ui.SetStatus(ptr(withRules({ruleA})), {});
  ui.ShowRule(0);
  gui::Router r;
  testing::Frame f = draw(ui, 400, 800, &r);
  f = draw(ui, 400, 800, &r);
  r.Focus(&ui.ruleValues);
  // Puts both ends of the selection behind the last character, so typing adds to the rule's one
  // value.
  ui.ruleValues.SetCaret(static_cast<int>(ui.ruleValues.Text().size()),
                         static_cast<int>(ui.ruleValues.Text().size()));
  for (int i = 0; i < 30; ++i) {
    r.KeyDown(gui::Key::Enter, {});
    r.TextInput("line" + std::to_string(i) + ".example");
    f = draw(ui, 400, 800, &r);
    f = draw(ui, 400, 800, &r);  // the frame the caret asked for
    // The caret: the editor's reveal node, wholly inside the dialog body.
    const gui::AreaInfo* caret = nullptr;
    for (const gui::AreaInfo& a : f.f.Areas)
      if (a.Reveal) caret = &a;
    const gui::AreaInfo* editor = nullptr;
    for (const gui::AreaInfo& a : f.f.Areas)
      if (a.Tag == static_cast<const void*>(&ui.ruleValues)) editor = &a;
    ASSERT_NE(editor, nullptr);
    auto text = f.text("line" + std::to_string(i) + ".example");
    ASSERT_TRUE(text.has_value()) << i;
    (void)caret;
    // The last typed line lies within the visible part of the editor.
    EXPECT_GE(text->at.Y, editor->ClipBounds.Min.Y) << i;
    // The drawn position is the top of the line, so 10 pixels are added to make sure that a good
    // part of it lies above the lower edge.
    EXPECT_LT(text->at.Y + 10, editor->ClipBounds.Max.Y) << i;
  }
  // Shows that the body really scrolled; the checks above would also pass if all lines had fitted.
  EXPECT_NE(ui.ruleDlg.body.Pos, gui::Position{});
}

TEST(UIRouting, RuleRowsShowSummaryAndOpenWithoutThePrefix) {
  UI ui(nullptr, nullptr, "v0.4.3");
  // Five values, three of them listed, leave 5 − 3 = 2 for the rest. The domain: prefix of the
  // first is dropped both in the row and in the editor.
  const ipc::Rule five{
      "domain", {"domain:a.example", "b.example", "c.example", "d.example", "e.example"}, "direct"};
  ipc::Status s = withRules({five});
  ui.SetStatus(ptr(s), {});
  // Wide enough for three values; a narrower row lists fewer (GuiLayout).
  auto f = testing::drawWith(ui, 1600, 1600, [&](gui::Context& g) { routingPage(ui, s, g); });
  EXPECT_TRUE(f.has("a.example, b.example, c.example, и ещё 2"));
  EXPECT_TRUE(f.has("1 правило"));
  ui.ShowRule(0);
  EXPECT_EQ(ui.ruleValues.Text(), "a.example\nb.example\nc.example\nd.example\ne.example");
  ui.ShowRule(1);  // out of range: nothing
  EXPECT_EQ(ui.ruleIndex, 0);
}

TEST(UIRouting, DialogSaveAppendsWhenTheRuleIsGoneAndShowsRejections) {
  auto b = std::make_shared<FakeBackend>();
  // The fake still records the settings and then returns this error, so the test sees both the
  // request and the answer.
  b->updateErr = ipc::ProblemError("invalid_rule", "Правило без значений");
  UI ui(b, nullptr, "v0.4.3");
  const ipc::Status s = withRules({ruleA, ruleB});
  ui.SetStatus(ptr(s), {});
  // Index 3 does not exist in a list of two, so saving adds the edited rule at the end.
  ui.openRule(3, "domain", {"x.example"}, "proxy");  // edited while removed elsewhere
  gui::Router r;
  const auto t0 = std::chrono::system_clock::now();
  auto frame = [&](int i) {
    // Each frame gets a clock one second further on, so time passes for the UI without the test
    // sleeping.
    return testing::draw(ui, 1000, 900, &r, 1, t0 + std::chrono::seconds(i));
  };
  frame(0);
  auto f = frame(1);
  ASSERT_TRUE(click(r, f, ui.ruleSave));
  frame(2);
  ASSERT_TRUE(b->eventually([&] { return ui.busy_().empty() && b->settings.size() == 1; }));
  EXPECT_EQ(b->settings[0].Routing->Rules,
            (std::vector<ipc::Rule>{ruleA, ruleB, {"domain", {"x.example"}, "proxy"}}));
  f = frame(3);
  EXPECT_TRUE(ui.ruleDlg.IsOpen());
  EXPECT_TRUE(f.has("Правило без значений")) << "the rejection shows under the field";
  EXPECT_TRUE(ui.takePending().empty()) << "and as no snackbar";

  // Changed only once busy_() is empty, as Update reads updateErr without the lock.
  b->updateErr = {};
  ASSERT_TRUE(click(r, f, ui.ruleSave));
  frame(4);
  ASSERT_TRUE(b->eventually([&] { return ui.busy_().empty() && b->settings.size() == 2; }));
  frame(5);
  EXPECT_FALSE(ui.ruleDlg.IsOpen());
}

TEST(UIRouting, SaveIsDisabledForBlankValues) {
  UI ui(nullptr, nullptr, "v0.4.3");
  ui.SetStatus(ptr(withRules({})), {});
  ui.openRule(-1, "domain", {}, "direct");
  ui.ruleValues.SetText("  \n\t\n");
  auto f = draw(ui, 1000, 900);
  EXPECT_TRUE(f.has("Новое правило"));
  EXPECT_FALSE(f.live(ui.ruleSave));
  // Only white space counts as blank; separators without values leave the button live.
  ui.ruleValues.SetText(",;");
  f = draw(ui, 1000, 900);
  EXPECT_TRUE(f.live(ui.ruleSave));
}

TEST(UIRouting, HintFollowsTheKindInTheFrameOfTheClick) {
  UI ui(nullptr, nullptr, "v0.4.3");
  ui.SetStatus(ptr(withRules({})), {});
  ui.openRule(-1, "domain", {}, "direct");
  gui::Router r;
  const auto t0 = std::chrono::system_clock::now();
  testing::draw(ui, 1000, 900, &r, 1, t0);
  auto f = testing::draw(ui, 1000, 900, &r, 1, t0 + 1s);
  ASSERT_TRUE(f.has(valueHint("domain")));
  ASSERT_TRUE(click(r, f, ui.ruleKind.Of("ip")));
  // One frame has to do both: read the click and draw the hint for the new kind, not one frame
  // late.
  f = testing::draw(ui, 1000, 900, &r, 1, t0 + 2s);
  EXPECT_EQ(ui.ruleKind.Value, "ip");
  EXPECT_TRUE(f.has(valueHint("ip")));
}

}  // namespace
}  // namespace stavel::ui
