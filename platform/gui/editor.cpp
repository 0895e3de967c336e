/*
 * Edits and draws plain UTF-8 text with one caret and one selection on top of Pango. In each frame
 * Layout feeds the waiting events to handle, lays the text out again and adds the input area,
 * selection, text and caret to the operation list. Positions are byte offsets into the whole text,
 * while Pango counts from the start of a paragraph, so spotOf and indexAt convert between the two.
 * They read the paragraphs that lay builds, so lay must run after an edit and before the next
 * click, key or drawing.
 */
#include "platform/gui/editor.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace stavel::gui {

namespace {

// The height limit in both modes, and the width limit of a single line, which is not wrapped.
constexpr int unbounded = 1 << 22;

// In UTF-8 the bytes after the first of a character have the form 10xxxxxx.
bool isCont(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// Counts code points by skipping continuation bytes: "é" stored as two bytes counts 1, but "e"
// with a separate combining accent counts 2.
int Editor::Len() const {
  int n = 0;
  for (char c : text_) n += !isCont(c);
  return n;
}

std::string Editor::SelectedText() const {
  auto [a, b] = Selection();
  return text_.substr(a, b - a);
}

// SetText and Insert both pass their text through here, so a single line holds no breaks or tabs.
// "a\r\nb" becomes "a\nb", or "a b" in a single line; a lone CR counts as a break too.
std::string Editor::clean(std::string_view s) const {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') continue;  // CR LF is one break
      out += SingleLine ? ' ' : '\n';
    } else if (c == '\n') {
      out += SingleLine ? ' ' : '\n';
    } else if (c == '\t' && SingleLine) {
      out += ' ';
    } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
      continue;  // other control characters have no place in plain text
    } else {
      out += c;
    }
  }
  return out;
}

void Editor::SetText(std::string_view s) {
  text_ = clean(s);
  caret_ = anchor_ = static_cast<int>(text_.size());
  wantX_ = -1;
}

// Caret stops: the starts of grapheme clusters, by Pango's break rules.
std::vector<int> Editor::stops() const {
  std::vector<int> out;
  const int chars =
      static_cast<int>(g_utf8_strlen(text_.c_str(), static_cast<gssize>(text_.size())));
  // Pango describes the positions between characters, one more than there are characters: "ab" has
  // 3.
  std::vector<PangoLogAttr> attrs(static_cast<size_t>(chars) + 1);
  pango_get_log_attrs(text_.c_str(), static_cast<int>(text_.size()), -1,
                      pango_language_get_default(), attrs.data(), chars + 1);
  int byte = 0;
  for (int i = 0; i <= chars; ++i) {
    // The first and last positions are stops in any case, so the list is not empty even for an
    // empty text, which gives just 0.
    if (attrs[i].is_cursor_position || i == 0 || i == chars) out.push_back(byte);
    if (i < chars) {
      byte = static_cast<int>(g_utf8_next_char(text_.c_str() + byte) - text_.c_str());
    }
  }
  return out;
}

// The last stop before i, or 0. With stops 0, 1 and 4, both 4 and 3 give 1.
int Editor::prevStop(int i) const {
  const std::vector<int> s = stops();
  auto it = std::lower_bound(s.begin(), s.end(), i);
  return it == s.begin() ? 0 : *(it - 1);
}

// The first stop after i, or the end of the text.
int Editor::nextStop(int i) const {
  const std::vector<int> s = stops();
  auto it = std::upper_bound(s.begin(), s.end(), i);
  return it == s.end() ? static_cast<int>(text_.size()) : *it;
}

// Brings both offsets into the text and back to the start of a character: offset 1 inside a
// two-byte "é" becomes 0. It does not look for cluster starts.
void Editor::SetCaret(int anchor, int caret) {
  auto fix = [&](int v) {
    v = std::clamp(v, 0, static_cast<int>(text_.size()));
    while (v > 0 && v < static_cast<int>(text_.size()) && isCont(text_[v])) --v;
    return v;
  };
  anchor_ = fix(anchor);
  caret_ = fix(caret);
  wantX_ = -1;
}

