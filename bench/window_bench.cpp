// Frame cost of the window program's own screens as a window paints them:
// layout, then painting into the canvas the window keeps, where only the
// damaged part of a frame is repainted (and uploaded).
#include <benchmark/benchmark.h>

#include "cmd/stavel-gui/shot.h"
#include "platform/gui/render.h"

using namespace stavel;

namespace {

struct nop : ui::Invalidator {
  void Invalidate() override {}
};

enum class paint { damaged, whole };

// Frames of ui at the window's default size (1120 × 780 dp) and scale px
// per dp, 16 ms apart; step changes something before each frame.
void frames(benchmark::State& state, ui::UI& u, paint how,
            const std::function<void(int)>& step = {}) {
  const float scale = static_cast<float>(state.range(0));
  const gui::Point size{static_cast<int>(1120 * scale), static_cast<int>(780 * scale)};
  gui::Router r;
  gui::Canvas canvas;
  auto now = std::chrono::system_clock::now();
  auto frame = [&](bool full) {
    gui::Ops ops;
    gui::Context c{
        .Cs = {size, size}, .M = {scale, scale}, .Now = now, .O = &ops, .Src = {&r, true}};
    u.Layout(c);
    std::vector<gui::AreaInfo> areas;
    auto damage = canvas.Paint(ops, size, &areas, full);
    r.SetFrame(std::move(areas));
    int64_t px = 0;
    for (const gui::Rect& d : damage) px += int64_t(d.Dx()) * d.Dy();
    return px;
  };
  for (int i = 0; i < 5; ++i) {  // settle the opening animations
    now += std::chrono::seconds(1);
    frame(true);
  }
  int64_t painted = 0, n = 0, i = 0;
  for (auto _ : state) {
    now += std::chrono::milliseconds(16);
    if (step) step(static_cast<int>(i++));
    painted += frame(how == paint::whole);
    ++n;
  }
  state.counters["painted_px"] = n ? static_cast<double>(painted) / n : 0;
  state.SetLabel(std::to_string(size.X) + "x" + std::to_string(size.Y) + " px");
}

// The home page while connecting: the loading ring is the only thing that
// moves.
void homeLoading(benchmark::State& state, paint how) {
  nop inv;
  ui::UI u(nullptr, &inv, gui_main::kVersion);
  gui_main::Demo d = gui_main::demoStatus("connected");
  auto s = std::make_shared<ipc::Status>(*d.status);
  s->State = "connecting";
  u.SetStatus(s, {});
  frames(state, u, how);
}
void BM_HomeLoadingDamaged(benchmark::State& s) { homeLoading(s, paint::damaged); }
void BM_HomeLoadingWhole(benchmark::State& s) { homeLoading(s, paint::whole); }

// The open rule dialog over the routing page: a whole frame, and the frame
// after a keystroke in its values field.
void ruleDialog(benchmark::State& state, paint how, bool typing) {
  nop inv;
  ui::UI u(nullptr, &inv, gui_main::kVersion);
  u.SetStatus(gui_main::demoStatus("rule").status, {});
  u.ShowRule(1);
  std::function<void(int)> step;
  if (typing) {
    step = [&](int i) {
      const int end = static_cast<int>(u.ruleValues.Text().size());
      if (i % 2) {
        u.ruleValues.SetCaret(end - 1, end);
        u.ruleValues.Insert("");
      } else {
        u.ruleValues.SetCaret(end, end);
        u.ruleValues.Insert("x");
      }
    };
  }
  frames(state, u, how, step);
}
void BM_RuleDialogWhole(benchmark::State& s) { ruleDialog(s, paint::whole, false); }
void BM_RuleDialogKeystroke(benchmark::State& s) { ruleDialog(s, paint::damaged, true); }

}  // namespace

BENCHMARK(BM_HomeLoadingDamaged)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HomeLoadingWhole)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RuleDialogWhole)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RuleDialogKeystroke)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
