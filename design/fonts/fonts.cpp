/*
 * Turns the fixed table of font files into gui faces on first use and hands out the same vector
 * afterwards. Collection runs build over the table; build reads a row's bytes, has parse open them
 * with FreeType purely as a check, and pairs the bytes with the row's name and weight. The first
 * failure goes to a callback, which for Collection prints the message and aborts.
 */
#include "design/fonts/fonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace stavel::fonts {

const std::vector<Row> Table{
    {"onest-400.ttf", Display, 400},
    {"onest-500.ttf", Display, 500},
    {"onest-600.ttf", Display, 600},
    {"onest-700.ttf", Display, 700},
    {"plex-sans-400.ttf", Sans, 400},
    {"plex-sans-500.ttf", Sans, 500},
    {"plex-sans-600.ttf", Sans, 600},
    {"plex-sans-700.ttf", Sans, 700},
    {"plex-mono-regular.ttf", Mono, 400},
    {"plex-mono-medium.ttf", Mono, 500},
    {"plex-mono-semibold.ttf", Mono, 600},
    {"symbols-outlined.ttf", Symbols, 400},
    {"symbols-filled.ttf", SymbolsFilled, 400},
};

namespace detail {

base::Error parse(std::span<const uint8_t> data) {
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) return base::Error::New("freetype: cannot start");
  FT_Face face = nullptr;
  FT_Error e = FT_New_Memory_Face(lib, data.data(), static_cast<FT_Long>(data.size()), 0, &face);
  base::Error err;
  if (e != 0) {
    // FT_Error_String gives null when FreeType is built without its message strings, so the
    // numeric code stands in.
    const char* s = FT_Error_String(e);
    err = base::Errorf("not an OpenType font (%s)", s ? s : "error " + std::to_string(e));
  } else if (face->num_glyphs <= 1) {
    // Glyph 0 is the missing-glyph shape, so a count of 1 still leaves nothing to draw.
    err = base::Error::New("font has no glyphs");
  }
  // The face belongs to the library and is released before it.
  if (face) FT_Done_Face(face);
  FT_Done_FreeType(lib);
  return err;
}

std::vector<gui::FontFace> build(
    const std::vector<Row>& rows,
    const std::function<base::Result<std::span<const uint8_t>>(std::string_view)>& read,
    const std::function<void(const std::string&)>& fatal) {
  std::vector<gui::FontFace> out;
  for (const Row& r : rows) {
    auto data = read("files/" + std::string(r.File));
    base::Error err = data ? parse(*data) : data.error();
    if (err) {
      fatal(base::Sprintf("fonts: %s: %v", r.File, err));
      // fatal may return, as a test's callback does; the faces built so far are then dropped, so
      // the caller gets a full set or an empty one.
      return {};
    }
    out.push_back(gui::FontFace{std::string(r.File), std::string(r.Typeface), r.Weight, *data});
  }
  return out;
}

}  // namespace detail

const std::vector<gui::FontFace>& Collection() {
  static std::once_flag once;
  static std::vector<gui::FontFace> faces;
  std::call_once(once, [] {
    faces = detail::build(Table, detail::readEmbedded, [](const std::string& msg) {
      std::fprintf(stderr, "%s\n", msg.c_str());
      std::abort();
    });
  });
  return faces;
}

}  // namespace stavel::fonts