// Replaces the selection; with an empty one a equals b and this is a plain insertion at the caret.
void Editor::Insert(std::string_view s) {
  const std::string t = clean(s);
  auto [a, b] = Selection();
  text_.replace(a, b - a, t);
  caret_ = anchor_ = a + static_cast<int>(t.size());
  wantX_ = -1;
}

void Editor::erase() {
  auto [a, b] = Selection();
  text_.erase(a, b - a);
  caret_ = anchor_ = a;
  wantX_ = -1;
}

// Leaves wantX_ to the caller, because Up and Down must keep it while other moves drop it.
void Editor::move(int to, bool extend) {
  caret_ = to;
  if (!extend) anchor_ = to;
}

void Editor::lay(Shaper& s, const EditorStyle& st, const Context& ctx) {
  TextParams p;
  p.F = st.F;
  p.SizeSp = st.SizeSp;
  p.LineHeightSp = LineHeightSp;
  p.WrapPolicy = SingleLine ? Wrap::None : Wrap::Words;
  const Constraints cs{{0, 0}, {SingleLine ? unbounded : std::max(1, ctx.Cs.Max.X), unbounded}};
  lineH_ = static_cast<int>(std::lround(LineHeightSp * ctx.M.PxPerSp));
  // The settings that the cached layouts depend on. If one differs from the last call, old stays
  // empty and the paragraphs are shaped anew. The text colour is not among them, as it is applied
  // when drawing.
  const std::string key = st.F.Typeface + '|' + std::to_string(st.F.Weight) + '|' +
                          std::to_string(st.SizeSp) + '|' + std::to_string(LineHeightSp) + '|' +
                          std::to_string(ctx.M.PxPerSp) + '|' + std::to_string(cs.Max.X) + '|' +
                          (SingleLine ? "1" : "0");
  // Paragraphs that did not change keep their shaped text, wherever they
  // moved; a shaped text is immutable, so equal paragraphs share one.
  std::unordered_map<std::string, std::shared_ptr<const TextLayout>> old;
  if (key == key_) {
    // Moving out of paras_ is fine, as the list is cleared just below.
    for (Para& q : paras_) old.emplace(std::move(q.text), std::move(q.l));
  }
  key_ = key;
  paras_.clear();
  int start = 0, y = 0;
  // Runs once more than there are breaks: "a\n" gives "a" and an empty paragraph, and an empty
  // text gives one. So paras_ has at least one entry afterwards, which spotOf, indexAt and Layout
  // rely on.
  while (true) {
    const size_t nl = text_.find('\n', static_cast<size_t>(start));
    const size_t end = nl == std::string::npos ? text_.size() : nl;
    Para q;
    q.start = start;
    q.text = text_.substr(static_cast<size_t>(start), end - static_cast<size_t>(start));
    if (auto it = old.find(q.text); it != old.end()) {
      q.l = it->second;
    } else {
      p.Text = q.text;
      q.l = s.Shape(p, ctx.M, cs);
      old.emplace(q.text, q.l);
    }
    q.y = y;
    // An empty or low paragraph still takes a full line height.
    q.h = std::max(q.l->Size().Y, lineH_);
    y += q.h;
    paras_.push_back(std::move(q));
    if (nl == std::string::npos) break;
    start = static_cast<int>(nl) + 1;
  }
}

// Finds the last paragraph that starts at or before index. In "ab\ncd" the starts are 0 and 3, so
// index 2 is the end of the first paragraph and index 3 the start of the second.
Editor::Spot Editor::spotOf(int index) const {
  size_t p = 0;
  while (p + 1 < paras_.size() && paras_[p + 1].start <= index) ++p;
  const int local = std::clamp(index - paras_[p].start, 0, static_cast<int>(paras_[p].text.size()));
  return {p, local};
}

