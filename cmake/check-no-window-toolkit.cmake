# cmake -DPROGRAM=<file> -P check-no-window-toolkit.cmake
# Fails when the program needs a library of a window toolkit or a display
# (Qt, GTK, X11, xcb, Wayland): a program that must hold none, such as the
# filtering service, keeps them out of its process.
if(NOT PROGRAM OR NOT EXISTS "${PROGRAM}")
  message(FATAL_ERROR "check-no-window-toolkit: no program to check: ${PROGRAM}")
endif()
find_program(READELF NAMES readelf REQUIRED)
execute_process(COMMAND ${READELF} --dynamic --wide "${PROGRAM}"
                OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "check-no-window-toolkit: readelf cannot read ${PROGRAM}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" needed "${dynamic}")
foreach(entry ${needed})
  string(REGEX REPLACE ".*\\[([^]]*)\\].*" "\\1" library "${entry}")
  if(library MATCHES "^lib(Qt[0-9]|gtk|gdk|X11|xcb|wayland-|EGL|GL)")
    message(FATAL_ERROR "${PROGRAM} links the window toolkit library ${library}")
  endif()
endforeach()
