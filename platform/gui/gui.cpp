/*
 * Recorded drawing operations and routed input meet here: widgets are laid out into an op list,
 * and the areas they declare decide who receives the next input. Flex records its children first
 * and replays them at offsets once sizes are known. Router queues events and counts clicks between
 * frames, and widgets take them by tag, which is the widget's own address. SetFrame then installs
 * the new areas, repairs hover, focus and modal state, and drops untaken events, so input must be
 * taken before it runs. Clickable, Bool and Enum build on those click counts.
 */
#include "platform/gui/gui.h"

#include <algorithm>
#include <cmath>

namespace stavel::gui {

// The axes are swapped independently: corners (5,1) and (2,3) become (2,1) and (5,3).
Rect Rect::Canon() const {
  Rect r = *this;
  if (r.Min.X > r.Max.X) std::swap(r.Min.X, r.Max.X);
  if (r.Min.Y > r.Max.Y) std::swap(r.Min.Y, r.Max.Y);
  return r;
}

Point Constraints::Constrain(Point p) const {
  // std::clamp needs its low bound no greater than its high one, so where Max is below Min, Min
  // wins.
  return {std::clamp(p.X, Min.X, std::max(Min.X, Max.X)),
          std::clamp(p.Y, Min.Y, std::max(Min.Y, Max.Y))};
}

// lround takes halves away from zero: 1.5 at a scale of 1 gives 2 pixels.
int Metric::Dp(float v) const { return static_cast<int>(std::lround(v * PxPerDp)); }
int Metric::Sp(float v) const { return static_cast<int>(std::lround(v * PxPerSp)); }

// The result applies o first and this transform second, so the order of the operands matters.
Affine Affine::Mul(const Affine& o) const {
  return {A * o.A + B * o.D, A * o.B + B * o.E, A * o.C + B * o.F + C,
          D * o.A + E * o.D, D * o.B + E * o.E, D * o.C + E * o.F + F};
}

Affine Affine::Invert() const {
  const float det = A * E - B * D;
  // A singular matrix has no inverse; the caller gets a default Affine and no sign of failure.
  if (det == 0) return {};
  const float ia = E / det, ib = -B / det, id = -D / det, ie = A / det;
  // The new translation is the old one negated and put through the inverted linear part.
  return {ia, ib, -(ia * C + ib * F), id, ie, -(id * C + ie * F)};
}

// Returns an index rather than a pointer, so the mark stays valid while more ops are appended.
size_t Ops::Record() {
  ops_.push_back(op::Macro{});
  return ops_.size() - 1;
}

CallOp Ops::Stop(size_t mark) {
  // Both ends are known only now. With the mark at 3 and two ops after it, End is 6 and the call
  // covers 4 up to but not including 6, leaving out the macro itself.
  std::get<op::Macro>(ops_[mark]).End = ops_.size();
  return CallOp{mark + 1, ops_.size()};
}

std::pair<CallOp, Dimensions> RecordWidget(Context& ctx, const Widget& w) {
  size_t m = ctx.O->Record();
  // An empty widget still yields a valid call, over no ops and with default dimensions.
  Dimensions d = w ? w(ctx) : Dimensions{};
  return {ctx.O->Stop(m), d};
}

// ---- flex -----------------------------------------------------------------

namespace {

int mainOf(Axis a, Point p) { return a == Axis::Horizontal ? p.X : p.Y; }
int crossOf(Axis a, Point p) { return a == Axis::Horizontal ? p.Y : p.X; }
Point pointOf(Axis a, int main, int cross) {
  return a == Axis::Horizontal ? Point{main, cross} : Point{cross, main};
}

}  // namespace

// Three passes: rigid children take what they need in order, flexed ones share the rest by weight,
// then all are placed in their original order. Recording makes this possible, since a child's
// offset may depend on siblings measured later.
Dimensions Flex::Layout(Context& ctx, const std::vector<FlexChild>& children) const {
  const Constraints cs = ctx.Cs;
  const int mainMin = mainOf(Ax, cs.Min), mainMax = mainOf(Ax, cs.Max);
  const int crossMin = crossOf(Ax, cs.Min), crossMax = crossOf(Ax, cs.Max);
  struct placed {
    CallOp call;
    Dimensions dims;
  };
  std::vector<placed> out(children.size());
  int remaining = mainMax;
  float totalWeight = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    const FlexChild& ch = children[i];
    if (ch.Flexed) {
      totalWeight += ch.Weight;
      continue;
    }
    Context c = ctx;
    // The main minimum is zero so a rigid child may be as small as it likes, while the cross
    // minimum is passed on.
    c.Cs = {pointOf(Ax, 0, crossMin), pointOf(Ax, std::max(0, remaining), crossMax)};
    auto [call, d] = RecordWidget(c, ch.W);
    out[i] = {call, d};
    remaining = std::max(0, remaining - mainOf(Ax, d.Size));
  }
  const int flexSpace = remaining;
  int flexUsed = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    const FlexChild& ch = children[i];
    if (!ch.Flexed) continue;
    int share = 0;
    if (totalWeight > 0) {
      share = static_cast<int>(std::lround(flexSpace * ch.Weight / totalWeight));
      // Rounding up must not overrun the space: 5 pixels between two equal weights round to 3
      // each, and the second is cut to 2. Rounding down can leave pixels over: 100 between three
      // gives 33 each.
      share = std::min(share, std::max(0, flexSpace - flexUsed));
    }
    Context c = ctx;
    // Minimum and maximum are equal, so a flexed child is asked to fill its share exactly.
    c.Cs = {pointOf(Ax, share, crossMin), pointOf(Ax, share, crossMax)};
    auto [call, d] = RecordWidget(c, ch.W);
    out[i] = {call, d};
    flexUsed += mainOf(Ax, d.Size);
  }
  int mainSize = 0, maxCross = crossMin;
  for (const placed& p : out) {
    mainSize += mainOf(Ax, p.dims.Size);
    maxCross = std::max(maxCross, crossOf(Ax, p.dims.Size));
  }
  int pos = 0, baseline = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const placed& p = out[i];
    const int cross = crossOf(Ax, p.dims.Size);
    int off = 0;
    if (CrossAlign == Align::Middle) off = (maxCross - cross) / 2;
    if (CrossAlign == Align::End) off = maxCross - cross;
    if (i == 0) {
      // In a row the baseline is measured from the bottom, so the gap under the first child is
      // added: a child 20 high with baseline 5, centred in 40, gives 15.
      baseline =
          Ax == Axis::Horizontal ? p.dims.Baseline + (maxCross - off - cross) : p.dims.Baseline;
    }
    ctx.O->PushOffset(pointOf(Ax, pos, off));
    ctx.O->AddCall(p.call);
    ctx.O->Pop();
    pos += mainOf(Ax, p.dims.Size);
  }
  if (Ax == Axis::Vertical && !out.empty()) {
    // In a column everything below the first child counts: heights 20 and 30 with a first baseline
    // of 4 give 34.
    baseline = out.front().dims.Baseline +
               (std::max(mainSize, mainMin) - mainOf(Ax, out.front().dims.Size));
  }
  const Point size = pointOf(Ax, std::max(mainSize, mainMin), maxCross);
  return {cs.Constrain(size), baseline};
}