// Turns a point into an offset. A point above the text falls into the first paragraph, one below
// it into the last.
int Editor::indexAt(PointF pt) const {
  const float x = pt.X + (SingleLine ? static_cast<float>(scroll_) : 0.0f);
  size_t p = 0;
  while (p + 1 < paras_.size() && pt.Y >= static_cast<float>(paras_[p + 1].y)) ++p;
  const Para& q = paras_[p];
  int index = 0, trailing = 0;
  pango_layout_xy_to_index(q.l->Pango(), static_cast<int>(x * PANGO_SCALE),
                           static_cast<int>((pt.Y - static_cast<float>(q.y)) * PANGO_SCALE), &index,
                           &trailing);
  index = std::clamp(q.start + index, 0, static_cast<int>(text_.size()));
  // A hit on the far half of a character gives a trailing count above 0, which puts the caret
  // after it.
  for (int i = 0; i < trailing; ++i) index = nextStop(index);
  return std::min(index, q.start + static_cast<int>(q.text.size()));
}

// Gives a rectangle without width; Layout adds the caret's width when drawing.
Rect Editor::cursorAt(int index) const {
  const Spot sp = spotOf(index);
  const Para& q = paras_[sp.p];
  PangoRectangle strong, weak;
  pango_layout_get_cursor_pos(q.l->Pango(), sp.local, &strong, &weak);
  const int x = PANGO_PIXELS(strong.x), y = q.y + PANGO_PIXELS(strong.y);
  const int h = std::max(1, PANGO_PIXELS(strong.height));
  return {{x, y}, {x, y + h}};
}

void Editor::handle(const Event& e, Context& ctx) {
  switch (e.K) {
    case Event::Kind::Text:
      Insert(e.Text);
      return;
    case Event::Kind::Press:
    case Event::Kind::Drag:
      // A press moves both ends of the selection, while a drag or a press with Shift moves the
      // caret and leaves the anchor.
      move(indexAt(e.Pos), e.K == Event::Kind::Drag || e.Mods.Shift);
      wantX_ = -1;
      return;
    case Event::Kind::Key:
      break;
    default:
      return;
  }
  if (!e.Down) return;
  const bool shift = e.Mods.Shift, ctrl = e.Mods.Ctrl;
  auto [a, b] = Selection();
  const bool sel = a != b;
  const int end = static_cast<int>(text_.size());
  switch (e.Name) {
    case Key::Left:
      // With a selection, a plain Left only collapses it to its left edge; with Shift the caret
      // moves on from where it stands.
      move(sel && !shift ? a : prevStop(caret_), shift);
      wantX_ = -1;
      break;
    case Key::Right:
      move(sel && !shift ? b : nextStop(caret_), shift);
      wantX_ = -1;
      break;
    case Key::Home:
    case Key::End: {
      const bool home = e.Name == Key::Home;
      int to = home ? 0 : end;
      // Home and End go to the ends of the visual line, but to the ends of the whole text with
      // Ctrl or in a single line.
      if (!SingleLine && !ctrl) {
        const Spot sp = spotOf(caret_);
        const Para& q = paras_[sp.p];
        int line = 0, x = 0;
        pango_layout_index_to_line_x(q.l->Pango(), sp.local, 0, &line, &x);
        if (PangoLayoutLine* pl = pango_layout_get_line_readonly(q.l->Pango(), line)) {
          const int ls = q.start + pl->start_index, le = ls + pl->length;
          const int pend = q.start + static_cast<int>(q.text.size());
          to = home ? ls : le;
          // A wrapped line's end sits before the blank that broke it.
          if (!home && to > ls && to < pend && text_[to - 1] == ' ') --to;
        }
      }
      move(to, shift);
      wantX_ = -1;
      break;
    }
    case Key::Up:
    case Key::Down: {
      const bool up = e.Name == Key::Up;
      if (SingleLine) {
        move(up ? 0 : end, shift);
        break;
      }
      const Spot sp = spotOf(caret_);
      int line = 0, x = 0;
      pango_layout_index_to_line_x(paras_[sp.p].l->Pango(), sp.local, 0, &line, &x);
      // The first step records the column and later steps reuse it, so the caret returns to it
      // after passing a shorter line. Edits, clicks and sideways moves reset it to -1.
      if (wantX_ < 0) wantX_ = x;
      const int keep = wantX_;
      // The line above or below, across paragraph breaks.
      size_t tp = sp.p;
      int tl = line + (up ? -1 : 1);
      if (tl < 0) {
        if (tp == 0) {
          move(0, shift);
          wantX_ = keep;
          break;
        }
        --tp;
        // Going up out of a paragraph enters the previous one at its last wrapped line, not its
        // first.
        tl = pango_layout_get_line_count(paras_[tp].l->Pango()) - 1;
      } else if (tl >= pango_layout_get_line_count(paras_[tp].l->Pango())) {
        if (tp + 1 >= paras_.size()) {
          move(end, shift);
          wantX_ = keep;
          break;
        }
        ++tp;
        tl = 0;
      }
      const Para& q = paras_[tp];
      PangoLayoutLine* pl = pango_layout_get_line_readonly(q.l->Pango(), std::max(0, tl));
      int to = q.start;
      if (pl) {
        int index = 0, trailing = 0;
        // Takes the wanted column, not the caret's present x; the result counts from the
        // paragraph's start.
        pango_layout_line_x_to_index(pl, wantX_, &index, &trailing);
        to = std::clamp(q.start + index, 0, end);
        for (int i = 0; i < trailing; ++i) to = nextStop(to);
        // Not past the end of a wrapped line onto the next one.
        to = std::min(to, q.start + pl->start_index + pl->length);
      }
      move(to, shift);
      wantX_ = keep;
      break;
    }
    case Key::Backspace:
      // Selects the one cluster before the caret so that erase has a range. At the start of the
      // text the range is empty and nothing is removed.
      if (!sel) anchor_ = prevStop(caret_);
      erase();
      break;
    case Key::Delete:
      if (!sel) anchor_ = nextStop(caret_);
      erase();
      break;
    case Key::Enter:
      if (!SingleLine) Insert("\n");
      break;
    case Key::A:
      if (ctrl) {
        anchor_ = 0;
        caret_ = end;
      }
      break;
    case Key::C:
    case Key::X:
      // Without a selection the clipboard keeps what it held.
      if (ctrl && sel && ctx.Src.Active()) {
        ctx.Src.R->Clip().Write(SelectedText());
        if (e.Name == Key::X) erase();
      }
      break;
    case Key::V:
      if (ctrl && ctx.Src.Active()) Insert(ctx.Src.R->Clip().Read());
      break;
    default:
      break;
  }
}

