/*
 * Measures, cuts and colours text for the terminal, counting cells instead of bytes. Width and
 * Clip step over escape sequences and decode UTF-8 as they go. Render lays lines out with Width
 * and wraps them in the sequence from Open, which gets its colour parameters through Color,
 * ParseHex and To256. DetectProfile is not consulted by Style: a style stays at TrueColor until
 * Profile is called. The last two functions judge whether a background is dark and give nullopt
 * for text they cannot read.
 */
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "platform/term/term.h"

namespace stavel::term {

ColorProfile DetectProfile() {
  // The order matters: NO_COLOR and a dumb terminal win over COLORTERM, so TERM=dumb with
  // COLORTERM=truecolor still gives None. An empty NO_COLOR does not count.
  if (!base::Getenv("NO_COLOR").empty()) return ColorProfile::None;
  std::string term = base::Getenv("TERM");
  if (term == "dumb") return ColorProfile::None;
  std::string ct = base::ToLower(base::Getenv("COLORTERM"));
  if (ct == "truecolor" || ct == "24bit") return ColorProfile::TrueColor;
  if (term.find("direct") != std::string::npos) return ColorProfile::TrueColor;
  return ColorProfile::ANSI256;
}

int Width(std::string_view s) {
  int w = 0;
  bool pending_ri = false;  // first half of a flag seen
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b') {  // skip SGR sequences
      size_t j = i + 1;
      if (j < s.size() && s[j] == '[') {
        // The bracket lies inside the range of final bytes (0x40 to 0x7e), so it has to be passed
        // before the search for the end. An unfinished sequence swallows the rest of the text.
        ++j;
        while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
        i = j + 1;
        continue;
      }
    }
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // A byte that is not valid UTF-8 counts as one cell and is passed alone, so the loop always
    // advances.
    if (n <= 0) {
      ++w;
      ++i;
      pending_ri = false;
      continue;
    }
    i += static_cast<size_t>(n);
    if (cp >= 0x1F1E6 && cp <= 0x1F1FF) {
      if (pending_ri) {
        pending_ri = false;  // the pair is one flag, already counted
      } else {
        pending_ri = true;
        // Both cells are counted at the first half and none at the second: a flag, a space and
        // "DE" give 2 + 0 + 1 + 2 = 5.
        w += 2;
      }
      continue;
    }
    pending_ri = false;
    int cw = utf8proc_charwidth(cp);
    // Combining marks have width 0 and add nothing.
    if (cw > 0) w += cw;
  }
  return w;
}

std::string Clip(std::string_view s, int width) {
  std::string out;
  int w = 0;
  bool styled = false, cut = false, pending_ri = false;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
      // For an unfinished sequence j is already the size; the limit keeps i from passing the end.
      j = std::min(j + 1, s.size());
      // Styles after the cut still apply to nothing; keep them out.
      if (!cut) out.append(s.substr(i, j - i));
      styled = true;
      i = j;
      continue;
    }
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    size_t len = n <= 0 ? 1 : static_cast<size_t>(n);
    int cw = 1;
    if (n > 0) {
      if (cp >= 0x1F1E6 && cp <= 0x1F1FF) {
        // The second half is free, so a flag that fits is never split; if the first half does not
        // fit, the cut keeps the second out too.
        cw = pending_ri ? 0 : 2;
        pending_ri = !pending_ri;
      } else {
        pending_ri = false;
        cw = std::max(0, utf8proc_charwidth(cp));
      }
    }
    // The cut is final: with "a日b" at width 2, 日 would reach 3 and is dropped, and b stays out
    // although one cell is left.
    if (!cut && w + cw > width) cut = true;
    if (!cut) {
      out.append(s.substr(i, len));
      w += cw;
    }
    i += len;
  }
  // The text's own reset may lie behind the cut, so one is added; uncut text is returned as it
  // came.
  if (cut && styled) out += "\x1b[0m";
  return out;
}