// ---- input ----------------------------------------------------------------

bool AreaInfo::Hit(PointF w) const {
  // The clip is tested in the coordinates of w, the area's own rectangle only after mapping w into
  // local ones.
  if (!ClipBounds.Contains(w)) return false;
  return Local.Contains(ToLocal.Apply(w));
}

// Returns whether hover or focus changed from what the frame just laid out could show, so another
// frame is due.
bool Router::SetFrame(std::vector<AreaInfo> areas) {
  areas_ = std::move(areas);
  const void* before = hovered_;
  const void* focusBefore = focused_;
  if (hovered_ && !find(hovered_)) hovered_ = nullptr;
  if (pressed_ && !find(pressed_)) pressed_ = nullptr;
  if (keyPressed_ && !find(keyPressed_)) keyPressed_ = nullptr;
  if (activated_ && !find(activated_)) activated_ = nullptr;
  if (focused_) {
    const AreaInfo* a = find(focused_);
    if (!a || !a->Focusable) focused_ = nullptr;
  }

  // Modal scopes: the ones gone give the focus back, a new one takes it.
  const void* top = nullptr;
  auto present = [&](const void* scope) {
    for (const AreaInfo& a : areas_)
      if (a.Modal == scope) return true;
    return false;
  };
  // The last modal area wins, in keeping with hit(), where later areas lie on top.
  for (const AreaInfo& a : areas_)
    if (a.Modal) top = a.Modal;
  // The optional tells "no scope closed" from "a scope closed that had no focus to return". When
  // several close together, the outermost one's saved focus is what remains.
  std::optional<const void*> giveBack;
  while (!modals_.empty() && !present(modals_.back().first)) {
    giveBack = modals_.back().second;
    modals_.pop_back();
  }
  if (top && modal() != top) {
    // A mouse click does not focus a button, so with no focus the last activated control is
    // remembered instead.
    modals_.emplace_back(top, focused_ ? focused_ : activated_);
    const void* first = nullptr;
    // The first reachable editor gets the focus, or failing that the first reachable area.
    for (const AreaInfo& a : areas_) {
      if (!reachable(a)) continue;
      if (a.Class == Semantic::Editor) {
        first = a.Tag;
        break;
      }
      if (!first) first = a.Tag;
    }
    focused_ = first;
  } else if (giveBack) {
    // The remembered area may have gone while the scope was open, so it is looked up again.
    const AreaInfo* a = *giveBack ? find(*giveBack) : nullptr;
    focused_ = a && reachable(*a) ? a->Tag : nullptr;
  }
  if (focused_ && !modals_.empty()) {
    const AreaInfo* a = find(focused_);
    if (!a || !reachable(*a)) focused_ = nullptr;  // nothing beneath the scope keeps it
  }

  // Clicks for areas still present outlive the frame, unlike events.
  for (auto it = clicks_.begin(); it != clicks_.end();) {
    it = find(it->first) ? std::next(it) : clicks_.erase(it);
  }
  events_.clear();
  // Areas can move under a resting pointer, so hover is worked out again.
  if (inside_) {
    const AreaInfo* h = hit(pointer_);
    hovered_ = h ? h->Tag : nullptr;
  }
  return hovered_ != before || focused_ != focusBefore;
}

