/*
 * Records each item once to learn its size, sorts the recordings into rows, then draws them
 * centred in their row's height. The second pass is needed because that height is known only when
 * the row is full.
 */
#include "design/flow.h"

#include <algorithm>

namespace stavel::design {

gui::Dimensions Flow::Layout(Ctx& gtx, int n,
                             const std::function<gui::Dimensions(int, Ctx&)>& fn) const {
  const int W = gtx.Cs.Max.X;
  const int g = gtx.Dp(Gap), rg = gtx.Dp(RowGap);
  std::vector<std::vector<item>> rows;
  int r = 0;
  Ctx ic = loose(gtx);
  for (int i = 0; i < n; ++i) {
    auto [call, d] = record(ic, [&](Ctx& c) { return fn(i, c); });
    const int w = d.Size.X;
    // At width 100 and gap 8, items of 50 and 42 share a row (58 + 42 = 100); 50 and 43 do not.
    if (rows.empty() || (r > 0 && W < r + w)) {
      rows.emplace_back();
      r = 0;
    }
    rows.back().push_back({call, d});
    r += w + g;
  }
  int y = 0, width = 0;
  for (size_t k = 0; k < rows.size(); ++k) {
    int H = 0;
    for (const item& it : rows[k]) H = std::max(H, it.dims.Size.Y);
    int x = 0;
    for (const item& it : rows[k]) {
      at(gtx, {x, y + (H - it.dims.Size.Y) / 2}, it.call);
      x += it.dims.Size.X + g;
    }
    // Takes off the gap added after the last item.
    width = std::max(width, x - g);
    y += H;
    if (k + 1 < rows.size()) y += rg;
  }
  return {{width, y}, 0};
}

}  // namespace stavel::design
