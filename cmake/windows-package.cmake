# The Windows programs as a user gets them: each exe with its icon, its
# manifest and its version information, and the installer that puts the
# stripped programs in place (cmake --build --preset windows --target installer).
set(stavel_win_src ${PROJECT_SOURCE_DIR}/packaging/windows)
set(stavel_win_out ${CMAKE_BINARY_DIR}/packaging/windows)
file(MAKE_DIRECTORY ${stavel_win_out})

set(stavel_ico ${stavel_win_out}/orvane-stavel.ico)
add_custom_command(
  OUTPUT ${stavel_ico}
  COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/trayicons/ico.py ${stavel_ico}
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/trayicons/ico.py
          ${PROJECT_SOURCE_DIR}/tools/trayicons/draw.py
  COMMENT "Drawing the Windows icon")

# The resources are compiled by windres into an object of their own, outside
# CMake's RC language: the project's compile options are the C++ compiler's.
# GUI adds per-monitor DPI awareness, which the window program tells SDL too.
function(stavel_windows_resources target description)
  cmake_parse_arguments(ARG "GUI" "" "" ${ARGN})
  set(STAVEL_NAME ${target})
  set(STAVEL_DESCRIPTION "${description}")
  set(STAVEL_VERSION_COMMAS
    "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(STAVEL_VERSION_DOTS
    "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(STAVEL_DPI "")
  if(ARG_GUI)
    string(CONCAT STAVEL_DPI
      "\n      <dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">"
      "true/pm</dpiAware>"
      "\n      <dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">"
      "PerMonitorV2</dpiAwareness>")
  endif()
  set(STAVEL_ICO ${stavel_ico})
  set(STAVEL_MANIFEST ${stavel_win_out}/${target}.manifest)
  configure_file(${stavel_win_src}/program.manifest.in ${STAVEL_MANIFEST} @ONLY)
  configure_file(${stavel_win_src}/program.rc.in ${stavel_win_out}/${target}.rc @ONLY)
  set(obj ${stavel_win_out}/${target}.res.obj)
  add_custom_command(
    OUTPUT ${obj}
    COMMAND ${CMAKE_RC_COMPILER} -I/usr/share/mingw-w64/include -O coff
            -i ${stavel_win_out}/${target}.rc -o ${obj}
    DEPENDS ${stavel_win_out}/${target}.rc ${STAVEL_MANIFEST} ${stavel_ico}
    COMMENT "Windows resources of ${target}")
  add_custom_target(${target}_resources DEPENDS ${obj})
  add_dependencies(${target} ${target}_resources)
  target_link_libraries(${target} PRIVATE ${obj})
endfunction()

stavel_windows_resources(staveld "Orvane Stavel — служба подключения")
stavel_windows_resources(stavel "Orvane Stavel — терминал")
stavel_windows_resources(stavel-gui "Orvane Stavel" GUI)

# ---- the installer -----------------------------------------------------------

set(STAVEL_WINTUN_DLL "" CACHE FILEPATH
  "wintun.dll to ship beside staveld.exe in the installer (none when empty)")
find_program(STAVEL_MAKENSIS makensis)
if(NOT STAVEL_MAKENSIS)
  set(STAVEL_MAKENSIS ${CMAKE_COMMAND} -E false "makensis not found: scripts/install-deps installs nsis")
endif()
find_program(STAVEL_STRIP x86_64-w64-mingw32-strip)
set(stavel_setup ${CMAKE_BINARY_DIR}/orvane-stavel-${PROJECT_VERSION}-setup.exe)
set(stavel_stage ${stavel_win_out}/stage)
set(STAVEL_WINTUN_LINE "")
if(STAVEL_WINTUN_DLL)
  set(STAVEL_WINTUN_LINE "File \"${STAVEL_WINTUN_DLL}\"")
endif()
configure_file(${stavel_win_src}/installer.nsi.in ${stavel_win_out}/installer.nsi @ONLY)
add_custom_command(
  OUTPUT ${stavel_setup}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${stavel_stage}
  COMMAND ${STAVEL_STRIP} -o ${stavel_stage}/staveld.exe $<TARGET_FILE:staveld>
  COMMAND ${STAVEL_STRIP} -o ${stavel_stage}/stavel.exe $<TARGET_FILE:stavel>
  COMMAND ${STAVEL_STRIP} -o ${stavel_stage}/stavel-gui.exe $<TARGET_FILE:stavel-gui>
  COMMAND ${STAVEL_MAKENSIS} -V2 ${stavel_win_out}/installer.nsi
  DEPENDS staveld stavel stavel-gui ${stavel_win_out}/installer.nsi ${stavel_ico}
  WORKING_DIRECTORY ${stavel_win_out}
  COMMENT "Building the installer ${stavel_setup}")
add_custom_target(installer DEPENDS ${stavel_setup})