// Callers rule out null first, because a null tag would match the first untagged area.
const AreaInfo* Router::find(const void* tag) const {
  for (const AreaInfo& a : areas_) {
    if (a.Tag == tag) return &a;
  }
  return nullptr;
}

const AreaInfo* Router::hit(PointF p) const {
  for (auto it = areas_.rbegin(); it != areas_.rend(); ++it) {
    // Description-only nodes are transparent; disabled controls (no tag)
    // absorb the pointer so nothing beneath them reacts.
    if (!it->Tag && it->Class == Semantic::None) continue;
    if (it->Hit(p)) return &*it;
  }
  return nullptr;
}

bool Router::PointerMove(PointF p) {
  const bool moved = !(p == pointer_);
  pointer_ = p;
  inside_ = true;
  // A drag that started on an editor moves its selection, so it is due a
  // frame; other pressed areas only care where the press ends.
  bool dragged = false;
  if (pressed_ && moved) {
    // The drag follows the pressed area, not the one under the pointer, so Pos may lie outside its
    // rectangle.
    const AreaInfo* a = find(pressed_);
    if (a && a->Class == Semantic::Editor) {
      Event e;
      e.K = Event::Kind::Drag;
      e.Tag = pressed_;
      e.Pos = a->ToLocal.Apply(p);
      events_.push_back(e);
      dragged = true;
    }
  }
  const AreaInfo* h = hit(p);
  const void* t = h ? h->Tag : nullptr;
  if (t == hovered_) return dragged;
  hovered_ = t;
  return true;
}

bool Router::PointerLeave() {
  inside_ = false;
  if (!hovered_) return false;
  hovered_ = nullptr;
  return true;
}

// Moving first brings hover up to date and gives a press still in progress its last drag.
bool Router::PointerDown(PointF p, Modifiers m) {
  PointerMove(p);
  const AreaInfo* h = hit(p);
  pressed_ = h ? h->Tag : nullptr;
  if (pressed_) {
    Event e;
    e.K = Event::Kind::Press;
    e.Tag = pressed_;
    e.Mods = m;
    e.Pos = h->ToLocal.Apply(p);
    events_.push_back(e);
  }
  // Keyboard focus stays a keyboard affair, except for editors, which take
  // the focus where they are clicked.
  focused_ = (h && h->Tag && h->Focusable && h->Class == Semantic::Editor) ? h->Tag : nullptr;
  return true;
}

bool Router::PointerUp(PointF p) {
  // This runs before pressed_ is cleared, so a release at a new position still queues the final
  // drag.
  PointerMove(p);
  const AreaInfo* h = hit(p);
  // A click needs press and release over the same area; sliding off before releasing cancels it.
  if (pressed_ && h && h->Tag == pressed_) {
    ++clicks_[pressed_];
    activated_ = pressed_;
  }
  pressed_ = nullptr;
  return true;
}

