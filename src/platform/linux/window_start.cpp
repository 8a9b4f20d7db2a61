#include "platform/linux/window_start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/linux/display_access.h"
#include "platform/linux/process_privileges.h"

extern char** environ;

namespace tarnwick {

bool prepareWindowStart(StartEnvironment& start) {
    // pkexec hands the caller's umask on: nothing this program, the window
    // toolkit or a started tool creates may be writable by others because
    // of it. A stricter umask stays.
    ::umask(::umask(0) | 022);
    // Before anything reads the environment or the arguments: a process that
    // holds privileges its user does not have (a file capability, a
    // set-user-ID bit) would load the plugins they name with them.
    if (const std::string refusal = privilegeRefusal(currentProcessPrivileges()); !refusal.empty()) {
        std::fprintf(stderr, "%s\n", refusal.c_str());
        return false;
    }
    start.entries.clear();
    for (char** entry = environ; *entry; ++entry) start.entries.emplace_back(*entry);
    start.block.clear();
    for (const std::string& entry : start.entries) start.block.push_back(entry.c_str());
    start.block.push_back(nullptr);
    // Before the window toolkit reads the display and its authority file:
    // as root for another user, only a local display and that user's own
    // file; otherwise the program runs without a window.
    const DisplayAccess display = checkDisplayAccess(environ, ::geteuid());
    if (!display.refusal.empty()) std::fprintf(stderr, "Tarnwick starts without a window: %s.\n", display.refusal.c_str());
    applyDisplayAccess(display);
    return true;
}

}  // namespace tarnwick
