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
typedef struct _cairo_surface cairo_surface_t;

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

// What a frame draws, one item per drawing operation: a key of everything
// that decides its pixels (operation, colour, transform, clips, opacity,
// place in the order) and the window rectangle it can touch.
struct DrawList {
  struct Item {
    uint64_t Key = 0;
    Rect R;
  };
  std::vector<Item> Items;
};

// The parts of the window that differ between two frames: the union of the
// rectangles of the items one frame has and the other has not, as a few
// rectangles (overlapping ones merged; many become their bounding box).
std::vector<Rect> Damage(const DrawList& before, const DrawList& after);

// A window's canvas, kept across its frames: each frame repaints only the
// damaged part, so an animation costs its own area, not the window's.
class Canvas {
 public:
  Canvas() = default;
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  // Paints ops at size and collects their input areas. Returns the
  // rectangles repainted: all of the canvas for the first frame, after a
  // size change or when full is set; none when nothing changed.
  std::vector<Rect> Paint(const Ops& ops, Point size, std::vector<AreaInfo>* areas,
                          bool full = false);
  cairo_surface_t* Surface() const { return surf_; }

 private:
  cairo_surface_t* surf_ = nullptr;
  Point size_;
  DrawList last_;
};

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
