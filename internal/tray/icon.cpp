// The two icon files: the embedded pictures as drawn and greyed, packed as ICO.
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "internal/tray/tray.h"

namespace stavel::tray {
namespace {

// build looks up one picture for each entry, and the order here becomes the order inside the ICO.
constexpr int kSizes[] = {16, 24, 32, 48, 64};

[[noreturn]] void fatal(const std::string& what) {
  std::fprintf(stderr, "tray: %s\n", what.c_str());
  std::abort();
}

// ICO numbers are little-endian whatever the host: 0x0120 goes out as 20 01.
void le16(std::string& out, uint16_t v) {
  out += char(v & 0xff);
  out += char(v >> 8);
}
void le32(std::string& out, uint32_t v) {
  le16(out, uint16_t(v & 0xffff));
  le16(out, uint16_t(v >> 16));
}
uint32_t be32(std::string_view b, size_t at) {
  if (b.size() < at + 4) return 0;
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
         uint32_t(uint8_t(b[at + 2])) << 8 | uint32_t(uint8_t(b[at + 3]));
}
// A directory entry holds one byte per side; 0 stands for 256 and more.
char side(uint32_t v) { return v >= 256 ? 0 : char(v); }

}  // namespace

base::Result<std::string> greyed(std::string_view png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) {
    return base::Unexpected(base::Errorf("png: %s", img.message));
  }
  // The first read call has filled in the file's own format. Asking for RGBA before PNG_IMAGE_SIZE
  // makes the buffer four bytes a pixel, as the loop below expects.
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) {
    png_image_free(&img);
    return base::Unexpected(base::Errorf("png: %s", img.message));
  }
  for (size_t i = 0; i + 3 < px.size(); i += 4) {
    uint32_t r = px[i], g = px[i + 1], b = px[i + 2], a = px[i + 3];
    uint32_t y = (299 * r + 587 * g + 114 * b) / 1000;
    // Brightness 0 to 255 is squeezed into 96 to 255, so black turns mid-grey and white stays: 96
    // + 5 * 255 / 8 = 255, which still fits a byte.
    uint8_t grey = uint8_t(96 + (5 * y) / 8);
    px[i] = px[i + 1] = px[i + 2] = grey;
    px[i + 3] = uint8_t((7 * a) / 8);
  }
  png_alloc_size_t size = 0;
  // This is a macro that takes img itself, not its address. It runs the writer without a buffer,
  // only to learn the size.
  if (!png_image_write_get_memory_size(img, size, 0, px.data(), 0, nullptr)) {
    png_image_free(&img);
    return base::Unexpected(base::Errorf("png: %s", img.message));
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr)) {
    png_image_free(&img);
    return base::Unexpected(base::Errorf("png: %s", img.message));
  }
  out.resize(size);
  png_image_free(&img);
  return out;
}

std::string ico(const std::vector<std::string>& pngs) {
  std::string out;
  le16(out, 0);
  le16(out, 1);
  le16(out, uint16_t(pngs.size()));
  // Picture data starts after the 6-byte header and one 16-byte entry each: 86 for five pictures.
  uint32_t offset = uint32_t(6 + 16 * pngs.size());
  for (const std::string& p : pngs) {
    // The PNG's own header gives its size: IHDR's width and height.
    out += side(be32(p, 16));
    // The signature, the chunk length and the chunk type take 16 bytes, so the width is at 16 and
    // the height at 20.
    out += side(be32(p, 20));
    out += char(0);  // colours
    out += char(0);  // reserved
    le16(out, 1);    // planes
    le16(out, 32);   // bits per pixel
    le32(out, uint32_t(p.size()));
    le32(out, offset);
    offset += uint32_t(p.size());
  }
  // The order must match the entries above, whose offsets were summed in it.
  for (const std::string& p : pngs) out += p;
  return out;
}

std::string build(bool grey) {
  std::vector<std::string> pngs;
  for (int size : kSizes) {
    std::string name = "icon-" + std::to_string(size) + ".png";
    auto p = picture(name);
    if (!p) fatal(name + ": not embedded");
    if (!grey) {
      pngs.emplace_back(*p);
      continue;
    }
    auto g = greyed(*p);
    if (!g) fatal(name + ": " + g.error().Text());
    pngs.push_back(std::move(*g));
  }
  return ico(pngs);
}

}  // namespace stavel::tray
