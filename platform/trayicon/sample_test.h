// A two-image ICO with fake PNG bodies, for the icon's tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace stavel::trayicon {

inline std::string sampleIco() {
  std::string a = "PNG-sixteen", b = "PNG-thirty-two!!";
  auto le16 = [](std::string& s, int v) { s += char(v & 255), s += char(v >> 8 & 255); };
  auto le32 = [&](std::string& s, uint32_t v) { le16(s, v & 0xffff), le16(s, v >> 16); };
  std::string s;
  le16(s, 0), le16(s, 1), le16(s, 2);
  // Bodies start after the 6-byte header and two 16-byte directory entries: the first at 38, the
  // second at 38 + 11 = 49. With its 16 bytes the whole file is 65 bytes long.
  uint32_t off = 6 + 32;
  for (auto [w, png] : {std::pair{16, &a}, std::pair{32, &b}}) {
    s += char(w), s += char(w), s += char(0), s += char(0);
    le16(s, 1), le16(s, 32), le32(s, png->size()), le32(s, off);
    off += png->size();
  }
  return s + a + b;
}

}  // namespace stavel::trayicon
