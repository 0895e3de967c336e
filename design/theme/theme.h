// The user's theme choice (mode and colour seed), its stored file and the
// system's dark-mode flag.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "design/tokens/tokens.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace stavel::theme {

// "light", "dark" or "dynamic" (follows the system).
using Mode = std::string;

inline constexpr std::string_view ModeLight = "light";
inline constexpr std::string_view ModeDark = "dark";
inline constexpr std::string_view ModeDynamic = "dynamic";
inline constexpr std::array<std::string_view, 3> Modes{ModeLight, ModeDark, ModeDynamic};

// A colour seed name. Unknown names answer with the values of "egret".
class Seed {
 public:
  Seed() = default;
  Seed(std::string name) : name_(std::move(name)) {}
  Seed(const char* name) : name_(name) {}
  Seed(std::string_view name) : name_(name) {}

  const std::string& str() const { return name_; }
  double Hue() const;
  double Chroma() const;
  // The seed's chip colour in the theme switcher.
  tokens::Color Swatch() const;
  bool valid() const;

  friend bool operator==(const Seed&, const Seed&) = default;

 private:
  std::string name_;
};

// The seeds in display order.
extern const std::array<Seed, 6> Seeds;

struct State {
  theme::Mode Mode;
  theme::Seed Seed;

  // The text form: mode, full stop, seed (for example "dark.pond").
  std::string String() const;
  bool IsDark(bool systemDark) const;
  // The colour roles of this choice; vivid replaces the seed's chroma by 0.16.
  tokens::Colors Colors(bool systemDark, bool vivid) const;

  friend bool operator==(const State&, const State&) = default;
};

extern const State DefaultState;

// Reads a text form; never fails (unknown parts fall back).
State Parse(std::string_view text);

// The theme file's full path, or an error when the per-user configuration
// folder is unknown.
base::Result<std::string> Path();
// The stored choice, or DefaultState when there is none or it is unreadable.
State Load();
// Stores the choice atomically; the previous file survives any failure.
base::Error Save(const State& s);

// Registers a listener for changes of the system dark flag, called on the
// watch task. Returns the function that removes it. The watch runs while
// anyone listens: the first listener starts it (reading the flag at once),
// removing the last one stops it and waits for its task to end.
std::function<void()> OnSystemDarkChange(std::function<void(bool)> cb);
// The current system dark flag: the watch's while it runs; otherwise read
// synchronously by the first call (and the first after a watch ended) and
// kept.
bool SystemDark();

namespace detail {
// The platform reader of the system setting (registry, desktop portal); a
// reader waiting for the desktop gives up when ctx ends.
bool readSystemDark(const base::Context& ctx = base::Context::Background());
// Replaces the reader for tests; call before the watch starts.
void setSystemDarkReader(std::function<bool()> reader);
// Replaces the watch's polling interval (2 s) for tests; likewise before the
// watch starts.
void setSystemDarkInterval(std::chrono::milliseconds interval);
// Delivers a new flag as the watch does: listeners only hear real changes.
void setSystemDark(bool dark);
// The per-user configuration folder (XDG or AppData).
base::Result<std::string> userConfigDir();
// Linux: interprets the portal's and gsettings' answers.
bool parsePortalReply(std::string_view out, bool* dark);
bool parseGsettingsReply(std::string_view out, bool* dark);
}  // namespace detail

}  // namespace stavel::theme
