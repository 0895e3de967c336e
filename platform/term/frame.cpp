#include <algorithm>

#include "platform/term/term.h"

namespace stavel::term {

std::string Frame(std::string_view view, int width, int height, bool whole) {
  // A terminal that changed size may have wrapped or scrolled what was on
  // it: clear it all rather than trust the old frame.
  std::string out = whole ? "\x1b[2J\x1b[H" : "\x1b[H";
  size_t start = 0;
  bool filled = false;  // every row of the screen holds a line
  for (int row = 0;; ++row) {
    size_t nl = view.find('\n', start);
    std::string_view line = view.substr(
        start, nl == std::string::npos ? std::string::npos : nl - start);
    const bool wraps = line.starts_with(kWrap);
    if (wraps) line.remove_prefix(kWrap.size());
    if (width > 0 && wraps) {
      // The terminal wraps it; it may take the rows left, not more, or the
      // screen would scroll.
      const int left = height > 0 ? height - row : 1 << 20;
      std::string text(line);
      int rows = std::max(1, (Width(text) + width - 1) / width);
      if (rows > left) {
        text = Clip(text, left * width);
        rows = left;
      }
      const int w = Width(text);
      out += text;
      if (w == 0 || w % width != 0) out += "\x1b[K";
      row += rows - 1;
    } else if (width > 0) {
      std::string cut = Clip(line, width);
      // A line that fills the last column leaves the cursor there; erasing
      // from it would take the line's last cell.
      const bool full = Width(cut) >= width;
      out += cut;
      if (!full) out += "\x1b[K";
    } else {
      out.append(line);
      out += "\x1b[K";
    }
    filled = height > 0 && row + 1 >= height;
    if (nl == std::string::npos || filled) break;
    out += "\r\n";
    start = nl + 1;
  }
  if (!filled) out += "\x1b[J";
  return out;
}

}  // namespace stavel::term
