// A plain-text editor: the text, a caret and a selection, typed text, the
// editing keys and the clipboard. Single-line editors scroll sideways to keep
// the caret in view; multi-line ones wrap at words.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gui/gui.h"
#include "platform/gui/text.h"

namespace stavel::gui {

struct EditorStyle {
  Font F;
  float SizeSp = 14;
  Color Text, Selection, Caret;
};

class Editor {
 public:
  bool SingleLine = false;
  float LineHeightSp = 0;  // 0: the font's own

  // Replaces the text (line breaks become blanks in a single-line editor)
  // and puts the caret at its end.
  void SetText(std::string_view s);
  const std::string& Text() const { return text_; }
  // The number of characters (code points).
  int Len() const;
  // The caret and the other end of the selection, as byte offsets.
  int Caret() const { return caret_; }
  std::pair<int, int> Selection() const {
    return {std::min(anchor_, caret_), std::max(anchor_, caret_)};
  }
  std::string SelectedText() const;
  // Selects from anchor to caret (byte offsets, moved onto character
  // boundaries); equal offsets place the caret.
  void SetCaret(int anchor, int caret);
  // Replaces the selection with s.
  void Insert(std::string_view s);

  void Focus(Context& ctx) const {
    if (ctx.Src.Active()) ctx.Src.R->Focus(this);
  }
  bool Focused(const Context& ctx) const { return ctx.Src.Active() && ctx.Src.R->Focused(this); }

  // Applies the input since the last frame, then draws the text with its
  // selection and, while focused, the caret. The size fills the width
  // constraints and is at least one line tall.
  Dimensions Layout(Context& ctx, Shaper& s, const EditorStyle& st);

 private:
  // One paragraph (the text between line breaks), shaped on its own so that
  // an edit reshapes only its own paragraph.
  struct Para {
    int start = 0;  // byte offset in the text
    std::string text;
    std::shared_ptr<const TextLayout> l;
    int y = 0, h = 0;  // pixels
  };
  // A place in the shaped text: a paragraph and a byte offset inside it.
  struct Spot {
    size_t p = 0;
    int local = 0;
  };

  void lay(Shaper& s, const EditorStyle& st, const Context& ctx);
  Spot spotOf(int index) const;
  void handle(const Event& e, Context& ctx);
  std::vector<int> stops() const;
  int prevStop(int i) const;
  int nextStop(int i) const;
  int indexAt(PointF p) const;
  // The caret's rectangle (pixels, in the editor) for a byte offset.
  Rect cursorAt(int index) const;
  void move(int to, bool extend);
  void erase();
  std::string clean(std::string_view s) const;

  std::string text_;
  int caret_ = 0, anchor_ = 0;
  int scroll_ = 0;  // pixels scrolled sideways (single line)
  int wantX_ = -1;  // column kept by vertical moves, Pango units
  std::vector<Para> paras_;
  std::string key_;  // the shaping parameters paras_ was made with
  int lineH_ = 0;    // pixels
  // What the last frame showed, to tell when the caret moved.
  int shownCaret_ = -1;
  size_t shownSize_ = 0;
  bool shownFocus_ = false;
};

}  // namespace stavel::gui
