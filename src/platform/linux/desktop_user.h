#pragma once

// Opening web pages for the desktop user when the program runs as root: the
// browser must run as that user, with no capability and the session's
// variables, never as root.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

struct DesktopUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups, from the group database
    std::string name;
    std::string home;
    std::string shell;
};

// The value of `name` in an environment block (NAME=value entries, ended by
// a null pointer), or null.
const char* environmentValue(const char* const* environment, const char* name);

// The user who started the program as root: PKEXEC_UID (pkexec), else
// SUDO_UID (sudo), a decimal user ID of the password database other than 0.
// None when neither names such a user.
std::optional<DesktopUser> desktopUserOf(const char* const* environment);

// Everything the browser's environment holds: the user's HOME, USER,
// LOGNAME and SHELL; a PATH of system folders; the display and language
// variables the program was started with (pkexec keeps DISPLAY and
// XAUTHORITY); XDG_RUNTIME_DIR when `runtimeFolders`/UID is a folder of the
// user's, and DBUS_SESSION_BUS_ADDRESS when the session bus socket "bus" is
// in it. Nothing else of the program's environment.
std::vector<std::string> browserEnvironment(const DesktopUser& user, const char* const* environment,
                                            const std::string& runtimeFolders);

// Starts `program` (an absolute path) with the arguments as the user: the
// user's groups and IDs, no capability in any set, a session of its own,
// standard input and output on /dev/null and no other descriptor of this
// process. The process ID, or -1 when it could not be started.
pid_t startAsUser(const DesktopUser& user, const std::string& program, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment);

}  // namespace tarnwick
