# The hardening a Debian package of a root network service is built with: the
# flags dpkg-buildflags gives with DEB_BUILD_MAINT_OPTIONS=hardening=+all
# (-fstack-protector-strong, -D_FORTIFY_SOURCE=2, -Wformat
# -Werror=format-security, PIE, -z relro -z now), with -fstack-clash-protection
# and -fcf-protection, which later dpkg releases add to +all on x86-64 and
# bookworm's leaves out. packaging/hardening_test.py checks the programs for
# each of them.
#
# Fortified calls need the optimiser, and the sanitizers replace the very
# functions they would check, so _FORTIFY_SOURCE is left to optimised builds
# without a sanitizer; everything else is in every Linux build, the tests'
# included, so that they run what ships.
include(CheckCCompilerFlag)
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

# Each entry is checked whole: -Werror=format-security alone is refused
# without -Wformat.
set(stavel_hardening_flags
    "-fstack-protector-strong" "-fstack-clash-protection" "-fcf-protection"
    "-Wformat -Werror=format-security")
foreach(entry IN LISTS stavel_hardening_flags)
  string(MAKE_C_IDENTIFIER "stavel_has ${entry}" var)
  check_cxx_compiler_flag("${entry}" ${var})
  if(${var})
    separate_arguments(flags UNIX_COMMAND "${entry}")
    add_compile_options(${flags})
  endif()
endforeach()

if(NOT STAVEL_SANITIZE AND NOT STAVEL_TSAN AND NOT STAVEL_FUZZ)
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
check_pie_supported(LANGUAGES C CXX)
add_link_options(LINKER:-z,relro LINKER:-z,now)
