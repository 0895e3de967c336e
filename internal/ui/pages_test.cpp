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

ipc::Status withServers() {
  ipc::Status s = signedIn("disconnected", 1);
  s.Servers = {{"🇳🇱 Нидерланды Raw", std::nullopt, 0, ""}, {"Без флага", true, 42, ""}};
  s.Selected = "🇳🇱 Нидерланды Raw";
  return s;
}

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
  const row rows[] = {
      {"connected", "disconnect", "Отключение…", "отключение", design::BadgePrimary, true},
      {"disconnected", "connect", "Подключение…", "подключение", design::BadgePrimary, true},
      {"connecting", "", "Подключение…", "подключение", design::BadgePrimary, true},
      {"connected", "", "Подключено", "защищено", design::BadgeSuccess, false},
      {"connected", "select", "Подключено", "защищено", design::BadgeSuccess, false},
      {"disconnected", "", "Отключено", "выкл", design::BadgeNeutral, false},
  };
  for (const auto& r : rows) {
    const connectionLook l = lookOf(signedIn(r.state, 1), r.busy);
    EXPECT_EQ(l.Title, r.title) << r.state << "/" << r.busy;
    EXPECT_EQ(l.Badge, r.badge) << r.state << "/" << r.busy;
    EXPECT_EQ(l.Tone, r.tone) << r.state << "/" << r.busy;
    EXPECT_EQ(l.Progress, r.progress) << r.state << "/" << r.busy;
  }
}

TEST(UIHome, ProblemBannerButtonByCode) {
  struct row {
    const char* code;
    const char* button;  // nullptr: none
  };
  for (const row r : {row{"device_limit", "Мои устройства"}, row{"blocked", nullptr},
                      row{"offline", "Повторить"}, row{"traffic_limit", "Открыть кассу"}}) {
    auto b = std::make_shared<fakeBackend>();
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
  auto b = std::make_shared<fakeBackend>();
  UI ui(b, nullptr, "v0.4.3");
  ui.SetStatus(ptr(withServers()), {});
  gui::Router rt;
  auto f = draw(ui, 1000, 1000, &rt);
  ASSERT_TRUE(click(rt, f, *ui.servers[0]));  // the selected one
  f = draw(ui, 1000, 1000, &rt);
  EXPECT_TRUE(ui.busy_().empty());
  ASSERT_TRUE(click(rt, f, *ui.servers[1]));
  draw(ui, 1000, 1000, &rt);
  ASSERT_TRUE(b->eventually([&] { return ui.busy_().empty() && !b->log().empty(); }));
  ASSERT_EQ(b->settings.size(), 1u);
  EXPECT_EQ(b->settings[0].Selected, "Без флага");
  f = draw(ui, 1000, 1000, &rt);
  ASSERT_TRUE(click(rt, f, ui.auto_));
  draw(ui, 1000, 1000, &rt);
  ASSERT_TRUE(b->eventually([&] { return ui.busy_().empty() && b->settings.size() == 2; }));
  EXPECT_EQ(b->settings[1].Selected, "");
}

TEST(UIHome, LocationsMoveToTheRightColumnAt720) {
  ipc::Status s = withServers();
  s.Access = ipc::Access{};
  // The page's content is its width less the gutters.
  for (bool twoColumns : {false, true}) {
    UI ui(nullptr, nullptr, "v0.4.3");
    const float gutter = 24;
    const float w = (twoColumns ? 720 : 719) + 2 * gutter;
    ui.Theme().Layout.Gutter = gutter;
    auto f = testing::drawWith(ui, w, 3000, [&](gui::Context& g) {
      ui.Theme().Layout.Gutter = gutter;
      ui.home(s, "", g);
    });
    auto conn = f.text("Отключено"), locs = f.text("Локации"),
         traffic = f.text("Нет активной сессии");
    ASSERT_TRUE(conn && locs && traffic);
    if (twoColumns) {
      EXPECT_GT(locs->at.X, w / 2) << "the locations sit in the right column";
      EXPECT_LT(locs->at.Y, conn->at.Y);
    } else {
      EXPECT_LT(locs->at.X, w / 4);
      EXPECT_GT(locs->at.Y, conn->at.Y);
      EXPECT_LT(locs->at.Y, traffic->at.Y);
    }
  }
}

}  // namespace
}  // namespace stavel::ui
