#include "design/theme/theme.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace stavel::theme {

namespace {

struct seedSpec {
  std::string_view name;
  double hue, chroma, swatchChroma;
};

constexpr std::array<seedSpec, 6> seedTable{{
    {"egret", 212, 0.125, 0.14},
    {"citrus", 82, 0.14, 0.14},
    {"ember", 38, 0.145, 0.14},
    {"orchid", 322, 0.12, 0.14},
    {"pond", 168, 0.115, 0.14},
    {"graphite", 250, 0.03, 0.03},
}};

const seedSpec* findSeed(std::string_view name) {
  for (const seedSpec& s : seedTable) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

const seedSpec& specOf(std::string_view name) {
  const seedSpec* s = findSeed(name);
  return s ? *s : seedTable[0];
}

}  // namespace

const std::array<Seed, 6> Seeds{Seed("egret"),  Seed("citrus"), Seed("ember"),
                                Seed("orchid"), Seed("pond"),   Seed("graphite")};

const State DefaultState{"dynamic", "egret"};

double Seed::Hue() const { return specOf(name_).hue; }
double Seed::Chroma() const { return specOf(name_).chroma; }
bool Seed::valid() const { return findSeed(name_) != nullptr; }
tokens::Color Seed::Swatch() const {
  const seedSpec& s = specOf(name_);
  return tokens::OKLCH(0.58, s.swatchChroma, s.hue);
}

std::string State::String() const { return Mode + "." + Seed.str(); }

bool State::IsDark(bool systemDark) const {
  if (Mode == ModeDark) return true;
  return Mode != ModeLight && systemDark;
}

tokens::Colors State::Colors(bool systemDark, bool vivid) const {
  const double chroma = vivid ? 0.16 : Seed.Chroma();
  const tokens::Palettes p = tokens::NewPalettes(Seed.Hue(), chroma);
  return IsDark(systemDark) ? tokens::DarkColors(p) : tokens::LightColors(p);
}

State Parse(std::string_view text) {
  text = base::TrimUnicodeSpace(text);
  std::string_view modeText = text, seedText;
  if (size_t dot = text.find('.'); dot != std::string_view::npos) {
    modeText = text.substr(0, dot);
    seedText = text.substr(dot + 1);
  }
  State s{std::string(ModeDynamic), "egret"};
  for (std::string_view m : Modes) {
    if (m == modeText) s.Mode = std::string(m);
  }
  if (findSeed(seedText)) s.Seed = theme::Seed(seedText);
  return s;
}

base::Result<std::string> Path() {
  auto dir = detail::userConfigDir();
  if (!dir) return dir;
  return base::JoinPath(base::JoinPath(*dir, "orvane"), "theme");
}

State Load() {
  auto p = Path();
  if (!p) return DefaultState;
  auto data = base::ReadFile(*p, 4096);
  if (!data) return DefaultState;
  return Parse(*data);
}

base::Error Save(const State& s) {
  auto p = Path();
  if (!p) return p.error();
  const std::string dir = p->substr(0, p->find_last_of('/'));
  if (base::Error e = base::MkdirAll(dir, 0700)) return e;
  return base::WriteFileAtomic(*p, s.String() + "\n", 0600, ".theme-");
}

// ---- the system dark flag ---------------------------------------------------

namespace {

struct systemWatch {
  std::atomic<bool> dark{false};
  std::mutex mu;
  std::map<int, std::function<void(bool)>> listeners;
  int nextID = 0;
  std::once_flag started;
  std::function<bool()> reader;              // set before the start, read-only after
  std::chrono::milliseconds interval{2000};  // likewise
};

systemWatch& watch() {
  static systemWatch* w = new systemWatch;  // lives until the process ends
  return *w;
}

bool readNow() {
  systemWatch& w = watch();
  return w.reader ? w.reader() : detail::readSystemDark();
}

void pollSystemDark() {
  const std::chrono::milliseconds interval = watch().interval;
  for (;;) {
    std::this_thread::sleep_for(interval);
    detail::setSystemDark(readNow());
  }
}

void startWatch() {
  systemWatch& w = watch();
  std::call_once(w.started, [&w] {
    w.dark.store(readNow());
    std::thread(pollSystemDark).detach();
  });
}

}  // namespace

namespace detail {

void setSystemDarkReader(std::function<bool()> reader) { watch().reader = std::move(reader); }

void setSystemDarkInterval(std::chrono::milliseconds interval) { watch().interval = interval; }

void setSystemDark(bool dark) {
  systemWatch& w = watch();
  if (w.dark.exchange(dark) == dark) return;
  std::vector<std::function<void(bool)>> copy;
  {
    std::lock_guard lock(w.mu);
    copy.reserve(w.listeners.size());
    for (auto& [id, cb] : w.listeners) copy.push_back(cb);
  }
  for (auto& cb : copy) cb(dark);
}

}  // namespace detail

std::function<void()> OnSystemDarkChange(std::function<void(bool)> cb) {
  startWatch();
  systemWatch& w = watch();
  int id;
  {
    std::lock_guard lock(w.mu);
    id = w.nextID++;
    w.listeners.emplace(id, std::move(cb));
  }
  return [id] {
    systemWatch& w = watch();
    std::lock_guard lock(w.mu);
    w.listeners.erase(id);
  };
}

bool SystemDark() {
  startWatch();
  return watch().dark.load();
}

}  // namespace stavel::theme
