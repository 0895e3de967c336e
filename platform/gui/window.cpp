/*
 * Opens SDL windows and runs the loop that turns input into frames. Run sleeps until an event, a
 * requested time or the pace of an animation lets it go on, gives the queued input to the Router,
 * then has the caller's function record one frame. The Canvas paints what changed, a texture takes
 * those pixels, and the renderer shows the whole texture. Invalidate, Close and Raise wake the
 * loop with an SDL event. Windows share one SDL, started by the first and shut down by the last.
 */
#include "platform/gui/window.h"

#include <SDL.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace stavel::gui {

namespace {

// Guards the two values below and SDL's start and shutdown.
std::mutex sdlMu;
int sdlUsers = 0;
Uint32 wakeEvent = 0;

// Both Enter keys give one value, and unlisted keys give Other; typed text comes separately, as
// SDL_TEXTINPUT.
Key keyOf(SDL_Keycode k) {
  switch (k) {
    case SDLK_TAB:
      return Key::Tab;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
      return Key::Enter;
    case SDLK_SPACE:
      return Key::Space;
    case SDLK_ESCAPE:
      return Key::Escape;
    case SDLK_LEFT:
      return Key::Left;
    case SDLK_RIGHT:
      return Key::Right;
    case SDLK_UP:
      return Key::Up;
    case SDLK_DOWN:
      return Key::Down;
    case SDLK_BACKSPACE:
      return Key::Backspace;
    case SDLK_DELETE:
      return Key::Delete;
    case SDLK_HOME:
      return Key::Home;
    case SDLK_END:
      return Key::End;
    case SDLK_a:
      return Key::A;
    case SDLK_c:
      return Key::C;
    case SDLK_v:
      return Key::V;
    case SDLK_x:
      return Key::X;
    default:
      return Key::Other;
  }
}

Modifiers modsOf(Uint16 mod) {
  Modifiers m;
  m.Shift = (mod & KMOD_SHIFT) != 0;
  m.Ctrl = (mod & KMOD_CTRL) != 0;
  m.Alt = (mod & KMOD_ALT) != 0;
  m.Super = (mod & KMOD_GUI) != 0;
  return m;
}

// The system clipboard through SDL (main thread only, as SDL asks).
class sdlClipboard : public Clipboard {
 public:
  std::string Read() override {
    char* t = SDL_GetClipboardText();
    std::string s = t ? t : "";
    SDL_free(t);
    return s;
  }
  void Write(const std::string& text) override { SDL_SetClipboardText(text.c_str()); }
};

}  // namespace

struct Window::Impl {
  WindowOptions opts;
  SDL_Window* win = nullptr;
  SDL_Renderer* ren = nullptr;
  SDL_Texture* tex = nullptr;
  Point texSize;
  Canvas canvas;
  // Set while the texture does not hold the canvas's pixels, so that the next frame repaints and
  // uploads all.
  bool fresh = true;
  // Indexed by the value of Cursor, so Open must fill it in that enum's order.
  SDL_Cursor* cursors[3] = {};
  Router router;
  sdlClipboard clip;
  Uint32 id = 0;
  // Guards `alive` so that Invalidate from another thread never posts to
  // a closed SDL.
  std::mutex mu;
  bool alive = true;
  std::atomic<bool> closing{false};
  std::atomic<bool> raise{false};
  mutable std::mutex frameMu;
  Image last;

  // A Scale set in the options wins; otherwise 1600 drawable pixels over a window 800 wide give 2.
  float scale() const {
    if (opts.Scale > 0) return opts.Scale;
    int w = 0, h = 0, dw = 0, dh = 0;
    SDL_GetWindowSize(win, &w, &h);
    SDL_GetRendererOutputSize(ren, &dw, &dh);
    return w > 0 ? static_cast<float>(dw) / w : 1.0f;
  }
  // Window coordinates to drawable pixels.
  PointF px(int x, int y) const {
    // The measured ratio is used even when opts.Scale is set, since the router's areas are in
    // drawable pixels.
    int w = 0, h = 0, dw = 0, dh = 0;
    SDL_GetWindowSize(win, &w, &h);
    SDL_GetRendererOutputSize(ren, &dw, &dh);
    const float fx = w > 0 ? float(dw) / w : 1, fy = h > 0 ? float(dh) / h : 1;
    return {x * fx, y * fy};
  }
};

