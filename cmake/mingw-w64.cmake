# Cross-builds the programs for 64-bit Windows with mingw-w64 (posix threads,
# so std::thread and std::jthread work) and runs what it builds under Wine.
#
# Third-party libraries come only from our own prefix, which
# scripts/windows-deps builds; the cross compiler never sees /usr/include.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT STAVEL_MINGW_PREFIX)
  if(DEFINED ENV{STAVEL_MINGW_PREFIX})
    set(STAVEL_MINGW_PREFIX "$ENV{STAVEL_MINGW_PREFIX}")
  else()
    execute_process(
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-deps --print-prefix
      OUTPUT_VARIABLE STAVEL_MINGW_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE stavel_prefix_rc)
    if(NOT stavel_prefix_rc EQUAL 0)
      message(FATAL_ERROR "scripts/windows-deps --print-prefix failed")
    endif()
  endif()
endif()
set(STAVEL_MINGW_PREFIX "${STAVEL_MINGW_PREFIX}" CACHE PATH
  "Third-party libraries built for mingw by scripts/windows-deps")
# Try-compile projects read the toolchain file again; hand them the prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES STAVEL_MINGW_PREFIX STAVEL_MINGW_BOOTSTRAP)
# scripts/windows-deps builds the prefix's own libraries with this file too.
if(NOT STAVEL_MINGW_BOOTSTRAP AND NOT EXISTS "${STAVEL_MINGW_PREFIX}/.complete")
  message(FATAL_ERROR "${STAVEL_MINGW_PREFIX} is not built: run scripts/windows-deps")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${STAVEL_MINGW_PREFIX}")
set(CMAKE_PREFIX_PATH "${STAVEL_MINGW_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config must read our prefix's .pc files and never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${STAVEL_MINGW_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DNOMINMAX -DUNICODE -D_UNICODE")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
# One self-contained exe each: no mingw runtime DLLs to ship beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Every run gets a Wine prefix of its own beside the build, and Wine's own
# debug channels stay quiet so test output is ours alone.
set(CMAKE_CROSSCOMPILING_EMULATOR
  /usr/bin/env "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= wine)
