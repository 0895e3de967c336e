#include "design/progress.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace stavel::design {

using namespace std::chrono_literals;

namespace {

constexpr float pi = std::numbers::pi_v<float>;
// A sweep this close to a whole turn is drawn as a closed ring.
constexpr float fullTurn = 6.282185f;

template <typename S>
gui::Widget widget(S s) {
  return [s = std::move(s)](Ctx& g) { return s.Layout(g); };
}

}  // namespace

void arc(Ctx& gtx, tokens::Color c, float cx, float cy, float r, float a, float sweep, float w,
         bool roundEnds) {
  const bool closed = sweep >= fullTurn;
  gtx.O->Add(gui::op::Arc{{cx, cy}, r, a, sweep, w, gc(c), closed});
  if (roundEnds && !closed) {
    circle(gtx, c, cx + r * std::cos(a), cy + r * std::sin(a), w / 2);
    circle(gtx, c, cx + r * std::cos(a + sweep), cy + r * std::sin(a + sweep), w / 2);
  }
}

void circle(Ctx& gtx, tokens::Color c, float cx, float cy, float r) {
  auto snap = [](float v) { return static_cast<int>(std::trunc(v + 0.5f)); };
  gui::Rect box{{snap(cx - r), snap(cy - r)}, {snap(cx + r), snap(cy + r)}};
  gtx.O->Add(gui::op::Ellipse{box.Canon(), gc(c)});
}

// ---- progress ---------------------------------------------------------------

ProgressStyle Progress(const Theme& th, ProgressState* state) {
  ProgressStyle s;
  s.th = &th;
  s.state = state;
  return s;
}

gui::Dimensions ProgressStyle::Layout(Ctx& gtx) const {
  const tokens::Colors& cs = th->Colors;
  const std::string desc = Label.empty() ? th->str("loading") : Label;
  const tokens::Color ink = Color.A != 0 ? Color : cs.Primary;
  const bool determinate = Value >= 0;
  const float value = std::min(Value, 100.0f);
  tween fresh;
  tween& t = state ? state->t : fresh;

  if (Circular) {
    const int d = gtx.Dp(Size);
    const int w = gtx.Dp(Thickness);
    const gui::Point size{d, d};
    gui::Describe(gtx, size, desc);
    const float c = static_cast<float>(d) / 2;
    const float r = c - static_cast<float>(w) / 2;
    if (!determinate) {
      arc(gtx, cs.OutlineVariant, c, c, r, 0, 2 * pi, static_cast<float>(w), false);
      const float phase = loop(1s, gtx).phase;
      arc(gtx, ink, c, c, r, phase * 2 * pi - 3 * pi / 4, pi / 2, static_cast<float>(w), false);
    } else {
      const float v = t.animate(value, 220ms, tokens::EaseStandard, gtx);
      arc(gtx, cs.SurfaceContainerHighest, c, c, r, 0, 2 * pi, static_cast<float>(w), false);
      if (v > 0) {
        arc(gtx, ink, c, c, r, -pi / 2, v / 100 * 2 * pi, static_cast<float>(w), true);
      }
    }
    return {size, 0};
  }

  const int W = gtx.Cs.Max.X;
  const int th_ = gtx.Dp(Thickness);
  auto bar = [&](Ctx& g) {
    const gui::Point track{W, th_};
    fill(track, cs.SurfaceContainerHighest, tokens::CornerFull, g);
    if (!determinate) {
      const float p = loop(1200ms, g).phase;
      const float e = tokens::EaseSmooth.Ease(p);
      const float gg = 4.0f / 3 * e - 1.0f / 3;
      const float left = std::max(gg * W, 0.0f);
      const float right = std::min((gg + 1.0f / 3) * W, static_cast<float>(W));
      if (right > left) {
        g.O->PushOffset({static_cast<int>(std::trunc(left)), 0});
        fill({static_cast<int>(std::trunc(right - left)), th_}, ink, tokens::CornerFull, g);
        g.O->Pop();
      }
    } else {
      const float a = t.animate(value / 100, 200ms, tokens::EaseDecelerate, g);
      if (a > 0) fill({static_cast<int>(std::trunc(W * a)), th_}, ink, tokens::CornerFull, g);
    }
    return gui::Dimensions{track, 0};
  };

  auto [call, d] = record(gtx, [&](Ctx& g) {
    if (Label.empty() && !determinate) return bar(g);
    auto labelRow = [&](Ctx& r) {
      Ctx lc = loose(r);
      gui::CallOp pctCall;
      gui::Dimensions pd;
      if (determinate) {
        const long pct = std::lround(value);
        std::tie(pctCall, pd) =
            record(lc, widget(Muted(*th, th->Typography.Mono, base::Sprintf("%d%%", pct))));
      }
      gui::CallOp textCall;
      gui::Dimensions td;
      if (!Label.empty()) {
        Ctx tc = lc;
        tc.Cs.Max.X = std::max(0, W - pd.Size.X);
        LabelStyle l = Muted(*th, th->Typography.BodySm, Label);
        std::tie(textCall, td) = record(tc, widget(l));
      }
      const int h = std::max(td.Size.Y, pd.Size.Y);
      at(r, {0, (h - td.Size.Y) / 2}, textCall);
      at(r, {W - pd.Size.X, (h - pd.Size.Y) / 2}, pctCall);
      return gui::Dimensions{{W, h}, 0};
    };
    Ctx full = g;
    full.Cs.Min = {full.Cs.Max.X, 0};
    return column(full, 8, {labelRow, bar});
  });
  gui::Describe(gtx, d.Size, desc);
  gtx.O->AddCall(call);
  return d;
}

