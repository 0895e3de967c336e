# Writes OUT, a C++ source that holds the files in FILES (a list) as byte
# arrays, found by their file names through stavel::tray::picture.
#   cmake -DOUT=pictures.cpp "-DFILES=a.png;b.png" -P embed.cmake
set(body "")
set(table "")
set(i 0)
foreach(f IN LISTS FILES)
  get_filename_component(name ${f} NAME)
  file(READ ${f} hex HEX)
  file(SIZE ${f} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND body "const unsigned char f${i}[] = {\n    ${bytes}};\n")
  string(APPEND table "    {\"${name}\", f${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp
"// Made by embed.cmake from the pictures; do not edit.
#include <cstddef>
#include <optional>
#include <string_view>

#include \"internal/tray/tray.h\"

namespace stavel::tray {
namespace {
${body}
struct File {
  std::string_view name;
  const unsigned char* data;
  size_t size;
};
const File files[] = {
${table}};
}  // namespace

std::optional<std::string_view> picture(std::string_view name) {
  for (const File& f : files) {
    if (f.name == name) return std::string_view(reinterpret_cast<const char*>(f.data), f.size);
  }
  return std::nullopt;
}

}  // namespace stavel::tray
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
