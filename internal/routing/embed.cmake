# Turns a text file into a C++ source with its bytes as a char array, so the
# program carries the file without reading it at run time.
#   cmake -DIN=file.txt -DOUT=file.cpp -DNAME=kSymbol -DNS=stavel::routing -P embed.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "(..)" "'\\\\x\\1'," body "${hex}")
string(REPLACE "'\\x0a'," "'\\x0a',\n" body "${body}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN}; do not edit.\n"
  "#include <cstddef>\n"
  "namespace ${NS} {\n"
  "extern const char ${NAME}[];\n"
  "extern const size_t ${NAME}Size;\n"
  "const char ${NAME}[] = {\n${body}'\\0'};\n"
  "const size_t ${NAME}Size = ${size};\n"
  "}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
