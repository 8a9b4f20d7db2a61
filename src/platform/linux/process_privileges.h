#pragma once

// Whether the program may start with the privileges it was given. It runs
// as root (started through pkexec) or as an ordinary user who then cannot
// intercept anything; never with privileges its user does not have, such as
// a file capability or a set-user-ID bit: everything that reads the
// environment, the arguments and the user's files (the window toolkit loads
// plugins named there) would run with them.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tarnwick {

struct ProcessPrivileges {
    uid_t realUser = 0;
    uid_t effectiveUser = 0;
    uid_t savedUser = 0;
    gid_t realGroup = 0;
    gid_t effectiveGroup = 0;
    gid_t savedGroup = 0;
    // Capability sets, one bit per capability (bit 12 is CAP_NET_ADMIN).
    std::uint64_t permittedCapabilities = 0;
    std::uint64_t effectiveCapabilities = 0;
    std::uint64_t ambientCapabilities = 0;
    // The kernel raised privileges when it started the program (set-user-ID,
    // set-group-ID or file capabilities).
    bool secureExecution = false;
};

ProcessPrivileges currentProcessPrivileges();

// Empty when the program may go on: every user ID is 0 (root), or it holds
// nothing beyond its user's rights. Otherwise the text that says why not.
std::string privilegeRefusal(const ProcessPrivileges& privileges);

}  // namespace tarnwick