Window::Window(std::unique_ptr<Impl> p) : p_(std::move(p)) {}

base::Result<std::unique_ptr<Window>> Window::Open(const WindowOptions& o) {
  {
    std::lock_guard l(sdlMu);
    if (sdlUsers == 0) {
      SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
#ifdef _WIN32
      // The manifest makes the program per-monitor DPI aware (v2); SDL is
      // told the same, and keeps window sizes in points with the drawable
      // in pixels, so that scale() follows each monitor's setting.
      SDL_SetHint(SDL_HINT_WINDOWS_DPI_AWARENESS, "permonitorv2");
      SDL_SetHint(SDL_HINT_WINDOWS_DPI_SCALING, "1");
#endif
      if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        return base::Unexpected(base::Errorf("sdl: %s", SDL_GetError()));
      }
      if (wakeEvent == 0) wakeEvent = SDL_RegisterEvents(1);
    }
    // Counted only after a successful start, so a failed SDL_Init leaves no count to undo.
    ++sdlUsers;
  }
  auto p = std::make_unique<Impl>();
  p->opts = o;
  // There is no window yet to measure, so an unset Scale counts as 1.
  const float s = o.Scale > 0 ? o.Scale : 1;
  p->win = SDL_CreateWindow(o.Title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                            static_cast<int>(std::lround(o.WidthDp * s)),
                            static_cast<int>(std::lround(o.HeightDp * s)),
                            SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_SHOWN);
  auto fail = [&](const char* what) -> base::Result<std::unique_ptr<Window>> {
    // The message is taken first, as the calls below could replace SDL's error text.
    base::Error e = base::Errorf("sdl: %s: %s", what, SDL_GetError());
    if (p->ren) SDL_DestroyRenderer(p->ren);
    if (p->win) SDL_DestroyWindow(p->win);
    std::lock_guard l(sdlMu);
    if (--sdlUsers == 0) SDL_Quit();
    return base::Unexpected(e);
  };
  if (!p->win) return fail("window");
  p->ren = SDL_CreateRenderer(p->win, -1, SDL_RENDERER_ACCELERATED);
  if (!p->ren) p->ren = SDL_CreateRenderer(p->win, -1, SDL_RENDERER_SOFTWARE);
  if (!p->ren) return fail("renderer");
  if (o.MinWidthDp > 0 && o.MinHeightDp > 0) {
    SDL_SetWindowMinimumSize(p->win, static_cast<int>(o.MinWidthDp * s),
                             static_cast<int>(o.MinHeightDp * s));
  }
  p->cursors[0] = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW);
  p->cursors[1] = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_HAND);
  p->cursors[2] = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_IBEAM);
  p->id = SDL_GetWindowID(p->win);
  // clip and router both live in the heap-allocated Impl, so this address still holds after p is
  // moved.
  p->router.SetClipboard(&p->clip);
  SDL_StartTextInput();
  return std::unique_ptr<Window>(new Window(std::move(p)));
}

Window::~Window() {
  {
    // Waits for an Invalidate that holds mu to finish its push before SDL is taken down.
    std::lock_guard l(p_->mu);
    p_->alive = false;
  }
  for (SDL_Cursor* c : p_->cursors) {
    if (c) SDL_FreeCursor(c);
  }
  if (p_->tex) SDL_DestroyTexture(p_->tex);
  if (p_->ren) SDL_DestroyRenderer(p_->ren);
  if (p_->win) SDL_DestroyWindow(p_->win);
  std::lock_guard l(sdlMu);
  if (--sdlUsers == 0) SDL_Quit();
}

void Window::Invalidate() {
  std::lock_guard l(p_->mu);
  if (!p_->alive) return;
  SDL_Event e{};
  e.type = wakeEvent;
  e.user.windowID = p_->id;
  SDL_PushEvent(&e);
}

void Window::Close() {
  // Set before the wake-up, or Run could wake, find it false and sleep again.
  p_->closing = true;
  Invalidate();
}

void Window::Raise() {
  p_->raise = true;
  Invalidate();
}

