/*
 * Shapes text with Pango over a private fontconfig configuration that holds the system's fonts and
 * the faces given to New. New builds that configuration, then the font map and the context on
 * which Shape lays out a paragraph. Shape caches its results under a key of its inputs, and
 * DrawText records a result in the frame's operation list. Layouts are shared, so one in an
 * operation list outlives its removal from the cache.
 */
#include "platform/gui/text.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/gui/fontfile.h"

namespace stavel::gui {

TextLayout::~TextLayout() {
  if (layout_) g_object_unref(layout_);
}

namespace {

// The last part of a path; fontconfig may write a Windows path with either
// kind of slash.
std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Shaper::~Shaper() {
  // Users go before what they use: cached layouts, context, font map, then the font files.
  cache_.clear();
  if (ctx_) g_object_unref(ctx_);
  if (map_) g_object_unref(map_);
  for (int fd : fds_) closeFontFile(fd);
}

base::Result<std::shared_ptr<Shaper>> Shaper::New(const std::vector<FontFace>& faces) {
  std::shared_ptr<Shaper> s(new Shaper);
  // This configuration is not made the current one, so the faces added below stay out of
  // fontconfig's default.
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return base::Unexpected(base::Error::New("fontconfig: cannot load configuration"));
  for (const FontFace& f : faces) {
    auto file = fontFile(f);
    if (!file) {
      FcConfigDestroy(config);
      return base::Unexpected(base::Errorf("%s: %w", f.Name, file.error()));
    }
    // Recorded before anything later can fail, so that ~Shaper closes it on an early return.
    s->fds_.push_back(file->first);
    s->files_.push_back(baseName(file->second));
    FcFontSet* set = FcConfigGetFonts(config, FcSetApplication);
    // The new face lands at index before, and the count must grow by exactly one: with two faces
    // present, nfont must become 3 and the pattern is fonts[2]. A file that adds several faces is
    // refused.
    const int before = set ? set->nfont : 0;
    if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(file->second.c_str())) ||
        !(set = FcConfigGetFonts(config, FcSetApplication)) || set->nfont != before + 1) {
      FcConfigDestroy(config);
      return base::Unexpected(base::Errorf("%s: not a font file", f.Name));
    }
    // The face is known only by our typeface name and weight.
    FcPattern* p = set->fonts[before];
    // Adding a value appends to those already there, so the file's own names must be deleted first
    // or they would still match.
    for (const char* k :
         {FC_FAMILY, FC_FAMILYLANG, FC_STYLE, FC_STYLELANG, FC_FULLNAME, FC_FULLNAMELANG,
          FC_POSTSCRIPT_NAME, FC_WEIGHT, FC_SLANT, FC_WIDTH, FC_VARIABLE}) {
      FcPatternDel(p, k);
    }
    FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(f.Typeface.c_str()));
    FcPatternAddString(p, FC_STYLE, reinterpret_cast<const FcChar8*>("Regular"));
    // Fontconfig has its own weight scale: 400 becomes 80 and 700 becomes 200. Registered converts
    // the same way before it compares.
    FcPatternAddInteger(p, FC_WEIGHT, static_cast<int>(FcWeightFromOpenTypeDouble(f.Weight)));
    FcPatternAddInteger(p, FC_SLANT, FC_SLANT_ROMAN);
    FcPatternAddInteger(p, FC_WIDTH, FC_WIDTH_NORMAL);
    FcPatternAddBool(p, FC_VARIABLE, FcFalse);
    s->faces_.emplace_back(f.Typeface, f.Weight);
  }

  // The FreeType type is asked for explicitly because the platform's default map need not be a
  // fontconfig one, which the cast below requires.
  s->map_ = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  if (!s->map_) {
    FcConfigDestroy(config);
    return base::Unexpected(base::Error::New("pango: no FreeType font map"));
  }
  pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(s->map_), config);
  FcConfigDestroy(config);  // the font map holds its own reference
  s->ctx_ = pango_font_map_create_context(s->map_);
  cairo_font_options_t* fo = cairo_font_options_create();
  cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_SLIGHT);
  cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(s->ctx_, fo);
  cairo_font_options_destroy(fo);
  return s;
}

// Loads the font by the same description as Shape and checks what was chosen. Family, file and
// weight must all match, as the lookup may settle for a near face: with only 400 and 700
// registered, asking for 600 gives false.
bool Shaper::Registered(const Font& f) const {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, f.Typeface.c_str());
  pango_font_description_set_weight(d, static_cast<PangoWeight>(f.Weight));
  pango_font_description_set_absolute_size(d, 16 * PANGO_SCALE);
  PangoFont* font = pango_font_map_load_font(map_, ctx_, d);
  pango_font_description_free(d);
  if (!font) return false;
  bool ok = false;
  if (FcPattern* p = pango_fc_font_get_pattern(PANGO_FC_FONT(font))) {
    FcChar8* fam = nullptr;
    FcChar8* file = nullptr;
    int weight = 0;
    ok = FcPatternGetString(p, FC_FAMILY, 0, &fam) == FcResultMatch && fam &&
         f.Typeface == reinterpret_cast<const char*>(fam) &&
         FcPatternGetString(p, FC_FILE, 0, &file) == FcResultMatch && file &&
         std::find(files_.begin(), files_.end(), baseName(reinterpret_cast<const char*>(file))) !=
             files_.end() &&
         FcPatternGetInteger(p, FC_WEIGHT, 0, &weight) == FcResultMatch &&
         weight == static_cast<int>(FcWeightFromOpenTypeDouble(f.Weight));
  }
  g_object_unref(font);
  return ok;
}

