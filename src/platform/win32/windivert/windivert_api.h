#pragma once

// The packet driver's library header (from the npm package the build
// unpacks), included after the standard headers: for mingw it defines the
// annotation words __in, __out and their kind as empty macros, which are
// taken back here so that no later header sees them.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "windivert.h"

#undef __in
#undef __in_opt
#undef __out
#undef __out_opt
#undef __inout
#undef __inout_opt
