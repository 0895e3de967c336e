// The font files, assembled into the program's read-only data.
#include <cstdint>
#include <string_view>

#include "design/fonts/fonts.h"

#ifndef STAVEL_FONTS_DIR
#error "STAVEL_FONTS_DIR names the folder of the font files"
#endif

// PE objects know neither .rodata nor .previous: their read-only section is
// .rdata, and the code section is named again afterwards.
#ifdef _WIN32
#define STAVEL_RODATA ".section .rdata,\"dr\"\n"
#define STAVEL_BACK ".text\n"
#else
#define STAVEL_RODATA ".section .rodata\n"
// Returns to the section that was active before, so that what the compiler emits next does not
// land in the read-only data.
#define STAVEL_BACK ".previous\n"
#endif
// Puts one label at the file's first byte and one just behind its last, so the distance between
// them is the size; no length or terminator is stored. The assembler reads the file, so a missing
// font stops the build. Each use enters and leaves the section by itself, so the order of the uses
// does not matter.
#define STAVEL_EMBED(sym, file)                                                                \
  __asm__(STAVEL_RODATA ".balign 16\n.global " #sym "\n" #sym ":\n.incbin \"" STAVEL_FONTS_DIR \
                        "/" file "\"\n.global " #sym "_end\n" #sym "_end:\n" STAVEL_BACK)

// The number in the symbol ties a font to its declarations and its table row below; a new font
// needs all three.
STAVEL_EMBED(stavel_font_0, "onest-400.ttf");
STAVEL_EMBED(stavel_font_1, "onest-500.ttf");
STAVEL_EMBED(stavel_font_2, "onest-600.ttf");
STAVEL_EMBED(stavel_font_3, "onest-700.ttf");
STAVEL_EMBED(stavel_font_4, "plex-sans-400.ttf");
STAVEL_EMBED(stavel_font_5, "plex-sans-500.ttf");
STAVEL_EMBED(stavel_font_6, "plex-sans-600.ttf");
STAVEL_EMBED(stavel_font_7, "plex-sans-700.ttf");
STAVEL_EMBED(stavel_font_8, "plex-mono-regular.ttf");
STAVEL_EMBED(stavel_font_9, "plex-mono-medium.ttf");
STAVEL_EMBED(stavel_font_10, "plex-mono-semibold.ttf");
STAVEL_EMBED(stavel_font_11, "symbols-outlined.ttf");
STAVEL_EMBED(stavel_font_12, "symbols-filled.ttf");

extern "C" {
// C linkage keeps the names unmangled, so that they match the assembler's labels. They must be
// arrays, not pointers: an array's name is the label's address, while a pointer would take the
// font's first bytes for an address.
extern const uint8_t stavel_font_0[], stavel_font_0_end[];
extern const uint8_t stavel_font_1[], stavel_font_1_end[];
extern const uint8_t stavel_font_2[], stavel_font_2_end[];
extern const uint8_t stavel_font_3[], stavel_font_3_end[];
extern const uint8_t stavel_font_4[], stavel_font_4_end[];
extern const uint8_t stavel_font_5[], stavel_font_5_end[];
extern const uint8_t stavel_font_6[], stavel_font_6_end[];
extern const uint8_t stavel_font_7[], stavel_font_7_end[];
extern const uint8_t stavel_font_8[], stavel_font_8_end[];
extern const uint8_t stavel_font_9[], stavel_font_9_end[];
extern const uint8_t stavel_font_10[], stavel_font_10_end[];
extern const uint8_t stavel_font_11[], stavel_font_11_end[];
extern const uint8_t stavel_font_12[], stavel_font_12_end[];
}

namespace stavel::fonts::detail {

namespace {

// A half-open range, with end one past the last byte; it owns nothing.
struct embedded {
  std::string_view path;
  const uint8_t* begin;
  const uint8_t* end;
};

// The files/ prefix is part of the lookup name only; the macro's file names above go without it.
const embedded files[] = {
    {"files/onest-400.ttf", stavel_font_0, stavel_font_0_end},
    {"files/onest-500.ttf", stavel_font_1, stavel_font_1_end},
    {"files/onest-600.ttf", stavel_font_2, stavel_font_2_end},
    {"files/onest-700.ttf", stavel_font_3, stavel_font_3_end},
    {"files/plex-sans-400.ttf", stavel_font_4, stavel_font_4_end},
    {"files/plex-sans-500.ttf", stavel_font_5, stavel_font_5_end},
    {"files/plex-sans-600.ttf", stavel_font_6, stavel_font_6_end},
    {"files/plex-sans-700.ttf", stavel_font_7, stavel_font_7_end},
    {"files/plex-mono-regular.ttf", stavel_font_8, stavel_font_8_end},
    {"files/plex-mono-medium.ttf", stavel_font_9, stavel_font_9_end},
    {"files/plex-mono-semibold.ttf", stavel_font_10, stavel_font_10_end},
    {"files/symbols-outlined.ttf", stavel_font_11, stavel_font_11_end},
    {"files/symbols-filled.ttf", stavel_font_12, stavel_font_12_end},
};

}  // namespace

// Compares the whole path exactly, so "onest-400.ttf" without its prefix is not found. The span
// points into the program's own data: it stays valid for the whole run and must not be freed. An
// unknown path gives an error, not an empty span.
base::Result<std::span<const uint8_t>> readEmbedded(std::string_view path) {
  for (const embedded& e : files) {
    if (e.path == path) return std::span<const uint8_t>(e.begin, e.end);
  }
  return base::Unexpected(base::Errorf("open %s: file does not exist", path));
}

}  // namespace stavel::fonts::detail
