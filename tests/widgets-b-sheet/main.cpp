// Draws the sheet of text fields, navigation, list items, top bars, dialogs
// and snackbars off screen to a PNG, or checks a text field and a snackbar in
// a real window.
//
//   widgets-b-sheet -png out.png [-scale 2] [-mode dark] [-seed pond] [-lang en]
//   widgets-b-sheet -window-check   (typing and the clipboard through SDL, a
//                                    snackbar that leaves by itself, then idling)
#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "internal/base/flags.h"
#include "platform/gui/window.h"
#include "tests/widgets-b-sheet/sheet.h"

using namespace stavel;
using namespace std::chrono_literals;

namespace {

void push(const SDL_Event& e) {
  SDL_Event c = e;
  SDL_PushEvent(&c);
}

void pushKey(SDL_Keycode k, Uint16 mod) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.state = SDL_PRESSED;
  e.key.keysym.sym = k;
  e.key.keysym.mod = mod;
  push(e);
  e.type = SDL_KEYUP;
  e.key.state = SDL_RELEASED;
  push(e);
}

// A focused text field takes text typed through SDL and copies it to the
// system clipboard; a snackbar asks the window for a frame at its time-out,
// leaves without any other input, and the window then draws nothing more.
int windowCheck(design::Theme& th) {
  gui::WindowOptions o;
  o.Title = "Orvane Stavel — проверка поля и уведомления";
  o.WidthDp = 480;
  o.HeightDp = 320;
  o.Scale = 1;
  auto w = gui::Window::Open(o);
  if (!w) {
    std::fprintf(stderr, "widgets-b-sheet: %s\n", w.error().Text().c_str());
    return 1;
  }
  gui::Window& win = **w;
  design::Editor ed;
  design::SnackbarHost host;
  std::mutex mu;  // guards the observations below
  std::string text;
  bool left = false, gone = false;
  int frame = 0;

  std::atomic<bool> idle{false};
  std::jthread watcher([&] {
    while (win.Frames() < 1) std::this_thread::sleep_for(10ms);
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::strcpy(e.text.text, "ok");
    push(e);
    pushKey(SDLK_a, KMOD_LCTRL);
    pushKey(SDLK_c, KMOD_LCTRL);
    // The snackbar stays 400 ms and leaves in 120 ms; then all is quiet.
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(50ms);
      std::lock_guard l(mu);
      if (gone) break;
    }
    // Its exit asks for one more frame, for the next message; after that the
    // window must settle.
    for (int i = 0; i < 10 && !idle; ++i) {
      const int n = win.Frames();
      std::this_thread::sleep_for(500ms);
      idle = win.Frames() == n;
    }
    win.Close();
  });
  base::Error err = win.Run([&](gui::Context& c) {
    th.Frame(c);
    design::Background(th, c);
    design::TextFieldStyle f = design::TextField(th, ed);
    f.Label = "Проверка";
    gui::Context fc = c;
    fc.Cs = {{0, 0}, {c.Dp(360), c.Cs.Max.Y}};
    auto [call, d] = design::record(fc, [&](gui::Context& g) { return f.Layout(g); });
    (void)d;
    design::at(c, {c.Dp(24), c.Dp(24)}, call);
    if (frame++ == 0) {
      ed.Focus(c);
      host.Show({.Text = "Скоро исчезнет", .Duration = 400ms});
    }
    host.Layout(c, th);
    std::lock_guard l(mu);
    text = ed.Text();
    left |= host.leaving;
    gone |= left && !host.current;
  });
  if (watcher.joinable()) watcher.join();
  if (err) {
    std::fprintf(stderr, "widgets-b-sheet: %s\n", err.Text().c_str());
    return 1;
  }
  char* clip = SDL_GetClipboardText();
  const std::string copied = clip ? clip : "";
  SDL_free(clip);
  bool ok = true;
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "widgets-b-sheet: %s\n", what.c_str());
    ok = false;
  };
  if (text != "ok") fail("the field holds \"" + text + "\" instead of the typed \"ok\"");
  if (copied != "ok") fail("the clipboard holds \"" + copied + "\" after Ctrl+A, Ctrl+C");
  if (!gone) fail("the snackbar did not leave by itself");
  if (!idle) fail("the window kept drawing after the snackbar had gone");
  if (ok) std::printf("widgets-b-sheet: %d frame(s) checked\n", win.Frames());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet fs("widgets-b-sheet");
  std::string png, mode = "light", seed = "egret", scaleText = "1", lang = "ru";
  fs.String("png", &png, "write the sheet to this PNG file");
  fs.String("scale", &scaleText, "pixels per dp");
  fs.String("mode", &mode, "light, dark or dynamic");
  fs.String("seed", &seed, "colour seed");
  fs.String("lang", &lang, "library text language");
  bool windowChecks = false;
  fs.Bool("window-check", &windowChecks, "check a text field and a snackbar in a real window");
  auto out = fs.Parse(std::vector<std::string>(argv + 1, argv + argc), std::cerr);
  if (out == base::FlagSet::Outcome::Help) return 0;
  if (out == base::FlagSet::Outcome::Error) return 2;
  if (windowChecks) {
    auto th = design::NewTheme(theme::State{mode, seed});
    th->Lang = lang;
    return windowCheck(*th);
  }
  if (png.empty()) {
    std::fprintf(stderr, "widgets-b-sheet: -png is needed\n");
    return 2;
  }
  auto th = design::NewTheme(theme::State{mode, seed});
  th->Lang = lang;
  widgetsbsheet::State st;
  gui::Frame f = widgetsbsheet::Render(*th, st, std::stof(scaleText));
  if (auto err = f.Img.WritePNG(png)) {
    std::fprintf(stderr, "widgets-b-sheet: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
