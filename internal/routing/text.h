// Unicode-aware text helpers the normalisers need: user input may carry
// Cyrillic capitals and the like (blanks are trimmed by base::TrimUnicodeSpace).
#pragma once

#include <string>
#include <string_view>

namespace stavel::routing {

// Lower-cases every code point; invalid UTF-8 bytes become U+FFFD.
std::string lower(std::string_view s);

}  // namespace stavel::routing
