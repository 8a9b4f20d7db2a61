#pragma once

// The lock that marks a program file as running on this machine. Only root
// can take it: it is the file <folder>/<program file name>.lock, and the
// folder and the file are root's and closed to others (0755 and 0600), so no
// other user can hold it, make it or put anything in its place, whatever
// processes they run. Whether it is held, anybody can see (/proc/locks).

#include <string>

#include "platform/os_services.h"

namespace tarnwick {

inline constexpr const char* InstanceLockFolder = "/run/tarnwick";

struct InstanceLock {
    InstanceClaim claim = InstanceClaim::Unavailable;
    // Held: the locked descriptor (close-on-exec), to keep open while the
    // program runs; the lock goes with it.
    int fd = -1;
};

// As root: takes the lock, or finds it held by another process. As any
// other user: finds whether it is held (by root, then), else Unavailable.
// Unavailable too where the folder or the file is not root's alone.
InstanceLock takeInstanceLock(const std::string& folder, const std::string& programFileName,
                              const std::string& locksTable = "/proc/locks");

}  // namespace tarnwick
