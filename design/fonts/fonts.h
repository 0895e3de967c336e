// The font faces carried inside the program: three text families in four
// weights (the mono one in three) and the symbol font in its outlined and
// filled forms, each registered under our own typeface name.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "platform/gui/text.h"

namespace stavel::fonts {

inline constexpr std::string_view Display = "Orvane Display";
inline constexpr std::string_view Sans = "Orvane Sans";
inline constexpr std::string_view Mono = "Orvane Mono";
inline constexpr std::string_view Symbols = "Orvane Symbols";
inline constexpr std::string_view SymbolsFilled = "Orvane Symbols Filled";

struct Row {
  std::string_view File;
  std::string_view Typeface;
  int Weight;
};

// The 13 faces in table order.
extern const std::vector<Row> Table;

// The 13 faces, read and checked on the first call and shared afterwards. A
// font that cannot be read or parsed ends the program ("fonts: %s: %v").
const std::vector<gui::FontFace>& Collection();

namespace detail {
// A file of the embedded folder, such as "files/onest-400.ttf".
base::Result<std::span<const uint8_t>> readEmbedded(std::string_view path);
// Checks that the bytes parse as an OpenType font.
base::Error parse(std::span<const uint8_t> data);
// Builds faces from rows; a failure is handed to fatal with the message.
std::vector<gui::FontFace> build(
    const std::vector<Row>& rows,
    const std::function<base::Result<std::span<const uint8_t>>(std::string_view)>& read,
    const std::function<void(const std::string&)>& fatal);
}  // namespace detail

}  // namespace stavel::fonts