bool Router::KeyDown(Key k, Modifiers m) {
  Event ev;
  ev.Name = k;
  ev.Mods = m;
  // Key events carry no tag. They are queued before the focus changes below, and TakeFor matches
  // them to whoever has the focus when it is called.
  events_.push_back(ev);
  // An editor takes Enter and Space as text, not as a click.
  const AreaInfo* f = focused_ ? find(focused_) : nullptr;
  if (f && f->Class == Semantic::Editor && (k == Key::Enter || k == Key::Space)) return true;
  switch (k) {
    case Key::Tab: {
      std::vector<const void*> order;
      for (const AreaInfo& a : areas_) {
        if (reachable(a)) order.push_back(a.Tag);
      }
      if (order.empty()) return false;
      // Tab follows the order of the areas and wraps: from the last of a, b, c it goes to a, and
      // Shift+Tab from a goes to c. Without a focus it starts at either end.
      auto it = std::find(order.begin(), order.end(), focused_);
      if (it == order.end()) {
        focused_ = m.Shift ? order.back() : order.front();
      } else if (m.Shift) {
        focused_ = it == order.begin() ? order.back() : *(it - 1);
      } else {
        focused_ = (it + 1 == order.end()) ? order.front() : *(it + 1);
      }
      return true;
    }
    case Key::Enter:
      if (focused_) {
        ++clicks_[focused_];
        activated_ = focused_;
      }
      return true;
    case Key::Space:
      // Space clicks on release, in KeyUp, whereas Enter clicks at once.
      if (focused_) keyPressed_ = focused_;
      return true;
    case Key::Escape:
      focused_ = nullptr;
      return true;
    default:
      return true;  // the event itself may matter to a widget
  }
}

bool Router::KeyUp(Key k, Modifiers m) {
  Event ev;
  ev.Name = k;
  ev.Mods = m;
  ev.Down = false;
  events_.push_back(ev);
  if (k != Key::Space || !keyPressed_) return true;
  // If the focus moved while Space was held, the release clicks nothing.
  if (keyPressed_ == focused_) {
    ++clicks_[keyPressed_];
    activated_ = keyPressed_;
  }
  keyPressed_ = nullptr;
  return true;
}

bool Router::TextInput(const std::string& text) {
  if (text.empty()) return false;
  Event e;
  e.K = Event::Kind::Text;
  e.Text = text;
  events_.push_back(std::move(e));
  return true;
}

bool Router::Scroll(PointF p, float delta) {
  for (auto it = areas_.rbegin(); it != areas_.rend(); ++it) {
    // Areas that do not scroll are passed over, disabled controls included, so the wheel reaches
    // the topmost scrollable area beneath them.
    if (!it->Tag || !it->Scrollable || !it->Hit(p)) continue;
    Event e;
    e.K = Event::Kind::Scroll;
    e.Tag = it->Tag;
    e.Delta = delta;
    events_.push_back(e);
    return true;
  }
  return false;
}

bool KeyFilter::Match(const Event& e) const {
  if (e.K != Event::Kind::Key) return false;
  if (Name != Key::None && e.Name != Name) return false;
  // A modifier that is neither required nor optional must be up: with only Ctrl required,
  // Ctrl+Shift+V does not match. Down is not looked at, so releases match too.
  auto ok = [](bool held, bool req, bool opt) { return req ? held : (!held || opt); };
  return ok(e.Mods.Shift, Required.Shift, Optional.Shift) &&
         ok(e.Mods.Ctrl, Required.Ctrl, Optional.Ctrl) &&
         ok(e.Mods.Alt, Required.Alt, Optional.Alt) &&
         ok(e.Mods.Super, Required.Super, Optional.Super);
}