Dimensions Editor::Layout(Context& ctx, Shaper& s, const EditorStyle& st) {
  if (ctx.Src.Active()) {
    std::vector<Event> events = ctx.Src.R->TakeFor(this);
    for (const Event& e : events) {
      // Moves and clicks need the text as it stands after earlier edits.
      if (e.K != Event::Kind::Text) lay(s, st, ctx);
      handle(e, ctx);
    }
  }
  caret_ = std::clamp(caret_, 0, static_cast<int>(text_.size()));
  anchor_ = std::clamp(anchor_, 0, static_cast<int>(text_.size()));

  lay(s, st, ctx);
  int textW = 0;
  for (const Para& q : paras_) textW = std::max(textW, q.l->Size().X);
  // The caret's width is part of the text width, so a caret after the last character still has
  // room.
  const int caretW = std::max(1, ctx.Dp(1.5f));
  textW += caretW;
  const int textH = paras_.back().y + paras_.back().h;
  const Point size = ctx.Cs.Constrain({textW, std::max(textH, lineH_)});
  const bool focused = Focused(ctx);

  const Rect caret = cursorAt(caret_);
  const int cx = caret.Min.X;
  // The view moves just far enough. With a width of 100, a caret 2 wide at x 150 and no scroll,
  // 150 > 98 gives a scroll of 150 - 100 + 2 = 52, and the caret takes the last two pixels.
  if (SingleLine) {
    // Only a focused editor follows its caret; one left alone keeps its view.
    if (focused && cx - scroll_ > size.X - caretW) scroll_ = cx - size.X + caretW;
    if (focused && cx - scroll_ < 0) scroll_ = cx;
    // After text was deleted this pulls the view back, so that no empty space is left on the
    // right.
    scroll_ = std::clamp(scroll_, 0, std::max(0, textW - size.X));
  } else {
    scroll_ = 0;
  }

  op::Area a;
  a.Tag = ctx.Src.Enabled ? this : nullptr;
  a.R = Rect{{0, 0}, size};
  a.Focusable = ctx.Src.Enabled;
  a.Cur = ctx.Src.Enabled ? Cursor::Text : Cursor::Default;
  a.Class = Semantic::Editor;
  ctx.O->Add(std::move(a));

  // The clip comes before the scroll offset so that it stays in place while the text moves under
  // it; the two Pops at the end undo both.
  ctx.O->PushClip(RRect{Rect{{0, 0}, size}});
  ctx.O->PushOffset({-scroll_, 0});
  auto [sa, sb] = Selection();
  for (const Para& q : paras_) {
    const int ps = q.start, pe = q.start + static_cast<int>(q.text.size());
    const bool selected = sa != sb && st.Selection.A > 0 && sb >= ps && sa <= pe;
    if (q.y >= size.Y) break;  // below the clip
    if (q.y + q.h <= 0) continue;
    if (selected) {
      const int ls = std::max(sa, ps) - ps, le = std::min(sb, pe) - ps;
      PangoLayoutIter* it = pango_layout_get_iter(q.l->Pango());
      do {
        PangoLayoutLine* line = pango_layout_iter_get_line_readonly(it);
        int y0 = 0, y1 = 0;
        pango_layout_iter_get_line_yrange(it, &y0, &y1);
        // In a do-while loop continue still evaluates the condition, so the iterator moves on to
        // the next line.
        if (le < line->start_index || ls > line->start_index + line->length) continue;
        int* ranges = nullptr;
        int n = 0;
        // In text of mixed direction one byte range can cover several separate stretches, so Pango
        // returns n pairs of x in an array that the caller frees.
        pango_layout_line_get_x_ranges(line, std::max(ls, line->start_index),
                                       std::min(le, line->start_index + line->length), &ranges, &n);
        for (int i = 0; i < n; ++i) {
          const int x0 = PANGO_PIXELS(ranges[2 * i]), x1 = PANGO_PIXELS(ranges[2 * i + 1]);
          if (x1 > x0) {
            ctx.O->Fill(RRect{Rect{{x0, q.y + PANGO_PIXELS(y0)}, {x1, q.y + PANGO_PIXELS(y1)}}},
                        st.Selection);
          }
        }
        g_free(ranges);
      } while (pango_layout_iter_next_line(it));
      pango_layout_iter_free(it);
    }
    ctx.O->PushOffset({0, q.y});
    // Added after the selection's rectangles, so the text lies on top of them.
    ctx.O->Add(op::Text{q.l, st.Text});
    ctx.O->Pop();
  }
  if (focused) {
    ctx.O->Fill(RRect{Rect{caret.Min, {caret.Min.X + caretW, caret.Max.Y}}}, st.Caret);
    // A caret that moved (typing, keys, a click, the focus arriving) asks
    // the list around the editor to keep it in view; the list acts on it
    // in the next frame.
    if (caret_ != shownCaret_ || text_.size() != shownSize_ || !shownFocus_) {
      op::Area r;
      r.R = Rect{caret.Min, {caret.Min.X + caretW, caret.Max.Y}};
      r.Reveal = true;
      ctx.O->Add(std::move(r));
      ctx.Invalidate();
    }
  }
  // Recorded without focus too, so that gaining focus later counts as a change and brings the
  // caret into view.
  shownCaret_ = caret_;
  shownSize_ = text_.size();
  shownFocus_ = focused;
  ctx.O->Pop();
  ctx.O->Pop();
  return {size, 0};
}

}  // namespace stavel::gui
