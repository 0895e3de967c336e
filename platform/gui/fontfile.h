// A path under which fontconfig, FreeType and HarfBuzz can open a font that
// the program holds in memory.
#pragma once

#include <string>
#include <utility>

#include "internal/base/error.h"
#include "platform/gui/text.h"

namespace stavel::gui {

// The handle to keep open while the font is in use, and the path.
base::Result<std::pair<int, std::string>> fontFile(const FontFace& f);
void closeFontFile(int handle);

#ifdef _WIN32
// dir, or its short form, as a name the font libraries open the same in any
// code page; an error when it has neither.
base::Result<std::wstring> fontFolder(std::wstring dir);
#endif

}  // namespace stavel::gui
