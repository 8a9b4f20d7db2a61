#pragma once

// The packet driver's library header (from the npm package the build
// unpacks), included after the standard headers: for mingw it defines the
// annotation words __in, __out and their kind as empty macros, which are
// taken back here so that no later header sees them.
//
// The component reaches the library through DriverLibrary, loaded at run
// time from the program's own folder: a program whose WinDivert.dll is
// missing or damaged still starts, and says that its network service
// cannot be installed.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "windivert.h"

#undef __in
#undef __in_opt
#undef __out
#undef __out_opt
#undef __inout
#undef __inout_opt

namespace tarnwick {

// The library's functions the component calls.
struct DriverLibrary {
    decltype(&::WinDivertOpen) open = nullptr;
    decltype(&::WinDivertRecvEx) recvEx = nullptr;
    decltype(&::WinDivertSendEx) sendEx = nullptr;
    decltype(&::WinDivertShutdown) shutdown = nullptr;
    decltype(&::WinDivertClose) close = nullptr;
    decltype(&::WinDivertHelperCompileFilter) compileFilter = nullptr;
    decltype(&::WinDivertHelperParsePacket) parsePacket = nullptr;
};

// The WinDivert.dll of the folder, loaded by its full path (never found by
// the system's search), once per process and kept; null when it is missing
// or lacks one of the functions.
const DriverLibrary* loadDriverLibrary(const std::string& directory);

}  // namespace tarnwick
