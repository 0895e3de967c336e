// Text shaping (Pango with fontconfig, HarfBuzz and FreeType) over a custom
// font collection; characters the collection lacks fall back to the fonts
// installed on the system.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "platform/gui/gui.h"

typedef struct _PangoLayout PangoLayout;
typedef struct _PangoContext PangoContext;
typedef struct _PangoFontMap PangoFontMap;

namespace stavel::gui {

// One font file registered under a typeface name and weight of our own
// choosing (the file's own names are ignored), upright.
struct FontFace {
  std::string Name;  // for messages, such as the file name
  std::string Typeface;
  int Weight = 400;
  std::span<const uint8_t> Data;
};

struct Font {
  std::string Typeface;
  int Weight = 400;
};

enum class TextAlign { Start, End, Middle };
// Words: break between words, inside a word only when it does not fit.
// Graphemes: break anywhere. None: one line per paragraph.
enum class Wrap { Words, Graphemes, None };

struct TextParams {
  Font F;
  float SizeSp = 14;
  float LineHeightSp = 0;  // 0: the font's own line height
  TextAlign Align = TextAlign::Start;
  int MaxLines = 0;  // 0: no limit; the last kept line ends in an ellipsis
  Wrap WrapPolicy = Wrap::Words;
  std::string Text;
};

// A shaped paragraph, ready to paint at the current offset.
class TextLayout {
 public:
  TextLayout(PangoLayout* l, Point size, int baseline, int lines)
      : layout_(l), size_(size), baseline_(baseline), lines_(lines) {}
  ~TextLayout();
  TextLayout(const TextLayout&) = delete;
  TextLayout& operator=(const TextLayout&) = delete;
  PangoLayout* Pango() const { return layout_; }
  Point Size() const { return size_; }
  int Baseline() const { return baseline_; }  // from the bottom edge
  int Lines() const { return lines_; }

 private:
  PangoLayout* layout_;
  Point size_;
  int baseline_;
  int lines_;
};

class Shaper {
 public:
  // Registers the faces; an error names the face that could not be used.
  static base::Result<std::shared_ptr<Shaper>> New(const std::vector<FontFace>& faces);
  ~Shaper();
  Shaper(const Shaper&) = delete;
  Shaper& operator=(const Shaper&) = delete;

  // Shapes text for the metric within the width constraints (cs.Max.X bounds
  // the lines; the result is constrained to cs).
  std::shared_ptr<const TextLayout> Shape(const TextParams& p, const Metric& m,
                                          const Constraints& cs);
  // Whether the face actually chosen for text in this font is one of ours.
  bool Registered(const Font& f) const;

 private:
  Shaper() = default;
  PangoFontMap* map_ = nullptr;
  PangoContext* ctx_ = nullptr;
  std::vector<int> fds_;
  std::vector<std::string> files_;  // the names of the font files we made
  std::vector<std::pair<std::string, int>> faces_;
  std::unordered_map<std::string, std::shared_ptr<const TextLayout>> cache_;
};

// Shapes and draws text at the current offset in colour c.
Dimensions DrawText(Context& ctx, Shaper& s, const TextParams& p, Color c);

}  // namespace stavel::gui
