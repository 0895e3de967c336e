// Frame time of the primitives sheet (layout, painting and read-back of one
// frame off screen) at the window's default size, at 1 and 2 pixels per dp.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include "platform/gui/render.h"
#include "tests/gui-sheet/sheet.h"

using namespace stavel;

namespace {

enum class mode { layout, paint, offscreen };

void sheetFrame(benchmark::State& state, mode m) {
  const float scale = static_cast<float>(state.range(0));
  auto th = design::NewTheme(theme::State{"light", "egret"});
  th->Lang = "ru";
  sheet::State st;
  gui::Router r;
  const gui::Point size{static_cast<int>(sheet::WidthDp * scale),
                        static_cast<int>(sheet::HeightDp * scale)};
  auto frame = [&](gui::Context& c) { sheet::Draw(*th, st, c); };
  auto now = std::chrono::system_clock::now();
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.X, size.Y);
  for (auto _ : state) {
    now += std::chrono::milliseconds(16);
    if (m == mode::offscreen) {
      benchmark::DoNotOptimize(gui::RenderOffscreen(size, {scale, scale}, now, frame, &r));
    } else {
      gui::Ops ops;
      gui::Context c{
          .Cs = {size, size}, .M = {scale, scale}, .Now = now, .O = &ops, .Src = {&r, true}};
      frame(c);
      if (m == mode::paint) {
        // What a window does per frame: paint into the canvas it keeps.
        cairo_t* cr = cairo_create(surf);
        std::vector<gui::AreaInfo> areas;
        gui::Paint(cr, ops, size, &areas);
        cairo_destroy(cr);
        cairo_surface_flush(surf);
        r.SetFrame(std::move(areas));
      }
      benchmark::DoNotOptimize(ops.Size());
    }
  }
  cairo_surface_destroy(surf);
  state.SetLabel(std::to_string(size.X) + "x" + std::to_string(size.Y) + " px");
}

// Layout and painting, as in a window.
void BM_SheetFrame(benchmark::State& s) { sheetFrame(s, mode::paint); }
// The same and the read-back to straight RGBA of the off-screen renderer.
void BM_SheetOffscreen(benchmark::State& s) { sheetFrame(s, mode::offscreen); }
// Layout alone: the operation list without painting.
void BM_SheetLayout(benchmark::State& s) { sheetFrame(s, mode::layout); }

}  // namespace

BENCHMARK(BM_SheetFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SheetOffscreen)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SheetLayout)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