// Copies the frame under the lock. The image is empty until a frame has been read back, which
// happens only with opts.ReadBack.
Image Window::LastFrame() const {
  std::lock_guard l(p_->frameMu);
  return p_->last;
}

base::Error Window::Run(const FrameFunc& frame) {
  Impl& w = *p_;
  bool due = true;
  Cursor shown = Cursor::Default;
  // Animation frames are paced to about 60 per second.
  Uint64 nextAt = 0;
  // A frame some widget asked for at a later time.
  std::optional<TimePoint> wakeAt;
  while (!w.closing) {
    SDL_Event e;
    bool got;
    if (!due && wakeAt) {
      // Rounded up: 0.4 ms left waits 1 ms, where rounding down would count as already due.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - std::chrono::system_clock::now());
      if (left.count() <= 0) {
        due = true;
        got = SDL_PollEvent(&e) != 0;
      } else {
        // The cap keeps the wait within an int; a longer one times out, leaves due false and goes
        // round again.
        got = SDL_WaitEventTimeout(&e,
                                   static_cast<int>(std::min<int64_t>(left.count(), 1 << 30))) != 0;
        if (!got && std::chrono::system_clock::now() >= *wakeAt) due = true;
      }
    } else if (!due) {
      got = SDL_WaitEvent(&e) != 0;
    } else {
      // A frame is due but may have to wait for nextAt; an event ends that wait early. With nextAt
      // 0 this only polls.
      const Uint64 now = SDL_GetTicks64();
      got = now < nextAt ? SDL_WaitEventTimeout(&e, static_cast<int>(nextAt - now)) != 0
                         : SDL_PollEvent(&e) != 0;
    }
    // Empties the queue before painting, so a burst of pointer moves costs one frame.
    while (got) {
      switch (e.type) {
        case SDL_QUIT:
          w.closing = true;
          break;
        case SDL_RENDER_TARGETS_RESET:
        case SDL_RENDER_DEVICE_RESET:
          // The texture's contents are gone: the next frame uploads all.
          w.fresh = true;
          due = true;
          break;
        case SDL_WINDOWEVENT:
          if (e.window.event == SDL_WINDOWEVENT_CLOSE) w.closing = true;
          if (e.window.event == SDL_WINDOWEVENT_LEAVE) due |= w.router.PointerLeave();
          if (e.window.event == SDL_WINDOWEVENT_EXPOSED ||
              e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED ||
              e.window.event == SDL_WINDOWEVENT_SHOWN)
            due = true;
          break;
        case SDL_MOUSEMOTION:
          due |= w.router.PointerMove(w.px(e.motion.x, e.motion.y));
          break;
        case SDL_MOUSEBUTTONDOWN:
          if (e.button.button == SDL_BUTTON_LEFT) {
            due |= w.router.PointerDown(w.px(e.button.x, e.button.y), modsOf(SDL_GetModState()));
          }
          break;
        case SDL_MOUSEWHEEL: {
          int mx = 0, my = 0;
          SDL_GetMouseState(&mx, &my);
          // One notch scrolls about three lines of body text.
          const float step = 48 * w.scale();
          // SDL counts scrolling away from the user as positive, so the sign is turned: y = -1 at
          // scale 2 gives dy = 96. A flipped wheel turns it back.
          float dy = -static_cast<float>(e.wheel.y) * step;
          if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) dy = -dy;
          due |= w.router.Scroll(w.px(mx, my), dy);
          break;
        }
        case SDL_TEXTINPUT:
          due |= w.router.TextInput(e.text.text);
          break;
        case SDL_MOUSEBUTTONUP:
          if (e.button.button == SDL_BUTTON_LEFT) {
            due |= w.router.PointerUp(w.px(e.button.x, e.button.y));
          }
          break;
        case SDL_KEYDOWN:
          due |= w.router.KeyDown(keyOf(e.key.keysym.sym), modsOf(e.key.keysym.mod));
          break;
        case SDL_KEYUP:
          due |= w.router.KeyUp(keyOf(e.key.keysym.sym), modsOf(e.key.keysym.mod));
          break;
        default:
          if (e.type == wakeEvent) {
            due = true;
            // exchange clears the request as it reads it, so Raise calls that pile up before this
            // point raise the window once.
            if (w.raise.exchange(false)) {
              SDL_RestoreWindow(w.win);
              SDL_RaiseWindow(w.win);
            }
          }
          break;
      }
      got = SDL_PollEvent(&e) != 0;
    }
    if (w.closing) break;
    if (!due) continue;
    due = false;

    int dw = 0, dh = 0;
    SDL_GetRendererOutputSize(w.ren, &dw, &dh);
    if (dw <= 0 || dh <= 0) continue;
    if (!w.tex || w.texSize != Point{dw, dh}) {
      if (w.tex) SDL_DestroyTexture(w.tex);
      w.tex =
          SDL_CreateTexture(w.ren, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, dw, dh);
      if (!w.tex) return base::Errorf("sdl: texture: %s", SDL_GetError());
      w.texSize = {dw, dh};
      w.fresh = true;  // a new texture holds nothing yet
    }

    nextAt = 0;
    Ops ops;
    Context ctx;
    // Minimum and maximum are equal, so the frame is asked to fill the drawable exactly.
    ctx.Cs = {{dw, dh}, {dw, dh}};
    const float s = w.scale();
    ctx.M = Metric{s, s};
    ctx.Now = std::chrono::system_clock::now();
    ctx.O = &ops;
    ctx.Src = Source{&w.router, true};
    frame(ctx);

    // Only what changed since the last frame is painted and uploaded; the
    // texture keeps the rest.
    std::vector<AreaInfo> areas;
    const std::vector<Rect> damage = w.canvas.Paint(ops, {dw, dh}, &areas, w.fresh);
    w.fresh = false;
    const bool moved = w.router.SetFrame(std::move(areas));
    if (!damage.empty()) {
      // One upload covers the bounding box: {0,0}-{10,10} and {50,20}-{60,30} give {0,0}-{60,30}.
      // The canvas is current between them too, so the extra pixels change nothing.
      Rect up = damage[0];
      for (const Rect& r : damage) {
        up = {{std::min(up.Min.X, r.Min.X), std::min(up.Min.Y, r.Min.Y)},
              {std::max(up.Max.X, r.Max.X), std::max(up.Max.Y, r.Max.Y)}};
      }
      cairo_surface_t* surf = w.canvas.Surface();
      const int stride = cairo_image_surface_get_stride(surf);
      // The first pixel of the box, at four bytes a pixel; rows stay a whole canvas stride apart.
      // With Min {50,20} and stride 3200 the offset is 64200.
      const unsigned char* px = cairo_image_surface_get_data(surf) +
                                static_cast<size_t>(up.Min.Y) * stride +
                                static_cast<size_t>(up.Min.X) * 4;
      const SDL_Rect sr{up.Min.X, up.Min.Y, up.Dx(), up.Dy()};
      SDL_UpdateTexture(w.tex, &sr, px, stride);
    }
    // Drawn in full even without damage, because the back buffer's contents are undefined after a
    // present.
    SDL_RenderClear(w.ren);
    SDL_RenderCopy(w.ren, w.tex, nullptr, nullptr);
    // Must come before SDL_RenderPresent, for the same reason. A failed read keeps the previous
    // image, and the lock covers only the move.
    if (w.opts.ReadBack) {
      Image img;
      img.Width = dw;
      img.Height = dh;
      img.Pix.resize(static_cast<size_t>(dw) * dh * 4);
      if (SDL_RenderReadPixels(w.ren, nullptr, SDL_PIXELFORMAT_ABGR8888, img.Pix.data(), dw * 4) ==
          0) {
        std::lock_guard l(w.frameMu);
        w.last = std::move(img);
      }
    }
    SDL_RenderPresent(w.ren);
    ++frames_;

    const Cursor c = w.router.CurrentCursor();
    if (c != shown) {
      shown = c;
      if (SDL_Cursor* sc = w.cursors[static_cast<int>(c)]) SDL_SetCursor(sc);
    }
    // A wake time counts for one frame: the next frame must ask again, and a zero time means none.
    wakeAt.reset();
    if (*ctx.wake != TimePoint{}) wakeAt = *ctx.wake;
    if (*ctx.redraw || moved) {
      due = true;
      // 1000 / 16 is about 62 frames a second, counted from after the present.
      nextAt = SDL_GetTicks64() + 16;
    }
  }
  return {};
}

}  // namespace stavel::gui
