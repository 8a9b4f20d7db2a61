#pragma once

// One window per desktop session: a lock that the window holds while it
// runs, in the user's runtime folder. Other users' windows never count: each
// user's lock lies in a folder of that user's own.

#include <sys/types.h>

#include <string>

#include "platform/linux/service/service_socket.h"

namespace tarnwick {

enum class WindowClaim {
    Held,           // this window holds the lock until it ends
    HeldElsewhere,  // another window of this session (or user) runs
    Unavailable,    // no safe place for the lock: the window starts all the same
};

struct WindowLock {
    WindowClaim claim = WindowClaim::Unavailable;
    std::string path;
    OwnedFd fd;
};

// Where the lock lies:
// - in `runtimeDirectory` ($XDG_RUNTIME_DIR, per user, made by the login
//   manager), named after the session (`sessionId`, $XDG_SESSION_ID) where
//   there is one: one window per session;
// - without it, in /tmp/tarnwick-<uid> (made 0700): one window per user.
// A folder that is not the user's own, or that others can write to, or a
// link, is not used.
WindowLock claimWindowLock(const char* runtimeDirectory, const char* sessionId, uid_t uid,
                           const std::string& fallbackBase = "/tmp");

}  // namespace tarnwick