std::string StripANSI(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
      // j is at the final byte, and the loop's own increment moves past it.
      i = j;
      continue;
    }
    out += s[i];
  }
  return out;
}

namespace {

// The outputs are written only once all six digits have been read, so on failure they are
// untouched. "#102030" gives 16, 32 and 48.
bool ParseHex(const std::string& hex, int* r, int* g, int* b) {
  if (hex.size() != 7 || hex[0] != '#') return false;
  unsigned v = 0;
  for (size_t i = 1; i < 7; ++i) {
    char c = hex[i];
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    v = v << 4 | static_cast<unsigned>(d);
  }
  *r = static_cast<int>(v >> 16 & 255);
  *g = static_cast<int>(v >> 8 & 255);
  *b = static_cast<int>(v & 255);
  return true;
}

// The nearest colour of the xterm 256-colour palette (cube or grey ramp).
int To256(int r, int g, int b) {
  // Picks the nearest of the six cube steps: the limits 48 and 115 lie about midway between 0, 95
  // and 135, and from there the steps are 40 apart, so 255 gives 220 / 40 = 5.
  auto level = [](int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
  static const int steps[] = {0, 95, 135, 175, 215, 255};
  int lr = level(r), lg = level(g), lb = level(b);
  int cr = steps[lr], cg = steps[lg], cb = steps[lb];
  int cube = 16 + 36 * lr + 6 * lg + lb;
  int avg = (r + g + b) / 3;
  // The grey ramp has 24 entries from 8 to 238, ten apart; the ends are clamped to stay within it.
  int gi = avg > 238 ? 23 : avg < 8 ? 0 : (avg - 8) / 10;
  int gv = 8 + 10 * gi;
  auto dist = [&](int x, int y, int z) { return (x - r) * (x - r) + (y - g) * (y - g) + (z - b) * (z - b); };
  // For #102030 the cube offers (0, 0, 95) at squared distance 3489 and the ramp grey 28 at 560,
  // so the result is 232 + 2 = 234. A tie goes to the cube.
  return dist(gv, gv, gv) < dist(cr, cg, cb) ? 232 + gi : cube;
}

std::string Color(const std::string& hex, bool bg, ColorProfile p) {
  int r, g, b;
  // An unset colour is an empty string, which ParseHex refuses, so it simply adds no parameter.
  if (p == ColorProfile::None || !ParseHex(hex, &r, &g, &b)) return "";
  if (p == ColorProfile::TrueColor) {
    return base::Sprintf("%d;2;%d;%d;%d", bg ? 48 : 38, r, g, b);
  }
  return base::Sprintf("%d;5;%d", bg ? 48 : 38, To256(r, g, b));
}

}  // namespace

Style& Style::Foreground(std::string hex) { fg_ = std::move(hex); return *this; }
Style& Style::Background(std::string hex) { bg_ = std::move(hex); return *this; }
Style& Style::Bold(bool b) { bold_ = b; return *this; }
Style& Style::PaddingLeft(int n) { padL_ = n; return *this; }
Style& Style::PaddingRight(int n) { padR_ = n; return *this; }
Style& Style::RoundedBorder(std::string hex) {
  border_ = std::move(hex);
  // Kept apart from the colour, so a border whose hex is empty or unreadable is still drawn,
  // uncoloured.
  borderOn_ = true;
  return *this;
}
Style& Style::Profile(ColorProfile p) { profile_ = p; return *this; }

std::string Style::Open() const {
  std::vector<std::string> parts;
  if (bold_) parts.push_back("1");
  if (auto c = Color(fg_, false, profile_); !c.empty()) parts.push_back(c);
  if (auto c = Color(bg_, true, profile_); !c.empty()) parts.push_back(c);
  // With no attributes there is no sequence at all, and Render then leaves out the closing reset
  // as well.
  if (parts.empty()) return "";
  return "\x1b[" + base::Join(parts, ";") + "m";
}

std::string Style::Render(std::string_view text) const {
  std::vector<std::string> lines = base::Split(text, "\n");
  int width = 0;
  for (const auto& l : lines) width = std::max(width, Width(l));
  std::string open = Open();
  std::string close = open.empty() ? "" : "\x1b[0m";
  std::vector<std::string> body;
  for (const auto& l : lines) {
    // Each line is filled up to the widest one, in cells. "ab" beside "Москва" with padding 2 and
    // 2 becomes 2 + 2 + 4 + 2 = 10 cells.
    std::string padded = std::string(static_cast<size_t>(padL_), ' ') + l +
                         std::string(static_cast<size_t>(width - Width(l) + padR_), ' ');
    if (lines.size() == 1 && !borderOn_) {
      padded = std::string(static_cast<size_t>(padL_), ' ') + l + std::string(static_cast<size_t>(padR_), ' ');
    }
    // Styles inside the text end with a reset; open ours again after each.
    std::string inner;
    if (!open.empty()) {
      size_t pos = 0;
      for (;;) {
        size_t r = padded.find("\x1b[0m", pos);
        if (r == std::string::npos) {
          inner += padded.substr(pos);
          break;
        }
        // Without the reopening, the padding after a styled word would lose the background.
        inner += padded.substr(pos, r + 4 - pos) + open;
        pos = r + 4;
      }
    } else {
      inner = padded;
    }
    body.push_back(open + inner + close);
  }
  if (!borderOn_) return base::Join(body, "\n");
  Style edge;
  // The profile is handed on because a new Style starts at TrueColor and would colour the border
  // even under None. The edge has no border itself, so its Render does not recurse further.
  edge.Foreground(border_).Profile(profile_);
  std::string bar;
  // The bar is built by repetition because "─" is one cell but several bytes.
  for (int i = 0; i < width + padL_ + padR_; ++i) bar += "─";
  std::vector<std::string> out;
  out.push_back(edge.Render("╭" + bar + "╮"));
  std::string side = edge.Render("│");
  for (const auto& b : body) out.push_back(side + b + side);
  out.push_back(edge.Render("╰" + bar + "╯"));
  return base::Join(out, "\n");
}

std::optional<bool> DarkFromOSC11(std::string_view reply) {
  // rgb:RRRR/GGGG/BBBB with 1 to 4 hex digits per channel.
  if (reply.rfind("rgb:", 0) != 0) return std::nullopt;
  auto parts = base::Split(reply.substr(4), "/");
  if (parts.size() != 3) return std::nullopt;
  double ch[3];
  for (int k = 0; k < 3; ++k) {
    const std::string& p = parts[static_cast<size_t>(k)];
    if (p.empty() || p.size() > 4) return std::nullopt;
    char* end = nullptr;
    long v = std::strtol(p.c_str(), &end, 16);
    if (*end) return std::nullopt;
    // Dividing by the largest value of that many digits puts "ff" and "ffff" both at 1.0.
    ch[k] = static_cast<double>(v) / static_cast<double>((1L << (4 * p.size())) - 1);
  }
  // Weighted brightness, green counting most: 1e1e/1e1e/2e2e gives about 0.12, which is dark.
  double lum = 0.2126 * ch[0] + 0.7152 * ch[1] + 0.0722 * ch[2];
  return lum < 0.5;
}

std::optional<bool> DarkFromCOLORFGBG(std::string_view v) {
  if (v.empty()) return std::nullopt;
  auto parts = base::Split(v, ";");
  // The background is the last field, however many there are: "0;default;8" gives 8.
  const std::string& bg = parts.back();
  char* end = nullptr;
  long n = std::strtol(bg.c_str(), &end, 10);
  // strtol stops at the terminator of an empty string too, so emptiness needs its own test.
  if (bg.empty() || *end) return std::nullopt;
  // 0 to 6 and 8 count as dark; 7, 9 and above, and negative numbers as light.
  return (n >= 0 && n <= 6) || n == 8;
}

}  // namespace stavel::term
