// Painting an operation list with Cairo, and the off-screen renderer that
// turns one frame into RGBA pixels without any display.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "platform/gui/gui.h"

typedef struct _cairo cairo_t;

namespace stavel::gui {

// Straight (not premultiplied) RGBA pixels, row by row.
struct Image {
  int Width = 0, Height = 0;
  std::vector<uint8_t> Pix;
  Color At(int x, int y) const;
  base::Error WritePNG(const std::string& path) const;
};

// Paints ops on cr and collects the input areas with their accessibility
// metadata in window pixels. size bounds the initial clip.
void Paint(cairo_t* cr, const Ops& ops, Point size, std::vector<AreaInfo>* areas);

using FrameFunc = std::function<void(Context&)>;

struct Frame {
  Image Img;
  std::vector<AreaInfo> Areas;
  bool Redraw = false;              // a widget asked for another frame
  std::optional<TimePoint> WakeAt;  // a widget asked for a frame at this time
};

// Lays out and paints one frame of size pixels on a transparent canvas.
// With a router, input is routed through it and it receives the frame's
// areas afterwards.
Frame RenderOffscreen(Point size, Metric m, TimePoint now, const FrameFunc& frame,
                      Router* r = nullptr);

}  // namespace stavel::gui
