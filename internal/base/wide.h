// UTF-8, the text of our code, and UTF-16, the text of Windows calls.
#pragma once

#ifdef _WIN32
#include <cstdio>
#include <string>
#include <string_view>

namespace stavel::base {

// Ill-formed input becomes U+FFFD rather than an error: these carry paths
// and messages, never secrets or keys whose bytes must round-trip.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// One argument of a command line, quoted so that CommandLineToArgvW (and the
// C runtime of the program started) reads it back unchanged.
std::wstring QuoteArgument(std::wstring_view arg);
// The system's text for a GetLastError code, without the trailing newline.
std::string SystemMessage(unsigned long code);
// Writes UTF-8 text to f when f is a console, through the console's wide
// output (bytes written to a console are read in its code page, which
// garbles Cyrillic); false, with nothing written, when f is not a console.
bool WriteConsoleText(std::FILE* f, std::string_view utf8);
// The account this process runs as, as a SID's text ("S-1-5-18" for the
// system); empty when its token cannot be read.
std::wstring ProcessAccount();

}  // namespace stavel::base
#endif
