// Unicode-aware text helpers the normalisers need: user input may carry
// non-breaking blanks, Cyrillic capitals and the like.
#pragma once

#include <string>
#include <string_view>

namespace stavel::routing {

// Drops Unicode white space at both ends.
std::string_view trimSpace(std::string_view s);
// Lower-cases every code point; invalid UTF-8 bytes become U+FFFD.
std::string lower(std::string_view s);

}  // namespace stavel::routing