// ---- segmented button -------------------------------------------------------

std::vector<int> segmentWidths(const std::vector<int>& natural, int pad, int minPad, int room,
                               bool fullWidth) {
  const int n = static_cast<int>(natural.size());
  std::vector<int> w(natural.size());
  if (n == 0) return w;
  room = std::max(0, room);
  // Full width: equal shares. Where one would cut a content that the room
  // holds with the least padding, each segment gets its content and an
  // equal part of what is left, so no label is set smaller or cut; only
  // when the contents do not fit at all are the shares equal and cut.
  if (fullWidth) {
    // The least padding on both sides, and two pixels to spare (a text laid
    // out at exactly its measured width might just be cut).
    const int least = 2 * minPad + 2;
    int sum = 0;
    bool cut = false;
    for (int c : natural) {
      sum += c;
      cut = cut || c + least > room / n;
    }
    if (!cut || sum + least * n > room) {
      std::fill(w.begin(), w.end(), room / n);
      return w;
    }
    const int extra = (room - sum) / n;
    int left = room - sum - extra * n;  // the pixels the division leaves
    for (int j = 0; j < n; ++j) w[j] = natural[j] + extra + (left-- > 0 ? 1 : 0);
    return w;
  }
  int sum = 0, widest = 0;
  for (int c : natural) {
    sum += c;
    widest = std::max(widest, c);
  }
  if (sum + 2 * pad * n <= room) {
    for (int j = 0; j < n; ++j) w[j] = natural[j] + 2 * pad;
    return w;
  }
  // Short of room: the padding gives way first, down to the least padding;
  // then the widest contents are cut to a common width, so the short labels
  // stay whole and only the long ones ellipsize.
  const int p = std::min(std::clamp((room - sum) / (2 * n), minPad, pad), room / (2 * n));
  const int space = std::max(0, room - 2 * p * n);
  int cap = widest;
  if (sum > space) {
    std::vector<int> sorted = natural;
    std::sort(sorted.begin(), sorted.end());
    int used = 0;
    for (int j = 0; j < n; ++j) {
      const int rest = n - j;
      if (used + sorted[j] * rest >= space) {
        cap = (space - used) / rest;
        break;
      }
      used += sorted[j];
    }
  }
  for (int j = 0; j < n; ++j) w[j] = std::min(natural[j], cap) + 2 * p;
  return w;
}

SegmentedButtonStyle SegmentedButton(const Theme& th, Enum& state) {
  SegmentedButtonStyle s;
  s.th = &th;
  s.state = &state;
  return s;
}

