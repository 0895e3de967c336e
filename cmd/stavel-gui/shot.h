// The window program's screenshot mode: demo statuses and the off-screen
// rendering of a few frames to a PNG file.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/ui/state.h"

namespace stavel::gui_main {

// The program's version text, from the build as the other two programs' are.
inline constexpr const char* kVersion = STAVEL_VERSION;

struct Demo {
  ui::StatusPtr status;
  base::Error err;
};

// The status (or error) the screenshot of a demo mode shows.
Demo demoStatus(const std::string& mode);

// Renders three frames of the window state for mode at width × height pixels
// and scale pixels per dp and writes the last one to path.
base::Error screenshot(ui::UI& ui, const std::string& mode, const std::string& path, int width,
                       int height, float scale);

}  // namespace stavel::gui_main
