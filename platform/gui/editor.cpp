#include "platform/gui/editor.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

namespace stavel::gui {

namespace {

constexpr int unbounded = 1 << 22;

bool isCont(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

int Editor::Len() const {
  int n = 0;
  for (char c : text_) n += !isCont(c);
  return n;
}

std::string Editor::SelectedText() const {
  auto [a, b] = Selection();
  return text_.substr(a, b - a);
}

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
  std::vector<PangoLogAttr> attrs(static_cast<size_t>(chars) + 1);
  pango_get_log_attrs(text_.c_str(), static_cast<int>(text_.size()), -1,
                      pango_language_get_default(), attrs.data(), chars + 1);
  int byte = 0;
  for (int i = 0; i <= chars; ++i) {
    if (attrs[i].is_cursor_position || i == 0 || i == chars) out.push_back(byte);
    if (i < chars) {
      byte = static_cast<int>(g_utf8_next_char(text_.c_str() + byte) - text_.c_str());
    }
  }
  return out;
}

int Editor::prevStop(int i) const {
  const std::vector<int> s = stops();
  auto it = std::lower_bound(s.begin(), s.end(), i);
  return it == s.begin() ? 0 : *(it - 1);
}

int Editor::nextStop(int i) const {
  const std::vector<int> s = stops();
  auto it = std::upper_bound(s.begin(), s.end(), i);
  return it == s.end() ? static_cast<int>(text_.size()) : *it;
}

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

void Editor::move(int to, bool extend) {
  caret_ = to;
  if (!extend) anchor_ = to;
}

TextParams Editor::params(const EditorStyle& st) const {
  TextParams p;
  p.F = st.F;
  p.SizeSp = st.SizeSp;
  p.LineHeightSp = LineHeightSp;
  p.WrapPolicy = SingleLine ? Wrap::None : Wrap::Words;
  p.Text = text_;
  return p;
}

std::shared_ptr<const TextLayout> Editor::shape(Shaper& s, const EditorStyle& st,
                                                const Context& ctx) {
  Constraints cs{{0, 0}, {SingleLine ? unbounded : std::max(1, ctx.Cs.Max.X), unbounded}};
  return s.Shape(params(st), ctx.M, cs);
}

int Editor::indexAt(const TextLayout& l, PointF p) const {
  int index = 0, trailing = 0;
  const float x = p.X + (SingleLine ? static_cast<float>(scroll_) : 0.0f);
  pango_layout_xy_to_index(l.Pango(), static_cast<int>(x * PANGO_SCALE),
                           static_cast<int>(p.Y * PANGO_SCALE), &index, &trailing);
  index = std::clamp(index, 0, static_cast<int>(text_.size()));
  for (int i = 0; i < trailing; ++i) index = nextStop(index);
  return index;
}

void Editor::handle(const Event& e, Shaper& s, const EditorStyle& st, Context& ctx) {
  switch (e.K) {
    case Event::Kind::Text:
      Insert(e.Text);
      return;
    case Event::Kind::Press:
    case Event::Kind::Drag: {
      auto l = shape(s, st, ctx);
      const int i = indexAt(*l, e.Pos);
      move(i, e.K == Event::Kind::Drag || e.Mods.Shift);
      wantX_ = -1;
      return;
    }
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
      if (!SingleLine && !ctrl) {
        auto l = shape(s, st, ctx);
        int line = 0, x = 0;
        pango_layout_index_to_line_x(l->Pango(), caret_, 0, &line, &x);
        if (PangoLayoutLine* pl = pango_layout_get_line_readonly(l->Pango(), line)) {
          to = home ? pl->start_index : pl->start_index + pl->length;
          // A wrapped line's end sits before the blank that broke it.
          if (!home && to > pl->start_index && to < end && text_[to - 1] == ' ') --to;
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
      auto l = shape(s, st, ctx);
      int line = 0, x = 0;
      pango_layout_index_to_line_x(l->Pango(), caret_, 0, &line, &x);
      if (wantX_ < 0) wantX_ = x;
      const int lines = pango_layout_get_line_count(l->Pango());
      const int keep = wantX_;
      if (up && line == 0) {
        move(0, shift);
      } else if (!up && line >= lines - 1) {
        move(end, shift);
      } else {
        PangoLayoutLine* pl = pango_layout_get_line_readonly(l->Pango(), line + (up ? -1 : 1));
        int index = 0, trailing = 0;
        pango_layout_line_x_to_index(pl, wantX_, &index, &trailing);
        int to = std::clamp(index, 0, end);
        for (int i = 0; i < trailing; ++i) to = nextStop(to);
        // Not past the end of a wrapped line onto the next one.
        if (to > pl->start_index + pl->length) to = pl->start_index + pl->length;
        move(to, shift);
      }
      wantX_ = keep;
      break;
    }
    case Key::Backspace:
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
    for (const Event& e : ctx.Src.R->TakeFor(this)) handle(e, s, st, ctx);
  }
  caret_ = std::clamp(caret_, 0, static_cast<int>(text_.size()));
  anchor_ = std::clamp(anchor_, 0, static_cast<int>(text_.size()));

  auto l = shape(s, st, ctx);
  const int lineH = static_cast<int>(std::lround(LineHeightSp * ctx.M.PxPerSp));
  const int caretW = std::max(1, ctx.Dp(1.5f));
  const int textW = l->Size().X + caretW;
  const Point size = ctx.Cs.Constrain({textW, std::max(l->Size().Y, lineH)});
  const bool focused = Focused(ctx);

  PangoRectangle strong, weak;
  pango_layout_get_cursor_pos(l->Pango(), caret_, &strong, &weak);
  const int cx = PANGO_PIXELS(strong.x), cy = PANGO_PIXELS(strong.y);
  const int ch = std::max(1, PANGO_PIXELS(strong.height));
  if (SingleLine) {
    // Only a focused editor follows its caret; one left alone keeps its view.
    if (focused && cx - scroll_ > size.X - caretW) scroll_ = cx - size.X + caretW;
    if (focused && cx - scroll_ < 0) scroll_ = cx;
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

  ctx.O->PushClip(RRect{Rect{{0, 0}, size}});
  ctx.O->PushOffset({-scroll_, 0});
  auto [sa, sb] = Selection();
  if (sa != sb && st.Selection.A > 0) {
    PangoLayoutIter* it = pango_layout_get_iter(l->Pango());
    do {
      PangoLayoutLine* line = pango_layout_iter_get_line_readonly(it);
      int y0 = 0, y1 = 0;
      pango_layout_iter_get_line_yrange(it, &y0, &y1);
      const int ls = line->start_index, le = line->start_index + line->length;
      if (sb < ls || sa > le) continue;
      int* ranges = nullptr;
      int n = 0;
      pango_layout_line_get_x_ranges(line, std::max(sa, ls), std::min(sb, le), &ranges, &n);
      for (int i = 0; i < n; ++i) {
        const int x0 = PANGO_PIXELS(ranges[2 * i]), x1 = PANGO_PIXELS(ranges[2 * i + 1]);
        if (x1 > x0) {
          ctx.O->Fill(RRect{Rect{{x0, PANGO_PIXELS(y0)}, {x1, PANGO_PIXELS(y1)}}}, st.Selection);
        }
      }
      g_free(ranges);
    } while (pango_layout_iter_next_line(it));
    pango_layout_iter_free(it);
  }
  ctx.O->Add(op::Text{l, st.Text});
  if (focused) ctx.O->Fill(RRect{Rect{{cx, cy}, {cx + caretW, cy + ch}}}, st.Caret);
  ctx.O->Pop();
  ctx.O->Pop();
  return {size, 0};
}

}  // namespace stavel::gui