gui::Dimensions SegmentedButtonStyle::Layout(Ctx& gtx) const {
  const size_t n = Options.size();
  if (n == 0 || !state) return {};
  const tokens::Colors& cs = th->Colors;
  const int m = gtx.Dp(3);
  const int h = gtx.Dp(Small ? 32 : 40);
  const int pad = gtx.Dp(Small ? 12 : 16);
  tokens::TextStyle style = Small ? th->Typography.LabelMd : th->Typography.LabelLg;

  auto content = [&](const SegmentedOption& o, tokens::Color c, bool filled) {
    return [&o, c, filled, &style, this](Ctx& g) {
      std::vector<gui::Widget> ws;
      if (!o.Icon.empty()) ws.push_back(widget(icon(*th, o.Icon, filled, c, 18)));
      if (!IconOnly) {
        LabelStyle l = Label(*th, style, o.Label);
        l.Color = c;
        l.MaxLines = 1;
        ws.push_back(widget(std::move(l)));
      }
      return row(g, 6, ws);
    };
  };

  std::vector<int> natural(n);
  Ctx lc = loose(gtx);
  for (size_t j = 0; j < n; ++j) {
    auto [call, d] = record(lc, content(Options[j], cs.OnSurface, false));
    (void)call;
    natural[j] = d.Size.X;
  }
  const int minPad = gtx.Dp(4);
  std::vector<int> widths =
      segmentWidths(natural, pad, minPad, gtx.Cs.Max.X - m * static_cast<int>(n + 1), FullWidth);
  // Labels a segment cannot hold are first set smaller, all of them alike
  // and down to kSegmentMinSp, and only cut where even that does not fit.
  if (!IconOnly) {
    float size = style.Size;
    for (size_t j = 0; j < n; ++j) {
      const int iconPart = Options[j].Icon.empty() ? 0 : gtx.Dp(18 + 6);
      const int label = natural[j] - iconPart;
      // Two pixels spare: a text's measured width is rounded, and laid
      // out at exactly that width it might just be cut.
      const int room = widths[j] - 2 * minPad - iconPart - 2;
      if (label > 0 && natural[j] > widths[j] - 2 * minPad - 2 && room > 0) {
        size = std::min(size, style.Size * static_cast<float>(room) / static_cast<float>(label));
      }
    }
    size = std::max(size, std::min(style.Size, kSegmentMinSp));
    if (size < style.Size) {
      style.Size = size;
      for (size_t j = 0; j < n; ++j) {
        auto [call, d] = record(lc, content(Options[j], cs.OnSurface, false));
        (void)call;
        natural[j] = d.Size.X;
      }
      widths = segmentWidths(natural, pad, minPad, gtx.Cs.Max.X - m * static_cast<int>(n + 1),
                             FullWidth);
    }
  }
  int total = m * static_cast<int>(n + 1);
  for (int w : widths) total += w;
  const gui::Point size{total, h + 2 * m};
  fill(size, cs.SurfaceContainerHigh, tokens::CornerFull, gtx);

  int x = m;
  for (size_t j = 0; j < n; ++j) {
    const SegmentedOption& o = Options[j];
    const gui::Point seg{widths[j], h};
    gtx.O->PushOffset({x, m});
    Ctx sc = gtx;
    sc.Cs = {seg, seg};
    layoutEnum(sc, *state, o.Value, IconOnly ? o.Label : "", [&](Ctx& g) {
      const bool selected = state->Value == o.Value;
      const float s = state->t.get(o.Value).on(selected, 150ms, tokens::EaseStandard, g);
      const tokens::Color ink = tokens::Lerp(cs.OnSurfaceVariant, cs.Primary, s);
      if (s > 0) {
        shadow(*th, seg, 1, tokens::CornerFull, g);
        fill(seg, tokens::WithAlpha(cs.SurfaceBright, s), tokens::CornerFull, g);
      }
      const bool hovered = state->Hovered(g) == o.Value && !selected;
      overlay(g, state->layer.get(o.Value), seg, ink, hovered, false, false, tokens::CornerFull);
      if (g.Src.Enabled && state->Focused(g) == o.Value) {
        outset(seg, cs.Primary, tokens::CornerFull, 0, 2, g);
      }
      // The content keeps the padding on both sides (at least the least
      // padding when space is short) and its label ellipsizes within.
      Ctx cc = loose(g);
      cc.Cs.Max.X =
          std::max(0, std::min(std::max(natural[j] + 2, seg.X - 2 * pad), seg.X - 2 * minPad));
      auto [call, d] = record(cc, content(o, ink, selected));
      centered(g, seg, d.Size, call);
      return gui::Dimensions{seg, 0};
    });
    gtx.O->Pop();
    x += widths[j] + m;
  }
  return {size, 0};
}

}  // namespace stavel::design
