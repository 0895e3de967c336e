// A small full-screen terminal UI framework in the model–update–view style:
// the program owns the terminal (raw mode, alternate screen), turns input into
// key messages, runs commands off the loop and redraws the model's view.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace stavel::term {

// ---- messages ----------------------------------------------------------------

using Msg = std::any;
// A command runs in a background task and delivers its one message. Its
// context ends when the program ends; the program waits for its commands,
// so every wait in one must honour the context.
using Cmd = std::function<Msg(const base::Context&)>;

struct Key {
  // "ctrl+c", "esc", "enter", "backspace", "tab", "up", "down", "left",
  // "right", "home", "end", "delete", "pgup", "pgdown", "ctrl+<letter>",
  // "alt+<character>", or empty for typed characters, which are in runes.
  std::string name;
  std::string runes;   // UTF-8 text typed or pasted
  bool paste = false;  // arrived as one bracketed paste
  // The key's name, or the typed text (" " for the space).
  std::string String() const { return name.empty() ? runes : name; }
};

struct WindowSize {
  int width = 0, height = 0;
};

// Several commands at once, each in its own background task (a status poll
// beside a clock tick).
struct BatchMsg {
  std::vector<Cmd> cmds;
};
// One command that runs all of cmds (the empty ones are left out).
inline Cmd Batch(std::vector<Cmd> cmds) {
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  if (cmds.empty()) return nullptr;
  if (cmds.size() == 1) return cmds[0];
  return [cmds = std::move(cmds)](const base::Context&) { return Msg(BatchMsg{cmds}); };
}
struct QuitMsg {};
inline Msg Quit() { return QuitMsg{}; }
inline Cmd QuitCmd() {
  return [](const base::Context&) { return Msg(QuitMsg{}); };
}

// ---- key decoding -------------------------------------------------------------

// Turns terminal input bytes into keys. UTF-8 split across reads waits for
// its rest; a lone Esc becomes a key only when Flush is called after a short
// quiet time; answers of the terminal to queries (OSC strings, device
// attributes) are swallowed, never typed.
class KeyDecoder {
 public:
  std::vector<Key> Feed(std::string_view bytes);
  // Called when no byte followed for a while: a pending Esc (or an incomplete
  // sequence) is given out as keys. Part of a character keeps waiting.
  std::vector<Key> Flush();
  // An Esc (or the start of a sequence) waits for what may follow it.
  bool Pending() const { return !inPaste_ && !buf_.empty() && buf_[0] == '\x1b'; }
  // The last OSC 11 answer seen ("rgb:ffff/ffff/ffff"), for background
  // detection; empty when none came.
  const std::string& BackgroundReply() const { return osc11_; }
  bool SawDeviceAttributes() const { return da1_; }

 private:
  std::vector<Key> Decode(bool flush);
  std::string buf_;
  std::string paste_;
  bool inPaste_ = false;
  std::string osc11_;
  bool da1_ = false;
};

// ---- styling --------------------------------------------------------------------

enum class ColorProfile { TrueColor, ANSI256, None };
// From COLORTERM, TERM and NO_COLOR.
ColorProfile DetectProfile();

// Display width of text in terminal cells (utf8proc widths; a pair of
// regional indicators is one flag two cells wide).
int Width(std::string_view s);
// The first cells of s that fit in width, styles kept; a cut line ends with
// a style reset so its colours do not run on. A wide character that would
// straddle the edge is left out.
std::string Clip(std::string_view s, int width);
// Strips SGR escape sequences.
std::string StripANSI(std::string_view s);

class Style {
 public:
  Style& Foreground(std::string hex);
  Style& Background(std::string hex);
  Style& Bold(bool b = true);
  Style& PaddingLeft(int n);
  Style& PaddingRight(int n);
  Style& RoundedBorder(std::string hex);  // colour of the border
  Style& Profile(ColorProfile p);

  std::string Render(std::string_view text) const;

 private:
  std::string Open() const;
  std::string fg_, bg_, border_;
  bool bold_ = false;
  bool borderOn_ = false;
  int padL_ = 0, padR_ = 0;
  ColorProfile profile_ = ColorProfile::TrueColor;
};

