#include "design/theme/theme.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/context.h"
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

// The poll task runs while anyone listens: the first listener starts it, the
// last one's removal cancels its context and joins it.
struct systemWatch {
  std::atomic<bool> dark{false};
  std::atomic<bool> known{false};  // read at least once
  std::mutex mu;
  std::map<int, std::function<void(bool)>> listeners;  // under mu
  int nextID = 0;                                      // under mu
  std::thread poller;                                  // under mu
  base::CancelFunc stopPoller;                         // under mu; set while it runs
  // A poller that saw its last listener leave from one of its own calls;
  // joined by the next start (no stop comes before one).
  std::thread retired;                       // under mu
  std::function<bool()> reader;              // set before the start, read-only after
  std::chrono::milliseconds interval{2000};  // likewise
};

systemWatch& watch() {
  static systemWatch* w = new systemWatch;  // lives until the process ends
  return *w;
}

bool readNow(const base::Context& ctx) {
  systemWatch& w = watch();
  return w.reader ? w.reader() : detail::readSystemDark(ctx);
}

void pollSystemDark(const base::Context& ctx) {
  const std::chrono::milliseconds interval = watch().interval;
  while (!ctx.Sleep(interval)) {
    bool dark = readNow(ctx);
    if (ctx.Err()) return;  // a cut-short read is no answer
    detail::setSystemDark(dark);
  }
}

// Joins a thread taken out of the watch, never with its lock held: the
// thread may be waiting for it.
void joinOutside(std::thread t) {
  if (t.joinable()) t.join();
}

void startWatch() {
  systemWatch& w = watch();
  {
    std::lock_guard lock(w.mu);
    if (w.stopPoller || w.listeners.empty()) return;
  }
  // Read at once, so the first listener's caller sees the flag as it is.
  const bool dark = readNow(base::Context::Background());
  std::thread old;
  {
    std::lock_guard lock(w.mu);
    if (w.stopPoller || w.listeners.empty()) return;  // another start or stop won
    w.dark.store(dark);
    w.known.store(true);
    old = std::move(w.retired);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    w.stopPoller = std::move(cancel);
    w.poller = std::thread([ctx = ctx] { pollSystemDark(ctx); });
  }
  joinOutside(std::move(old));
}

void stopWatch() {
  systemWatch& w = watch();
  std::thread t;
  {
    std::lock_guard lock(w.mu);
    if (!w.stopPoller || !w.listeners.empty()) return;
    w.stopPoller();
    w.stopPoller = nullptr;
    if (w.poller.get_id() == std::this_thread::get_id()) {
      // A listener removed itself from the poller's own call: it ends after
      // this round and is joined later.
      w.retired = std::move(w.poller);
      w.known.store(false);
      return;
    }
    t = std::move(w.poller);
  }
  joinOutside(std::move(t));
  // Nobody follows the flag any more: the next use reads it afresh.
  w.known.store(false);
}

}  // namespace

namespace detail {

void setSystemDarkReader(std::function<bool()> reader) { watch().reader = std::move(reader); }

void setSystemDarkInterval(std::chrono::milliseconds interval) { watch().interval = interval; }

void setSystemDark(bool dark) {
  systemWatch& w = watch();
  w.known.store(true);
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
  systemWatch& w = watch();
  int id;
  {
    std::lock_guard lock(w.mu);
    id = w.nextID++;
    w.listeners.emplace(id, std::move(cb));
  }
  startWatch();
  return [id] {
    systemWatch& w = watch();
    {
      std::lock_guard lock(w.mu);
      if (w.listeners.erase(id) == 0) return;
    }
    stopWatch();
  };
}

bool SystemDark() {
  systemWatch& w = watch();
  if (!w.known.load()) {
    w.dark.store(readNow(base::Context::Background()));
    w.known.store(true);
  }
  return w.dark.load();
}

}  // namespace stavel::theme
