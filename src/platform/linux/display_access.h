#pragma once

// Which display the window toolkit may use when the program runs as root for
// another user (pkexec, sudo). That user names the display and its
// authority file; the toolkit, running as root, would read any file they
// name and send its cookie to any display they name. So the display must be
// one of this machine's (a local socket, ":N") and the authority file one of
// that user's own, opened without following links.

#include <sys/types.h>

#include <string>

namespace tarnwick {

struct DisplayAccess {
    // Empty when the window may show; otherwise why it may not.
    std::string refusal;
    // The checked authority file, open (close-on-exec) for the toolkit to
    // read through /proc/self/fd, so that the file read is the file checked;
    // -1 when nothing was checked (or the check refused).
    int authorityFd = -1;
};

// Nothing is checked unless the effective user is root and the program was
// started for another user: PKEXEC_UID, else SUDO_UID, names a user other
// than root. Then DISPLAY must be ":N" or "unix:N" (a screen number may
// follow), and the authority file (XAUTHORITY, else .Xauthority in that
// user's home) an absolute path to a plain file of that user's.
DisplayAccess checkDisplayAccess(const char* const* environment, uid_t effectiveUid);

// Applies the outcome to this process's environment before the toolkit
// starts. A refusal: the offscreen platform (no window, no display), with
// DISPLAY, XAUTHORITY and WAYLAND_DISPLAY removed. A checked file: the X
// platform, with XAUTHORITY naming the open file. Otherwise nothing changes.
void applyDisplayAccess(const DisplayAccess& access);

}  // namespace tarnwick
