// Small text helpers the standard library lacks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace stavel::base {

bool EqualFold(std::string_view a, std::string_view b);  // ASCII case
std::string ToLower(std::string_view s);                  // ASCII
std::string ToUpper(std::string_view s);                  // ASCII
std::string_view TrimSpace(std::string_view s);           // ASCII blanks
// Whether cp is Unicode white space: the ASCII blanks, U+0085, and the
// space, line and paragraph separators (U+00A0, U+2000–U+200A, U+3000, …).
bool IsUnicodeSpace(char32_t cp);
// s without Unicode white space at either end. Text that people paste or
// type (addresses, rule values, changelogs) is trimmed with this, because
// what a browser or an editor copies may carry a no-break space.
std::string_view TrimUnicodeSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool ValidUTF8(std::string_view s);
// Number of Unicode code points (invalid bytes count one each).
size_t RuneCount(std::string_view s);
// s cut to its first n code points (invalid bytes count one each).
std::string_view CutRunes(std::string_view s, size_t n);
// s as it may be shown to a person: every C0 control (but the line feed when
// lines is set), DEL, every C1 control (U+0080 to U+009F) and every byte that
// is not part of valid UTF-8 becomes U+FFFD. Text from outside the program
// (the backend, the service, the catalog) goes through this before it reaches
// a terminal or a label, so it can neither send a terminal escape sequences
// nor move a layout's lines.
std::string Printable(std::string_view s, bool lines = false);

}  // namespace stavel::base
