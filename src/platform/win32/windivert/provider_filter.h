#pragma once

// The provider file ESPI11.dll on Windows: the diversion filter, a text in
// the packet driver's filter language. Lines whose first non-blank
// character is "#" are notes, left out before the text is compiled.

#include <string>

#include "platform/win32/windivert/windivert_api.h"

namespace tarnwick {

// The filter text of a provider file's content: the lines that are no
// notes, without their indentation, joined into one line with single
// blanks (the form the driver is opened with and its record shows). Empty
// when nothing else is there.
std::string filterFromProviderText(const std::string& providerText);

struct FilterCheck {
    bool compiles = false;
    std::string error;       // the driver library's description, when it does not
    unsigned position = 0;   // where in the filter text the error lies
};

// Compiles the filter as the driver would (the driver library's own
// compiler; needs no driver). An empty filter does not compile.
FilterCheck checkFilter(const DriverLibrary& library, const std::string& filter);

}  // namespace tarnwick
