/*
 * Checks the layout helpers by reading pixels from frames rendered off screen and by comparing the
 * sizes the helpers report. Solid red blocks stand in for content, so an edge shows as a change of
 * colour between neighbouring pixels. The radius and width checks need only a bare context with a
 * metric and constraints.
 */
#include "internal/ui/paint.h"

#include <gtest/gtest.h>

#include "internal/ui/state.h"
#include "platform/gui/render.h"

namespace stavel::ui {
namespace {

const gui::Color red{255, 0, 0, 255};
const tokens::Color redT{255, 0, 0, 255};

// A widget that fills whatever it is given and reports its size.
Widget block(int w, int h) {
  return [w, h](Ctx& g) {
    // Constraining the request lets a test ask for far too much, such as 5000 dp, and see the
    // limit the helper passed down.
    const gui::Point s = g.Cs.Constrain({g.Dp(w), g.Dp(h)});
    fillShape(g, s, redT, {});
    return gui::Dimensions{s, 0};
  };
}

gui::Frame render(gui::Point size, float scale, const gui::FrameFunc& f) {
  return gui::RenderOffscreen(size, {scale, scale}, std::chrono::system_clock::now(), f);
}

TEST(UIPaint, PageKeepsContentAtMostWideAndCentred) {
  UI ui(nullptr, nullptr, "v0.4.3");
  gui::List l;
  const int W = 2000;
  auto f = render({W, 300}, 1, [&](Ctx& g) {
    ui.Theme().Frame(g);
    ui.page(g, l, block(5000, 100));
  });
  // The column covers x from 420 to 1579; y = 30 lies inside the content, which starts at 24.
  const int left = (W - 1160) / 2;
  EXPECT_EQ(f.Img.At(left, 30), red);
  EXPECT_NE(f.Img.At(left - 1, 30), red);
  EXPECT_EQ(f.Img.At(left + 1159, 30), red);
  EXPECT_NE(f.Img.At(left + 1160, 30), red);
  EXPECT_NE(f.Img.At(W / 2, 23), red) << "24 dp of space at the top";
  EXPECT_EQ(f.Img.At(W / 2, 24), red);
}

TEST(UIPaint, LinesSkipAbsentWidgetsAndShareTheWidth) {
  gui::Dimensions st, rw, pr, sf, cl;
  auto f = render({400, 400}, 2, [&](Ctx& frame) {
    // Loose constraints let heights follow the content, and the surface shrink to its block.
    Ctx g = design::loose(frame);
    st = stack(g, {block(10, 10), Widget{}, block(10, 20)}, 8);
    rw = row(g, block(10, 10), block(30, 20));
    pr = pair(g, block(500, 10), 20, block(500, 30));
    // Four different insets would expose a swapped pair: 17 by 13 dp gives 34 by 26 px.
    sf = surface(g, redT, block(10, 10), {}, {1, 2, 3, 4});
    cl = columns(g, {block(1000, 10), block(1000, 10)}, {block(1000, 50)});
  });
  // Sizes in pixels at 2 px per dp.
  EXPECT_EQ(st.Size, (gui::Point{400, 2 * (10 + 8 + 20)})) << "one gap only: the absent one";
  EXPECT_EQ(rw.Size, (gui::Point{400, 40}));
  EXPECT_EQ(pr.Size, (gui::Point{400, 60}));
  EXPECT_EQ(sf.Size, (gui::Point{2 * (10 + 3 + 4), 2 * (10 + 1 + 2)}));
  // The right column decides the height: 50 dp against 10 + 16 + 10 on the left.
  EXPECT_EQ(cl.Size, (gui::Point{400, 100}));
}

TEST(UIPaint, RadiiAreCappedAtHalfTheShorterSide) {
  Ctx g;
  g.M = {2, 2};
  // Half of 40 is 20, so 4 dp gives 8 px, while 100 and 15 dp would give 200 and 30 and are both
  // capped.
  const gui::RRect r = rrect(g, {100, 40}, {4, 100, 0, 15});
  EXPECT_EQ(r.TopLeft, 8);
  EXPECT_EQ(r.TopRight, 20);
  EXPECT_EQ(r.BottomRight, 0);
  EXPECT_EQ(r.BottomLeft, 20);
  Ctx w;
  w.Cs.Max.X = 1440;
  w.M = {2, 2};
  EXPECT_TRUE(wide(w));
  w.Cs.Max.X = 1439;
  EXPECT_FALSE(wide(w));
}

}  // namespace
}  // namespace stavel::ui