// ---- the program ------------------------------------------------------------------

struct ProgramOptions {
  int inFd = 0;
  int outFd = 1;
  bool altScreen = true;
  std::chrono::milliseconds escDelay{50};
};

class Loop;

// The model's side: M has
//   Cmd Init() const;
//   std::pair<M, Cmd> Update(const Msg&) const;
//   std::string View() const;
template <typename M>
class Program {
 public:
  explicit Program(M model, ProgramOptions o = {});
  ~Program();
  // Runs until a command or Update returns QuitMsg, or the process gets
  // SIGTERM/SIGHUP; the terminal is restored on every way out.
  base::Result<M> Run();
  // Posts a message from any thread.
  void Send(Msg m);

 private:
  M model_;
  std::shared_ptr<Loop> loop_;
};

// The non-template core the program drives.
class Loop {
 public:
  explicit Loop(ProgramOptions o);
  ~Loop();
  base::Error Start();       // raw mode, alternate screen, signal hooks
  void Stop();               // restore the terminal, end and wait for the commands
  void Post(Msg m);          // any thread
  void Run(Cmd c);           // starts a command in the background
  // Waits for the next message (keys, window sizes, posted messages).
  std::optional<Msg> Next();
  // Draws the view's lines, each cut at the terminal's width and as many as
  // its height holds: a long line never wraps and pushes the screen up.
  // After a size change the whole screen is drawn again.
  void Render(const std::string& view);
  bool stopped() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A view's line that begins with this mark is not cut at the edge: the
// terminal wraps it across as many rows as it needs (a wrap of its own, so
// that selecting it copies one line), within the rows left on the screen.
// Its rows are counted in cells, so it suits text of narrow characters, such
// as an address. Outside text cannot hold the mark (base::Printable).
inline constexpr std::string_view kWrap = "\x1e";

// The bytes that draw view on a screen of width × height cells (0: unknown):
// each line cut at the width (or wrapped, after kWrap), no more rows than the
// height, the rest of each line and of the screen erased; whole clears the
// screen first.
std::string Frame(std::string_view view, int width, int height, bool whole);

// Makes the standard output and error put UTF-8 text on a console as the
// characters it encodes. Windows consoles read their own code page, so the
// text goes through WriteConsoleW there; a pipe or a file gets the bytes
// unchanged. Elsewhere there is nothing to do. Call it before any output.
void UseConsoleText();

template <typename M>
Program<M>::Program(M model, ProgramOptions o)
    : model_(std::move(model)), loop_(std::make_shared<Loop>(o)) {}

template <typename M>
Program<M>::~Program() {
  loop_->Stop();
}

template <typename M>
void Program<M>::Send(Msg m) {
  loop_->Post(std::move(m));
}

template <typename M>
base::Result<M> Program<M>::Run() {
  if (auto e = loop_->Start()) return base::Unexpected(e);
  if (Cmd c = model_.Init()) loop_->Run(std::move(c));
  loop_->Render(model_.View());
  for (;;) {
    auto msg = loop_->Next();
    if (!msg || msg->type() == typeid(QuitMsg)) break;
    if (auto* b = std::any_cast<BatchMsg>(&*msg)) {
      for (auto& c : b->cmds) loop_->Run(std::move(c));
      continue;
    }
    auto [next, cmd] = model_.Update(*msg);
    model_ = std::move(next);
    loop_->Render(model_.View());
    if (cmd) loop_->Run(std::move(cmd));
  }
  loop_->Stop();
  return model_;
}

// Asks the terminal for its background colour (OSC 11) fenced by a device
// attributes query, and waits at most `wait` for the fence. True for a dark
// background; falls back to COLORFGBG when the terminal does not answer.
// inFd must already be in raw mode (Loop::Start does it) or not a terminal.
bool HasDarkBackground(int inFd, int outFd, std::chrono::milliseconds wait);
// Reads "rgb:RRRR/GGGG/BBBB" (1-4 hex digits a channel); true when dark.
std::optional<bool> DarkFromOSC11(std::string_view reply);
// Reads COLORFGBG ("15;0" means light text on black).
std::optional<bool> DarkFromCOLORFGBG(std::string_view v);

}  // namespace stavel::term
