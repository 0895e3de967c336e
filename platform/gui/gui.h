// An immediate-mode GUI toolkit layer: every frame, widgets lay themselves out
// against constraints and append drawing and input operations to a list; the
// list is then painted (Cairo) and its input areas route the next frame's
// pointer and keyboard events.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace stavel::gui {

struct Point {
  int X = 0, Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
  Point operator+(Point o) const { return {X + o.X, Y + o.Y}; }
  Point operator-(Point o) const { return {X - o.X, Y - o.Y}; }
};

struct PointF {
  float X = 0, Y = 0;
  friend bool operator==(const PointF&, const PointF&) = default;
};

struct Rect {
  Point Min, Max;
  int Dx() const { return Max.X - Min.X; }
  int Dy() const { return Max.Y - Min.Y; }
  bool Empty() const { return Min.X >= Max.X || Min.Y >= Max.Y; }
  // The rectangle with its corners ordered.
  Rect Canon() const;
  bool Contains(PointF p) const {
    return p.X >= Min.X && p.X < Max.X && p.Y >= Min.Y && p.Y < Max.Y;
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// A straight (not premultiplied) 8-bit RGBA colour.
struct Color {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

struct Constraints {
  Point Min, Max;
  Point Constrain(Point p) const;
};

// A widget's size and its baseline, measured from the bottom edge.
struct Dimensions {
  Point Size;
  int Baseline = 0;
};

struct Metric {
  float PxPerDp = 1;
  float PxPerSp = 1;
  int Dp(float v) const;  // rounded to the nearest pixel
  int Sp(float v) const;
};

// A 2D affine transform: x' = A*x + B*y + C, y' = D*x + E*y + F.
struct Affine {
  float A = 1, B = 0, C = 0, D = 0, E = 1, F = 0;
  static Affine Offset(PointF p) { return {1, 0, p.X, 0, 1, p.Y}; }
  static Affine ScaleAbout(PointF origin, float s) {
    return {s, 0, origin.X * (1 - s), 0, s, origin.Y * (1 - s)};
  }
  // This transform applied after o (o first, then this).
  Affine Mul(const Affine& o) const;
  PointF Apply(PointF p) const { return {A * p.X + B * p.Y + C, D * p.X + E * p.Y + F}; }
  Affine Invert() const;
  friend bool operator==(const Affine&, const Affine&) = default;
};

// A rectangle with four corner radii in pixels.
struct RRect {
  Rect R;
  float TopLeft = 0, TopRight = 0, BottomRight = 0, BottomLeft = 0;
  friend bool operator==(const RRect&, const RRect&) = default;
};

enum class Cursor { Default, Pointer, Text };

// Accessibility classes of input areas.
enum class Semantic { None, Button, CheckBox, Editor, RadioButton, Switch };

class TextLayout;  // a shaped text, see text.h

// ---- operations -----------------------------------------------------------

namespace op {
struct PushTransform {
  Affine T;
};
struct PushOpacity {
  float Alpha;
};
struct PushClip {
  RRect Shape;
};
struct Pop {};
struct Fill {
  RRect Shape;
  Color C;
  // A part of Shape left unpainted (empty: none): a shadow under an opaque
  // surface need not be painted where the surface covers it.
  RRect Hole{};
};
// A stroke of Width centred on the outline, which is first moved by Shift
// on both axes and grown by Grow on every side (half pixels for odd widths).
struct Stroke {
  RRect Shape;
  float Width;
  Color C;
  float Shift = 0;
  float Grow = 0;
};
// A stroke of Width along a circular arc about Center, angles in radians
// from the positive x axis, clockwise on screen (y points down); flat ends.
// Closed joins the ends into a full ring.
struct Arc {
  PointF Center;
  float Radius = 0;
  float Start = 0, Sweep = 0;
  float Width = 0;
  Color C;
  bool Closed = false;
};
// The ellipse inscribed in R, filled.
struct Ellipse {
  Rect R;
  Color C;
};
struct Text {
  std::shared_ptr<const TextLayout> Layout;
  Color C;
};
struct Macro {
  size_t End = 0;  // index one past the recorded range
};
struct Call {
  size_t Begin = 0, End = 0;
};
// An input area with its accessibility metadata. Tag is the input state's
// identity (nullptr for a node that only carries a description).
struct Area {
  const void* Tag = nullptr;
  Rect R;
  bool Focusable = false;
  Cursor Cur = Cursor::Default;
  Semantic Class = Semantic::None;
  std::string Label;
  std::string Description;
  std::optional<bool> Selected;
  // Takes the wheel over its whole rectangle, also beneath other areas.
  bool Scrollable = false;
  // Cur shows over the ellipse inscribed in R only, elsewhere the default.
  bool RoundCursor = false;
  // Asks the scrolling list around it to bring R into view (an editor's
  // caret that moved). Such a node takes no input.
  bool Reveal = false;
  // A marker, not an input area: Open starts a modal scope owned by Tag
  // (a dialog over the page), Close ends the innermost one. While a scope is
  // in the frame the keyboard stays inside the last one drawn.
  enum class Scope : uint8_t { None, Open, Close } Modal = Scope::None;
};
}  // namespace op

using Op = std::variant<op::PushTransform, op::PushOpacity, op::PushClip, op::Pop, op::Fill,
                        op::Stroke, op::Arc, op::Ellipse, op::Text, op::Macro, op::Call, op::Area>;

// A recorded range of operations that can be drawn any number of times.
struct CallOp {
  size_t Begin = 0, End = 0;
  bool Empty() const { return Begin == End; }
};

class Ops {
 public:
  void Reset() { ops_.clear(); }
  void Add(Op o) { ops_.push_back(std::move(o)); }
  size_t Size() const { return ops_.size(); }
  const std::vector<Op>& List() const { return ops_; }

  // Starts recording: operations added until Stop are skipped when the list
  // is drawn and play only through the returned call.
  size_t Record();
  CallOp Stop(size_t mark);
  void AddCall(CallOp c) {
    if (!c.Empty()) ops_.push_back(op::Call{c.Begin, c.End});
  }

  void PushOffset(Point p) { Add(op::PushTransform{Affine::Offset({float(p.X), float(p.Y)})}); }
  void PushTransform(const Affine& a) { Add(op::PushTransform{a}); }
  void PushOpacity(float a) { Add(op::PushOpacity{a}); }
  void PushClip(const RRect& r) { Add(op::PushClip{r}); }
  void Pop() { Add(op::Pop{}); }
  void Fill(const RRect& r, Color c) { Add(op::Fill{r, c}); }
  void Stroke(const RRect& r, float width, Color c) { Add(op::Stroke{r, width, c}); }

 private:
  std::vector<Op> ops_;
};

// ---- input ----------------------------------------------------------------

enum class Key {
  None,
  Tab,
  Enter,
  Space,
  Escape,
  Left,
  Right,
  Up,
  Down,
  Other,
  Backspace,
  Delete,
  Home,
  End,
  // The letters of the editing shortcuts.
  A,
  C,
  V,
  X,
};

struct Modifiers {
  // Super is the logo (Windows) key.
  bool Shift = false, Ctrl = false, Alt = false, Super = false;
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

// One input event as widgets read it. Pointer events carry the position in
// the coordinates of the area they hit.
struct Event {
  enum class Kind { Key, Text, Press, Drag, Scroll };
  Kind K = Kind::Key;
  Key Name = Key::None;       // Key
  Modifiers Mods;             // Key, Press
  bool Down = true;           // Key: pressed (true) or released
  std::string Text;           // Text: UTF-8 typed text
  const void* Tag = nullptr;  // Press, Drag (on editors only), Scroll: the area's tag
  PointF Pos;                 // Press, Drag: local position
  float Delta = 0;            // Scroll: pixels, positive scrolls content up
};

// Which key events a reader takes: a key (None: any), with the Required
// modifiers held and no others but the Optional ones, and, when Focus is set,
// only while that tag holds the keyboard focus.
struct KeyFilter {
  const void* Focus = nullptr;
  Key Name = Key::None;
  Modifiers Required, Optional;
  bool Match(const Event& e) const;
};

// The system clipboard, or an in-memory one where there is none.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::string Read() = 0;
  virtual void Write(const std::string& text) = 0;
};

class MemoryClipboard : public Clipboard {
 public:
  std::string Read() override { return text_; }
  void Write(const std::string& text) override { text_ = text; }

 private:
  std::string text_;
};

// The input areas and accessibility nodes of a drawn frame, in window pixels.
struct AreaInfo {
  const void* Tag = nullptr;
  Rect Bounds;      // bounding box of the transformed, clipped area
  Affine ToLocal;   // window to area coordinates
  Rect Local;       // the area in its own coordinates
  Rect ClipBounds;  // bounds of the clip in force (window pixels)
  bool Focusable = false;
  bool Scrollable = false;
  bool Reveal = false;
  // The area before clipping (window pixels), and the innermost scrolling
  // list it was drawn in (that list's tag), if any.
  Rect Full;
  const void* Scroller = nullptr;
  // The innermost modal scope the area was drawn in (its owner), if any.
  const void* Modal = nullptr;
  Cursor Cur = Cursor::Default;
  bool RoundCursor = false;
  Semantic Class = Semantic::None;
  std::string Label, Description;
  std::optional<bool> Selected;
  bool Hit(PointF window) const;
};

// Routes pointer and keyboard events to the input areas of the last frame.
class Router {
 public:
  // Replaces the areas with those of a newly drawn frame; state of tags that
  // left the frame is dropped. True when the hovered area changed, since the
  // pointer now rests on something else, or the focus moved.
  //
  // A modal scope (a dialog) holds the keyboard while it is in the frame:
  // when it appears the focus moves to its first editor, else to its first
  // focusable control; Tab and Shift+Tab cycle among its areas only, so
  // Enter and Space reach nothing beneath it; when it goes the focus returns
  // to what held it before (or to the control last clicked, which opened it).
  bool SetFrame(std::vector<AreaInfo> areas);
  const std::vector<AreaInfo>& Areas() const { return areas_; }

  // Each returns true when the visible state changed (a new frame is due).
  bool PointerMove(PointF p);
  bool PointerDown(PointF p, Modifiers m = {});
  bool PointerUp(PointF p);
  bool PointerLeave();
  bool KeyDown(Key k, Modifiers m);
  bool KeyUp(Key k, Modifiers m = {});
  // Typed text (after the keyboard layout), for the focused editor.
  bool TextInput(const std::string& text);
  // The wheel over p; delta in pixels, positive scrolls the content up.
  bool Scroll(PointF p, float delta);

  // The events since the last frame that no one has taken yet; they are
  // dropped when the next frame's areas arrive.
  const std::vector<Event>& Events() const { return events_; }
  // Removes and returns the key events that match f, in order.
  std::vector<Event> TakeKeys(const KeyFilter& f);
  // Removes and returns, in order, the key and text events while tag holds
  // the focus and the pointer and wheel events aimed at tag.
  std::vector<Event> TakeFor(const void* tag);

  Clipboard& Clip() { return clip_ ? *clip_ : memClip_; }
  // Uses c (owned by the caller) as the clipboard; nullptr for the built-in one.
  void SetClipboard(Clipboard* c) { clip_ = c; }

  bool Hovered(const void* tag) const { return tag && hovered_ == tag; }
  bool Pressed(const void* tag) const { return tag && (pressed_ == tag || keyPressed_ == tag); }
  bool Focused(const void* tag) const { return tag && focused_ == tag; }
  const void* FocusedTag() const { return focused_; }
  // Removes and returns the number of clicks waiting for tag.
  int TakeClicks(const void* tag);
  bool TakeClick(const void* tag);
  void Focus(const void* tag) { focused_ = tag; }
  Cursor CurrentCursor() const;

 private:
  const AreaInfo* hit(PointF p) const;
  const AreaInfo* find(const void* tag) const;
  std::vector<AreaInfo> areas_;
  PointF pointer_{-1, -1};
  bool inside_ = false;
  const void* hovered_ = nullptr;
  const void* pressed_ = nullptr;
  const void* keyPressed_ = nullptr;
  const void* focused_ = nullptr;
  // The control that took the last click, by pointer or key.
  const void* activated_ = nullptr;
  // The open modal scopes, outermost first, each with the focus to give
  // back when it goes.
  std::vector<std::pair<const void*, const void*>> modals_;
  const void* modal() const { return modals_.empty() ? nullptr : modals_.back().first; }
  bool reachable(const AreaInfo& a) const {
    return a.Tag && a.Focusable && (modals_.empty() || a.Modal == modal());
  }
  std::map<const void*, int> clicks_;
  std::vector<Event> events_;
  Clipboard* clip_ = nullptr;
  MemoryClipboard memClip_;
};

// What a frame may ask of input: a router behind an on/off switch.
struct Source {
  Router* R = nullptr;
  bool Enabled = true;
  bool Active() const { return R && Enabled; }
};

// ---- the layout context ---------------------------------------------------

using TimePoint = std::chrono::system_clock::time_point;

struct Context {
  Constraints Cs;
  Metric M;
  TimePoint Now;
  Ops* O = nullptr;
  Source Src;
  // Set when a widget asks for another frame.
  std::shared_ptr<bool> redraw = std::make_shared<bool>(false);
  // The earliest time a widget asked a frame for; the epoch for none.
  std::shared_ptr<TimePoint> wake = std::make_shared<TimePoint>();

  int Dp(float v) const { return M.Dp(v); }
  int Sp(float v) const { return M.Sp(v); }
  // Asks for another frame; dropped when input is disabled.
  void Invalidate() const {
    if (Src.Enabled) *redraw = true;
  }
  // Asks for a frame at t (at once when t is not in the future); dropped
  // when input is disabled.
  void InvalidateAt(TimePoint t) const {
    if (!Src.Enabled) return;
    if (t <= Now) {
      *redraw = true;
    } else if (*wake == TimePoint{} || t < *wake) {
      *wake = t;
    }
  }
  // A copy whose input source is disabled.
  Context Disabled() const {
    Context c = *this;
    c.Src.Enabled = false;
    return c;
  }
};

using Widget = std::function<Dimensions(Context&)>;

// Runs w with its operations recorded; returns the call and the dimensions.
std::pair<CallOp, Dimensions> RecordWidget(Context& ctx, const Widget& w);

// ---- flex lines -----------------------------------------------------------

enum class Axis { Horizontal, Vertical };
enum class Align { Start, End, Middle };

struct FlexChild {
  bool Flexed = false;
  float Weight = 0;
  Widget W;
};

inline FlexChild Rigid(Widget w) { return {false, 0, std::move(w)}; }
inline FlexChild Flexed(float weight, Widget w) { return {true, weight, std::move(w)}; }

// Lays children out along an axis: rigid ones first at their natural size,
// then the flexed ones share the rest by weight; free space stays at the end.
struct Flex {
  Axis Ax = Axis::Horizontal;
  Align CrossAlign = Align::Start;
  Dimensions Layout(Context& ctx, const std::vector<FlexChild>& children) const;
};

// ---- input states ---------------------------------------------------------

// A clickable area's state, kept across frames by its owner.
class Clickable {
 public:
  // Emits the input area of this clickable (size in pixels, origin at the
  // current offset) with its accessibility metadata.
  void Add(Context& ctx, Point size, Semantic cls, const std::string& label,
           std::optional<bool> selected = std::nullopt) const;
  bool Clicked(Context& ctx);  // consumes one waiting click
  int Clicks(Context& ctx);    // consumes all waiting clicks
  bool Hovered(const Context& ctx) const { return ctx.Src.Active() && ctx.Src.R->Hovered(this); }
  bool Pressed(const Context& ctx) const { return ctx.Src.Active() && ctx.Src.R->Pressed(this); }
  bool Focused(const Context& ctx) const { return ctx.Src.Active() && ctx.Src.R->Focused(this); }
};

// A boolean toggle: a click flips Value.
class Bool {
 public:
  bool Value = false;
  Clickable Click;
  // Processes waiting clicks; true when the value changed.
  bool Update(Context& ctx);
};

// A single choice among keyed options.
class Enum {
 public:
  std::string Value;
  // Processes waiting clicks; true when the value changed.
  bool Update(Context& ctx);
  void Add(Context& ctx, const std::string& key, Point size, const std::string& label);
  std::optional<std::string> Hovered(const Context& ctx) const;
  std::optional<std::string> Focused(const Context& ctx) const;
  bool Pressed(const Context& ctx, const std::string& key) const;
  Clickable& Of(const std::string& key) { return keys_[key]; }

 private:
  std::map<std::string, Clickable> keys_;
};

// Emits an accessibility node without input (for example an icon's
// description) covering size at the current offset.
void Describe(Context& ctx, Point size, const std::string& description);

}  // namespace stavel::gui
