#include "design/design.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "design/fonts/fonts.h"

namespace stavel::design {

namespace {

using table = std::map<std::string_view, std::string_view>;

const std::map<std::string_view, table>& texts() {
  static const std::map<std::string_view, table> t{
      {"en",
       {{"close", "Close"},
        {"remove", "Remove %s"},
        {"loading", "Loading"},
        {"theme_light", "Light"},
        {"theme_dark", "Dark"},
        {"theme_auto", "Auto"},
        {"seed_egret", "Egret"},
        {"seed_citrus", "Citrus"},
        {"seed_ember", "Ember"},
        {"seed_orchid", "Orchid"},
        {"seed_pond", "Pond"},
        {"seed_graphite", "Graphite"}}},
      {"ru",
       {{"close", "Закрыть"},
        {"remove", "Убрать: %s"},
        {"loading", "Загрузка"},
        {"theme_light", "Светлая"},
        {"theme_dark", "Тёмная"},
        {"theme_auto", "Авто"},
        {"seed_egret", "Синий"},
        {"seed_citrus", "Лимонный"},
        {"seed_ember", "Оранжевый"},
        {"seed_orchid", "Розовый"},
        {"seed_pond", "Бирюзовый"},
        {"seed_graphite", "Графит"}}},
  };
  return t;
}

}  // namespace

std::unique_ptr<Theme> NewTheme(const theme::State& s) {
  auto shaper = gui::Shaper::New(fonts::Collection());
  if (!shaper) {
    // The faces were read and parsed already; a shaper that still refuses
    // them is the same failure as an unreadable font.
    std::fprintf(stderr, "fonts: %s\n", shaper.error().Text().c_str());
    std::abort();
  }
  auto th = std::make_unique<Theme>();
  th->Shaper = *shaper;
  th->State = s;
  th->resolve(360);
  return th;
}

void Theme::resolve(float w) {
  bool dark = State.Mode == theme::ModeDynamic ? theme::SystemDark() : false;
  dark = State.IsDark(dark);
  themeKey k{State, dark, HighContrast, static_cast<int>(std::trunc(w))};
  if (k == key && Colors.Surface.A != 0) return;
  key = k;
  widthDp = w;
  Colors = State.Colors(dark, HighContrast);
  Typography = tokens::TypographyForWidth(w);
  Layout = tokens::LayoutForWidth(w);
  Elevation = dark ? tokens::DarkElevation : tokens::LightElevation;
}

void Theme::Frame(const Ctx& gtx) {
  const float px = gtx.M.PxPerDp > 0 ? gtx.M.PxPerDp : 1;
  resolve(static_cast<float>(gtx.Cs.Max.X) / px);
}

std::string Theme::str(std::string_view k) const {
  const auto& all = texts();
  auto t = all.find(Lang);
  if (t == all.end()) t = all.find("en");
  auto it = t->second.find(k);
  return it == t->second.end() ? std::string() : std::string(it->second);
}

std::string Theme::ModeLabel(std::string_view mode) const {
  if (mode == theme::ModeDark) return str("theme_dark");
  if (mode == theme::ModeLight) return str("theme_light");
  return str("theme_auto");
}

std::string Theme::SeedLabel(std::string_view seed) const {
  return str("seed_" + std::string(seed));
}

void Background(const Theme& th, Ctx& gtx) {
  gtx.O->Fill(gui::RRect{gui::Rect{{0, 0}, gtx.Cs.Max}}, gc(th.Colors.Background));
}

std::function<void()> FollowSystem(Invalidator& w) {
  return theme::OnSystemDarkChange([&w](bool) { w.Invalidate(); });
}

}  // namespace stavel::design
