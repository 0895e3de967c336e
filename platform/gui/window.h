// A desktop window with an event-driven frame loop: a frame is laid out and
// painted only when input arrives, the window changes, or someone asks for
// one (Invalidate, from any thread); an idle window draws nothing.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/error.h"
#include "platform/gui/render.h"

namespace stavel::gui {

struct WindowOptions {
  std::string Title;
  float WidthDp = 800, HeightDp = 600;
  float MinWidthDp = 0, MinHeightDp = 0;
  // Pixels per dp; 0 takes the display's own (high-density displays give 2).
  float Scale = 0;
  // Keep a copy of each presented frame as read back from the renderer.
  bool ReadBack = false;
};

class Window {
 public:
  // Opens the window; needs a display.
  static base::Result<std::unique_ptr<Window>> Open(const WindowOptions& o);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Asks for a new frame; safe from any thread, also after Run returned.
  void Invalidate();
  // Ends Run after the current frame; safe from any thread.
  void Close();
  // Brings the window to the front (un-minimised) at its next event; safe
  // from any thread.
  void Raise();
  // Runs the loop on the calling thread (the one that opened the window)
  // until the window is closed.
  base::Error Run(const FrameFunc& frame);

  int Frames() const { return frames_.load(); }
  // The last presented frame as read back (with ReadBack set).
  Image LastFrame() const;

 private:
  struct Impl;
  explicit Window(std::unique_ptr<Impl> p);
  std::unique_ptr<Impl> p_;
  std::atomic<int> frames_{0};
};

}  // namespace stavel::gui