std::shared_ptr<const TextLayout> Shaper::Shape(const TextParams& p, const Metric& m,
                                                const Constraints& cs) {
  const float px = p.SizeSp * m.PxPerSp;
  // Whole-pixel line pitch keeps every baseline on the pixel grid.
  const float lh = std::round(p.LineHeightSp * m.PxPerSp);
  const int maxW = cs.Max.X;
  // The key must hold every input that affects the layout, or a lookup could return a layout made
  // for other settings. The colour is not in it, as op::Text carries that.
  std::string key;
  key.reserve(p.Text.size() + 64);
  key += p.F.Typeface;
  key += '|';
  key += std::to_string(p.F.Weight) + '|' + std::to_string(px) + '|' + std::to_string(lh) + '|' +
         std::to_string(int(p.Align)) + '|' + std::to_string(p.MaxLines) + '|' +
         std::to_string(int(p.WrapPolicy)) + '|' + std::to_string(maxW) + '|' +
         std::to_string(cs.Min.X) + '|' + std::to_string(cs.Min.Y) + '|' +
         std::to_string(cs.Max.Y) + '|';
  key += p.Text;
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;

  PangoLayout* l = pango_layout_new(ctx_);
  pango_layout_set_text(l, p.Text.c_str(), static_cast<int>(p.Text.size()));
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, p.F.Typeface.c_str());
  pango_font_description_set_weight(d, static_cast<PangoWeight>(p.F.Weight));
  pango_font_description_set_style(d, PANGO_STYLE_NORMAL);
  pango_font_description_set_absolute_size(d, std::max(1.0f, px) * PANGO_SCALE);
  pango_layout_set_font_description(l, d);
  pango_font_description_free(d);
  if (lh > 0) {
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs,
                           pango_attr_line_height_new_absolute(static_cast<int>(lh * PANGO_SCALE)));
    pango_layout_set_attributes(l, attrs);
    pango_attr_list_unref(attrs);
  }
  // A limit of 2^20 pixels or more counts as none; below it, maxW * PANGO_SCALE (1024) stays under
  // 2^30 and fits an int.
  const bool bounded = maxW > 0 && maxW < (1 << 20);
  if (bounded && (p.WrapPolicy != Wrap::None || p.MaxLines > 0)) {
    pango_layout_set_width(l, maxW * PANGO_SCALE);
    pango_layout_set_wrap(l,
                          p.WrapPolicy == Wrap::Graphemes ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR);
  }
  if (p.MaxLines > 0) {
    // A negative height counts lines per paragraph: MaxLines 3 gives -3, and unwrapped text gets
    // -1, a single line.
    pango_layout_set_height(l, p.WrapPolicy == Wrap::None ? -1 : -p.MaxLines);
    pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_END);
  }
  switch (p.Align) {
    case TextAlign::Start:
      pango_layout_set_alignment(l, PANGO_ALIGN_LEFT);
      break;
    case TextAlign::End:
      pango_layout_set_alignment(l, PANGO_ALIGN_RIGHT);
      break;
    case TextAlign::Middle:
      pango_layout_set_alignment(l, PANGO_ALIGN_CENTER);
      break;
  }
  PangoRectangle logical;
  pango_layout_get_pixel_extents(l, nullptr, &logical);
  int w = logical.x + logical.width;
  // Pango has placed the lines within maxW, so the box must keep that width: 60 pixels centred in
  // 200 start at 70 and would otherwise give 130.
  if (p.Align != TextAlign::Start && bounded && pango_layout_get_width(l) > 0) w = maxW;
  const int h = logical.height;
  // Measured from the top to the first line's baseline, while TextLayout keeps the distance from
  // the bottom: height 40 and base 15 give 25.
  const int base = pango_layout_get_baseline(l) / PANGO_SCALE;
  const Point size = cs.Constrain({w, h});
  auto t = std::make_shared<TextLayout>(l, size, std::max(0, size.Y - base),
                                        pango_layout_get_line_count(l));
  // The whole cache is dropped at once; layouts still in use live on through their shared
  // pointers.
  if (cache_.size() > 2048) cache_.clear();
  cache_.emplace(std::move(key), t);
  return t;
}

Dimensions DrawText(Context& ctx, Shaper& s, const TextParams& p, Color c) {
  auto t = s.Shape(p, ctx.M, ctx.Cs);
  // Read before the move below empties t.
  Dimensions d{t->Size(), t->Baseline()};
  ctx.O->Add(op::Text{std::move(t), c});
  return d;
}

}  // namespace stavel::gui
