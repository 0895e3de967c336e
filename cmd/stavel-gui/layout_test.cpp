// The routing page and the rule dialog at the window's small, middle and
// default sizes, light and dark: every label is drawn whole where its
// space allows it. STAVEL_SHOTS=<folder> keeps the frames as PNG files.
#include <gtest/gtest.h>
#include <pango/pango.h>

#include <cstdlib>
#include <filesystem>

#include "cmd/stavel-gui/shot.h"
#include "design/theme/theme.h"
#include "internal/ui/frame_test.h"

namespace stavel::gui_main {
namespace {

struct nop : ui::Invalidator {
  void Invalidate() override {}
};

// A text of the frame, where it was drawn and whether it was ellipsized.
struct drawn {
  std::string text;
  gui::Rect at;
  bool cut = false;
};

void texts(const std::vector<gui::Op>& ops, size_t b, size_t e, gui::Affine t,
           std::vector<drawn>& out) {
  std::vector<gui::Affine> stack;
  for (size_t i = b; i < e; ++i) {
    const gui::Op& o = ops[i];
    if (auto* m = std::get_if<gui::op::Macro>(&o)) {
      i = m->End - 1;
    } else if (auto* c = std::get_if<gui::op::Call>(&o)) {
      texts(ops, c->Begin, c->End, t, out);
    } else if (auto* p = std::get_if<gui::op::PushTransform>(&o)) {
      stack.push_back(t);
      t = t.Mul(p->T);
    } else if (std::get_if<gui::op::PushOpacity>(&o) || std::get_if<gui::op::PushClip>(&o)) {
      stack.push_back(t);
    } else if (std::get_if<gui::op::Pop>(&o)) {
      if (!stack.empty()) {
        t = stack.back();
        stack.pop_back();
      }
    } else if (auto* p = std::get_if<gui::op::Text>(&o)) {
      PangoLayout* l = p->Layout->Pango();
      const char* s = pango_layout_get_text(l);
      const gui::PointF at = t.Apply({0, 0});
      const gui::Point sz = p->Layout->Size();
      out.push_back({s ? s : "",
                     gui::Rect{{int(at.X), int(at.Y)}, {int(at.X) + sz.X, int(at.Y) + sz.Y}},
                     pango_layout_is_ellipsized(l) != 0});
    }
  }
}

struct shot {
  std::vector<drawn> all;
  gui::Frame f;
  const drawn* find(const std::string& s) const {
    for (const drawn& d : all)
      if (d.text == s) return &d;
    return nullptr;
  }
};

shot render(const std::string& mode, const std::string& themeMode, int w, int h) {
  nop inv;
  ui::UI u(nullptr, &inv, kVersion);
  u.Theme().State = theme::State{themeMode, "egret"};
  Demo d = demoStatus(mode);
  u.SetStatus(d.status, d.err);
  if (mode == "rule")
    u.ShowRule(1);
  else
    u.ShowPage(mode);
  shot out;
  std::vector<gui::Op> ops;
  const auto t0 = std::chrono::system_clock::now();
  for (int i = 0; i < 3; ++i) {  // the opening animations settle
    out.f =
        gui::RenderOffscreen({w, h}, {1, 1}, t0 + std::chrono::seconds(i), [&](gui::Context& g) {
          u.Layout(g);
          ops = g.O->List();
        });
  }
  texts(ops, 0, ops.size(), gui::Affine{}, out.all);
  if (const char* dir = std::getenv("STAVEL_SHOTS")) {
    std::filesystem::create_directories(dir);
    (void)out.f.Img.WritePNG(std::string(dir) + "/" + mode + "-" + themeMode + "-" +
                             std::to_string(w) + "x" + std::to_string(h) + ".png");
  }
  return out;
}

struct size {
  int w, h;
};
constexpr size kSizes[] = {{400, 800}, {700, 780}, {1120, 780}};

// Labels of choices and rows that must never be cut at these sizes, and
// those that may be, where their space cannot hold them.
TEST(GuiLayout, RoutingPageLabelsAreWhole) {
  for (const char* themeMode : {"light", "dark"}) {
    for (size s : kSizes) {
      SCOPED_TRACE(std::string(themeMode) + " " + std::to_string(s.w));
      shot sh = render("routing", themeMode, s.w, s.h);
      // The navigation: the bar, the narrow rail and the wide rail.
      for (const char* nav : {"Главная", "Маршрутизация", "Настройки"}) {
        const drawn* d = sh.find(nav);
        ASSERT_NE(d, nullptr) << nav;
        EXPECT_FALSE(d->cut) << nav;
      }
      // The choice for other traffic, also in the default size's narrow
      // right column (where its labels are set a little smaller).
      for (const char* choice : {"Через Orvane", "Напрямую", "Блокировать"}) {
        const drawn* d = nullptr;
        for (const drawn& t : sh.all)
          if (t.text == choice && t.at.Min.Y < 400) d = &t;
        ASSERT_NE(d, nullptr) << choice;
        EXPECT_FALSE(d->cut) << choice;
      }
      // Rule rows: the overline and a short headline are whole at every size
      // (the row's buttons move under the text where it is narrow).
      for (const char* row : {"steam, qbittorrent", "203.0.113.0/24", "НАПРЯМУЮ · ПРОГРАММЫ",
                              "БЛОКИРОВАТЬ · IP-АДРЕСА"}) {
        const drawn* d = sh.find(row);
        if (!d) continue;  // below the fold at the small size
        EXPECT_FALSE(d->cut) << row;
      }
      EXPECT_TRUE(sh.find("steam, qbittorrent") || s.h < 900);
    }
  }
}

TEST(GuiLayout, RuleDialogChoicesAreWhole) {
  for (const char* themeMode : {"light", "dark"}) {
    for (size s : kSizes) {
      SCOPED_TRACE(std::string(themeMode) + " " + std::to_string(s.w));
      shot sh = render("rule", themeMode, s.w, s.h);
      const drawn* title = sh.find("Правило");
      ASSERT_NE(title, nullptr);
      for (const char* label :
           {"Домены", "IP", "Программы", "Категории", "Через Orvane", "Напрямую", "Блокировать",
            "Что проверять", "Вид", "Куда отправлять", "Отмена", "Сохранить"}) {
        // The dialog's own copy of the label (the page below has some too).
        const drawn* d = nullptr;
        for (const drawn& t : sh.all)
          if (t.text == label ||
              (std::string(label) == "Что проверять" && t.text == "ЧТО ПРОВЕРЯТЬ"))
            d = &t;
        ASSERT_NE(d, nullptr) << label;
        EXPECT_FALSE(d->cut) << label;
        // The dialog is centred: its content ends as far from the right
        // edge as the title starts from the left.
        EXPECT_LE(d->at.Max.X, s.w - title->at.Min.X) << label << " runs out of the dialog";
      }
    }
  }
}

constexpr int kNarrow[] = {360, 480, 1120};

// The first rule's four domains: where its headline is short of room, fewer
// of them are listed and «и ещё N» stays whole.
TEST(GuiLayout, RuleHeadlineKeepsItsCount) {
  for (int w : kNarrow) {
    SCOPED_TRACE(w);
    shot sh = render("routing", "light", w, 1400);
    const drawn* head = nullptr;
    for (const drawn& d : sh.all)
      if (d.text.find("и ещё") != std::string::npos) head = &d;
    ASSERT_NE(head, nullptr) << "no headline with its count";
    EXPECT_FALSE(head->cut) << head->text;
  }
}

// List rows in a card start their symbol on the line of the card's other
// labels (its title, switches, buttons).
TEST(GuiLayout, ListRowsStartOnTheCardsLine) {
  for (int w : kNarrow) {
    SCOPED_TRACE(w);
    shot routing = render("routing", "light", w, 1400);
    const drawn* title = routing.find("СВОИ ПРАВИЛА");
    const drawn* icon = routing.find("apps");  // the process rule's symbol, centred in 40 dp
    ASSERT_TRUE(title && icon);
    EXPECT_NEAR(icon->at.Min.X - (40 - icon->at.Dx()) / 2, title->at.Min.X, 1);
    shot settings = render("settings", "light", w, 1400);
    const drawn* label = settings.find("Подключаться при запуске");
    const drawn* refresh = settings.find("refresh");
    ASSERT_TRUE(label && refresh);
    EXPECT_NEAR(refresh->at.Min.X - (40 - refresh->at.Dx()) / 2, label->at.Min.X, 1);
    const drawn* whole = settings.find("Обновить список серверов");
    ASSERT_NE(whole, nullptr) << "the full label fits at " << w;
    EXPECT_FALSE(whole->cut);
  }
}

// The problem banner: beside its button where there is room, above it (the
// message across the banner's width) where the banner is narrow.
TEST(GuiLayout, ProblemBannerPutsItsButtonUnderANarrowMessage) {
  for (int w : kNarrow) {
    SCOPED_TRACE(w);
    shot sh = render("error", "light", w, 780);
    const drawn* msg =
        sh.find("Достигнут лимит устройств тарифа. Удалите лишнее устройство в личном кабинете");
    const drawn* btn = sh.find("Мои устройства");
    ASSERT_TRUE(msg && btn);
    // At 480 the banner has the page's whole width; at 1120 it stands in
    // the left of two columns, as narrow as at 360 for its message.
    if (w != 480) {
      EXPECT_GE(btn->at.Min.Y, msg->at.Max.Y) << "the button goes under the message";
      EXPECT_LE(msg->at.Max.Y - msg->at.Min.Y, 3 * 24) << "the message keeps to a few lines";
    } else {
      EXPECT_LT(btn->at.Min.Y, msg->at.Max.Y) << "the button stays beside the message";
      EXPECT_GT(btn->at.Min.X, msg->at.Max.X);
    }
  }
}

// The settings page shows the window's own version, the one the build gives
// every program (and `stavel version` prints), beside the service's.
TEST(GuiLayout, SettingsShowTheBuildsVersion) {
  EXPECT_STREQ(kVersion, STAVEL_VERSION);
  shot sh = render("settings", "light", 1120, 780);
  ASSERT_NE(sh.find("Приложение"), nullptr);
  const drawn* v = sh.find(STAVEL_VERSION);
  ASSERT_NE(v, nullptr) << "no fact with the build's version";
  EXPECT_GT(v->at.Min.Y, sh.find("Приложение")->at.Min.Y) << "the value sits under its label";
}

}  // namespace
}  // namespace stavel::gui_main
