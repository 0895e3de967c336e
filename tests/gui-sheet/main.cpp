// Draws the sheet of drawing primitives off screen to a PNG, or for a few
// frames in a real window.
//
//   gui-sheet -png out.png [-scale 2] [-mode dark] [-seed pond]
//   gui-sheet -window [-frames 1]      (0: until the window is closed)
//   gui-sheet -window -check           (checks idling, a cross-thread wake-up
//                                       and the pixels read back from the window)
#include <atomic>
#include <cstdio>
#include <iostream>
#include <thread>

#include "internal/base/flags.h"
#include "platform/gui/render.h"
#include "platform/gui/window.h"
#include "tests/gui-sheet/sheet.h"

using namespace stavel;

namespace {

// Passes a theme's request for a redraw on to the window. The pointer is borrowed, so w has to be
// set before the object is handed to FollowSystem, and the window has to outlive that
// subscription.
struct windowInvalidator : design::Invalidator {
  gui::Window* w;
  void Invalidate() override { w->Invalidate(); }
};

// The pixels every rendering of the sheet must show.
bool check(const gui::Image& img, const design::Theme& th, float scale) {
  // The probes are in dp and become pixels by multiplying and cutting off the fraction: primary at
  // (48, 636) is read at pixel (96, 1272) when scale is 2.
  sheet::Probes p;
  auto at = [&](gui::PointF dp) {
    return img.At(static_cast<int>(dp.X * scale), static_cast<int>(dp.Y * scale));
  };
  // A failure is noted and the checks go on, so one run reports every mismatch.
  bool ok = true;
  if (at(p.primary) != design::gc(th.Colors.Primary)) {
    std::fprintf(stderr, "gui-sheet: the Primary swatch is not Primary\n");
    ok = false;
  }
  const gui::Color bg = design::gc(th.Colors.Background);
  // Counts the pixels that differ from the background, whatever their colour, so smoothed glyph
  // edges count as well. The limit grows with the area: 50 of the box's 3960 pixels at scale 1,
  // 200 at scale 2.
  int ink = 0;
  for (int y = p.glyphBox.Min.Y * scale; y < p.glyphBox.Max.Y * scale; ++y)
    for (int x = p.glyphBox.Min.X * scale; x < p.glyphBox.Max.X * scale; ++x)
      ink += img.At(x, y) != bg;
  if (ink < 50 * scale * scale) {
    std::fprintf(stderr, "gui-sheet: no glyph where the largest label starts (%d)\n", ink);
    ok = false;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet fs("gui-sheet");
  std::string png, mode = "light", seed = "egret", scaleText = "1";
  bool window = false, doCheck = false;
  int64_t frames = 1;
  fs.String("png", &png, "write one frame to this PNG file");
  fs.String("scale", &scaleText, "pixels per dp");
  fs.String("mode", &mode, "light, dark or dynamic");
  fs.String("seed", &seed, "colour seed");
  fs.Bool("window", &window, "show the sheet in a window");
  fs.Int("frames", &frames, "frames to show before the window closes (0: until closed)");
  fs.Bool("check", &doCheck, "check known pixels of the last frame");
  auto out = fs.Parse(std::vector<std::string>(argv + 1, argv + argc), std::cerr);
  if (out == base::FlagSet::Outcome::Help) return 0;
  if (out == base::FlagSet::Outcome::Error) return 2;
  const float scale = std::stof(scaleText);

  auto th = design::NewTheme(theme::State{mode, seed});
  th->Lang = "ru";
  sheet::State st;

  if (!window) {
    if (png.empty()) {
      std::fprintf(stderr, "gui-sheet: -png or -window is needed\n");
      return 2;
    }
    const gui::Point size{static_cast<int>(sheet::WidthDp * scale),
                          static_cast<int>(sheet::HeightDp * scale)};
    // One router and one sheet state serve all three renderings, which is how the focus set after
    // the first frame shows in the later ones. The frame times are passed in a second apart, so
    // nothing here has to wait.
    gui::Router r;
    auto frame = [&](gui::Context& c) { sheet::Draw(*th, st, c); };
    const auto t0 = std::chrono::system_clock::now();
    gui::RenderOffscreen(size, {scale, scale}, t0, frame, &r);
    // Focus is given only after a first frame has laid the button out.
    r.Focus(static_cast<gui::Clickable*>(&st.focused));
    gui::RenderOffscreen(size, {scale, scale}, t0 + std::chrono::seconds(1), frame, &r);
    gui::Frame f =
        gui::RenderOffscreen(size, {scale, scale}, t0 + std::chrono::seconds(2), frame, &r);
    if (auto err = f.Img.WritePNG(png)) {
      std::fprintf(stderr, "gui-sheet: %s\n", err.Text().c_str());
      return 1;
    }
    // The PNG is already written at this point, so a failed check still leaves the picture to look
    // at.
    return doCheck && !check(f.Img, *th, scale) ? 1 : 0;
  }

  gui::WindowOptions o;
  o.Title = "Orvane Stavel — лист примитивов";
  o.WidthDp = sheet::WidthDp;
  o.HeightDp = sheet::HeightDp;
  o.Scale = scale;
  // Reading back is asked for only with -check, the one case that uses LastFrame below.
  o.ReadBack = doCheck;
  auto w = gui::Window::Open(o);
  if (!w) {
    std::fprintf(stderr, "gui-sheet: %s\n", w.error().Text().c_str());
    return 1;
  }
  windowInvalidator inv;
  inv.w = w->get();
  auto stop = design::FollowSystem(inv);
  gui::Window& win = **w;
  // With -check, a second thread watches the loop: once the window has
  // settled it must stay idle, and one Invalidate from this other thread
  // must bring exactly one more frame.
  std::atomic<bool> idleOK{true};
  std::jthread watcher;
  if (doCheck) {
    watcher = std::jthread([&] {
      // Waits until two counts 300 ms apart agree and returns that count, or -1 after 50 rounds,
      // about 15 seconds. A count of 0 does not pass for idle, since the window has yet to draw
      // its first frame.
      auto settled = [&] {
        for (int i = 0; i < 50; ++i) {
          const int n = win.Frames();
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          if (n > 0 && win.Frames() == n) return n;
        }
        return -1;
      };
      const int n = settled();
      win.Invalidate();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const int m = win.Frames();
      // With 3 frames at rest only 4 passes: 3 would mean that the wake-up was lost, 5 that the
      // window went on drawing.
      if (n < 0 || m != n + 1) {
        std::fprintf(stderr, "gui-sheet: idle window drew %d frame(s), after Invalidate %d\n", n,
                     m);
        idleOK = false;
      }
      // Closes the window whatever the outcome; with -check nothing else in this program ends Run.
      win.Close();
    });
  }
  base::Error err = win.Run([&](gui::Context& c) {
    sheet::Draw(*th, st, c);
    // The 1 stands for the frame being drawn: with -frames 1 the condition already holds while
    // Frames() is 0. With 0 frames the limit is off.
    if (!doCheck && frames > 0 && win.Frames() + 1 >= frames) win.Close();
  });
  // The join comes before idleOK is read below, so the verdict is final by then. Without -check no
  // thread was started and there is nothing to join.
  if (watcher.joinable()) watcher.join();
  stop();
  if (err) {
    std::fprintf(stderr, "gui-sheet: %s\n", err.Text().c_str());
    return 1;
  }
  if (doCheck) {
    gui::Image img = win.LastFrame();
    if (img.Width == 0) {
      std::fprintf(stderr, "gui-sheet: no frame was read back from the window\n");
      return 1;
    }
    // The pixels are checked first, so their messages appear even when the idle test has failed.
    if (!check(img, *th, scale) || !idleOK) return 1;
    std::printf("gui-sheet: %d frame(s) of %dx%d checked\n", win.Frames(), img.Width, img.Height);
  }
  return 0;
}
