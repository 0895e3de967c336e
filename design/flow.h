// Widgets side by side, wrapping onto further rows when the width runs out.
#pragma once

#include <functional>
#include <vector>

#include "design/design.h"

namespace stavel::design {

struct Flow {
  float Gap = 0;     // dp between items of a row
  float RowGap = 0;  // dp between rows

  // Lays out items 0 .. n-1, each under loose constraints; an item wider
  // than the width stands alone on its row, unshrunk.
  gui::Dimensions Layout(Ctx& gtx, int n,
                         const std::function<gui::Dimensions(int, Ctx&)>& item) const;

 private:
  struct item {
    gui::CallOp call;
    gui::Dimensions dims;
  };
};

}  // namespace stavel::design
