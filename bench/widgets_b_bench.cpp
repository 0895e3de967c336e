// Frame time of the second widget sheet, and what a keystroke costs in a
// multi-line text field that holds a long list (the routing rule's values).
#include <benchmark/benchmark.h>
#include <cairo.h>

#include "platform/gui/render.h"
#include "tests/widgets-b-sheet/sheet.h"

using namespace stavel;

namespace {

// Layout and painting of the whole sheet, as a window does per frame.
void BM_WidgetsBSheetFrame(benchmark::State& state) {
  const float scale = static_cast<float>(state.range(0));
  auto th = design::NewTheme(theme::State{"light", "egret"});
  th->Lang = "ru";
  widgetsbsheet::State st;
  const gui::Point size{static_cast<int>(widgetsbsheet::WidthDp * scale),
                        static_cast<int>(widgetsbsheet::HeightDp * scale)};
  widgetsbsheet::Render(*th, st, scale);  // opens the dialogs, shows the snackbars
  gui::Router r;
  auto now = std::chrono::system_clock::now() + std::chrono::seconds(3);
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.X, size.Y);
  for (auto _ : state) {
    now += std::chrono::milliseconds(16);
    gui::Ops ops;
    gui::Context c{
        .Cs = {size, size}, .M = {scale, scale}, .Now = now, .O = &ops, .Src = {&r, true}};
    widgetsbsheet::Draw(*th, st, c);
    cairo_t* cr = cairo_create(surf);
    std::vector<gui::AreaInfo> areas;
    gui::Paint(cr, ops, size, &areas);
    cairo_destroy(cr);
    r.SetFrame(std::move(areas));
  }
  cairo_surface_destroy(surf);
}

// A typed word and its removal, each with the frame that shows it, in a
// focused multi-line field of n lines with the caret at the end. Every word
// differs, so that no shaped text comes from the shaper's cache.
void BM_TextFieldKeystroke(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto th = design::NewTheme(theme::State{"light", "egret"});
  design::Editor ed;
  std::string text;
  for (int i = 0; i < n; ++i) text += "service-" + std::to_string(i) + ".example.com\n";
  ed.SetText(text);
  gui::Router r;
  const gui::Point size{480, 100000}, window{480, 800};
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, window.X, window.Y);
  auto frame = [&](gui::Context& c) {
    th->Frame(c);
    design::TextFieldStyle f = design::TextField(*th, ed);
    f.Label = "Домены";
    f.Multiline = true;
    f.Layout(c);
  };
  auto layout = [&](std::chrono::system_clock::time_point now) {
    gui::Ops ops;
    gui::Context c{.Cs = {{0, 0}, size}, .M = {1, 1}, .Now = now, .O = &ops, .Src = {&r, true}};
    frame(c);
    // Painted into a window-sized canvas: the lines below it cost no ink.
    std::vector<gui::AreaInfo> areas;
    cairo_t* cr = cairo_create(surf);
    gui::Paint(cr, ops, window, &areas);
    cairo_destroy(cr);
    r.SetFrame(std::move(areas));
  };
  auto now = std::chrono::system_clock::now();
  layout(now);
  r.Focus(static_cast<const gui::Editor*>(&ed));
  int64_t i = 0;
  for (auto _ : state) {
    now += std::chrono::seconds(1);
    const std::string word = std::to_string(i++);
    r.TextInput(word);
    layout(now);
    for (size_t k = 0; k < word.size(); ++k) r.KeyDown(gui::Key::Backspace, {});
    layout(now + std::chrono::milliseconds(1));
  }
  cairo_surface_destroy(surf);
  if (ed.Text() != text) state.SkipWithError("the keystrokes changed the text");
}

}  // namespace

BENCHMARK(BM_WidgetsBSheetFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextFieldKeystroke)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
