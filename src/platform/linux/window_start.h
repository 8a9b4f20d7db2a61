// What both Linux programs with a window do before the window toolkit
// starts: the umask, the refusal of privileges the user lacks, the
// environment as started, and the display check.
#pragma once

#include <string>
#include <vector>

namespace tarnwick {

// The environment as the program was started, for the browser it opens as
// the desktop user: the display check changes this process's own.
struct StartEnvironment {
    std::vector<std::string> entries;
    std::vector<const char*> block;  // the entries' texts and a null, as environ
};

// Returns false, having said why on standard error, when the program must
// not go on; otherwise fills `start` and leaves the display as the checks
// allow it (none, when they refuse it).
bool prepareWindowStart(StartEnvironment& start);

}  // namespace tarnwick