// Taking removes the events, so the first reader to ask gets them.
std::vector<Event> Router::TakeKeys(const KeyFilter& f) {
  std::vector<Event> out;
  if (f.Focus && f.Focus != focused_) return out;
  for (auto it = events_.begin(); it != events_.end();) {
    if (f.Match(*it)) {
      out.push_back(std::move(*it));
      it = events_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<Event> Router::TakeFor(const void* tag) {
  std::vector<Event> out;
  if (!tag) return out;
  const bool focused = focused_ == tag;
  for (auto it = events_.begin(); it != events_.end();) {
    const bool keyed = it->K == Event::Kind::Key || it->K == Event::Kind::Text;
    if ((keyed && focused) || (!keyed && it->Tag == tag)) {
      out.push_back(std::move(*it));
      it = events_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

int Router::TakeClicks(const void* tag) {
  auto it = clicks_.find(tag);
  if (it == clicks_.end()) return 0;
  int n = it->second;
  clicks_.erase(it);
  return n;
}

bool Router::TakeClick(const void* tag) {
  auto it = clicks_.find(tag);
  if (it == clicks_.end()) return false;
  // The entry goes when its count reaches zero, so a stored count is at least one.
  if (--it->second == 0) clicks_.erase(it);
  return true;
}

Cursor Router::CurrentCursor() const {
  if (!inside_) return Cursor::Default;
  const AreaInfo* h = hit(pointer_);
  if (!h) return Cursor::Default;
  if (h->RoundCursor) {
    const PointF l = h->ToLocal.Apply(pointer_);
    const float rx = h->Local.Dx() / 2.0f, ry = h->Local.Dy() / 2.0f;
    if (rx <= 0 || ry <= 0) return Cursor::Default;
    // Offsets are scaled by the radii to test against a unit circle: in a 40 by 20 area, (2,2)
    // gives -0.9 and -0.8, whose squares sum to 1.45, so the corner shows the default cursor.
    const float dx = (l.X - h->Local.Min.X - rx) / rx, dy = (l.Y - h->Local.Min.Y - ry) / ry;
    if (dx * dx + dy * dy > 1) return Cursor::Default;
  }
  return h->Cur;
}

void Clickable::Add(Context& ctx, Point size, Semantic cls, const std::string& label,
                    std::optional<bool> selected) const {
  op::Area a;
  const bool on = ctx.Src.Enabled;
  // The address is the identity across frames, so the object must not move. A disabled control has
  // no tag but keeps a class other than None, which is how hit() lets it absorb the pointer.
  a.Tag = on ? this : nullptr;
  a.R = Rect{{0, 0}, size};
  a.Focusable = on;
  a.Cur = on ? Cursor::Pointer : Cursor::Default;
  a.Class = cls == Semantic::None ? Semantic::Button : cls;
  a.Label = label;
  a.Selected = selected;
  ctx.O->Add(std::move(a));
}

int Clickable::Clicks(Context& ctx) {
  if (!ctx.Src.Active()) return 0;
  return ctx.Src.R->TakeClicks(this);
}

bool Clickable::Clicked(Context& ctx) { return ctx.Src.Active() && ctx.Src.R->TakeClick(this); }

bool Bool::Update(Context& ctx) {
  int n = Click.Clicks(ctx);
  // An even number of clicks cancels out; three flip the value once.
  if (n % 2 == 0) return false;
  Value = !Value;
  return true;
}

bool Enum::Update(Context& ctx) {
  bool changed = false;
  for (auto& [key, c] : keys_) {
    // Clicks comes first in the test so that clicks on the current choice are consumed too. If
    // several keys were clicked, the last one walked wins.
    if (c.Clicks(ctx) > 0 && Value != key) {
      Value = key;
      changed = true;
    }
  }
  return changed;
}

void Enum::Add(Context& ctx, const std::string& key, Point size, const std::string& label) {
  // The first Add of a key creates its Clickable, which then serves as the tag in later frames.
  keys_[key].Add(ctx, size, Semantic::RadioButton, label, Value == key);
}

std::optional<std::string> Enum::Hovered(const Context& ctx) const {
  for (const auto& [key, c] : keys_) {
    if (c.Hovered(ctx)) return key;
  }
  return std::nullopt;
}

std::optional<std::string> Enum::Focused(const Context& ctx) const {
  for (const auto& [key, c] : keys_) {
    if (c.Focused(ctx)) return key;
  }
  return std::nullopt;
}

bool Enum::Pressed(const Context& ctx, const std::string& key) const {
  // find, unlike indexing, does not create an entry, so an unknown key is simply not pressed.
  auto it = keys_.find(key);
  return it != keys_.end() && it->second.Pressed(ctx);
}

void Describe(Context& ctx, Point size, const std::string& description) {
  // No tag or class is set, so the pointer passes through to what lies beneath.
  op::Area a;
  a.R = Rect{{0, 0}, size};
  a.Description = description;
  ctx.O->Add(std::move(a));
}

}  // namespace stavel::gui
