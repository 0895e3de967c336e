// Draws the widget sheet off screen to a PNG.
//
//   widgets-a-sheet -png out.png [-scale 2] [-mode dark] [-seed pond] [-lang en]
#include <cstdio>
#include <iostream>

#include "internal/base/flags.h"
#include "tests/widgets-a-sheet/sheet.h"

using namespace stavel;

// Exit codes: 0 after help or a written sheet, 1 when the PNG can't be written, 2 for bad usage, a
// missing -png included.
int main(int argc, char** argv) {
  base::FlagSet fs("widgets-a-sheet");
  std::string png, mode = "light", seed = "egret", scaleText = "1", lang = "ru";
  fs.String("png", &png, "write the sheet to this PNG file");
  fs.String("scale", &scaleText, "pixels per dp");
  fs.String("mode", &mode, "light, dark or dynamic");
  fs.String("seed", &seed, "colour seed");
  fs.String("lang", &lang, "library text language");
  // The range starts at argv + 1 to leave out the program name.
  auto out = fs.Parse(std::vector<std::string>(argv + 1, argv + argc), std::cerr);
  if (out == base::FlagSet::Outcome::Help) return 0;
  if (out == base::FlagSet::Outcome::Error) return 2;
  if (png.empty()) {
    std::fprintf(stderr, "widgets-a-sheet: -png is needed\n");
    return 2;
  }
  auto th = design::NewTheme(theme::State{mode, seed});
  // Set before Render, so that every frame is drawn in the chosen language.
  th->Lang = lang;
  widgetsheet::State st;
  gui::Frame f = widgetsheet::Render(*th, st, std::stof(scaleText));
  // WritePNG returns an error that tests true on failure.
  if (auto err = f.Img.WritePNG(png)) {
    std::fprintf(stderr, "widgets-a-sheet: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
