#include "platform/linux/display_access.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/linux/desktop_user.h"

namespace tarnwick {

namespace {

bool isNumber(const std::string& text) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// ":N", ":N.S", "unix:N", "unix:N.S": a display reached through a socket of
// this machine, never a host's.
bool isLocalDisplay(const std::string& display) {
    std::string rest;
    if (display.rfind("unix:", 0) == 0) rest = display.substr(5);
    else if (display.rfind(':', 0) == 0) rest = display.substr(1);
    else return false;
    const std::size_t dot = rest.find('.');
    if (dot == std::string::npos) return isNumber(rest);
    return isNumber(rest.substr(0, dot)) && isNumber(rest.substr(dot + 1));
}

std::optional<std::string> homeOf(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return std::nullopt;
    return std::string(found->pw_dir);
}

}  // namespace

DisplayAccess checkDisplayAccess(const char* const* environment, uid_t effectiveUid) {
    DisplayAccess access;
    if (effectiveUid != 0) return access;
    const char* variable = "PKEXEC_UID";
    const char* starter = environmentValue(environment, variable);
    if (!starter) starter = environmentValue(environment, variable = "SUDO_UID");
    if (!starter) return access;  // root started it for itself
    if (!isNumber(starter)) {
        access.refusal = std::string(variable) + " \"" + starter + "\" names no user";
        return access;
    }
    const uid_t uid = static_cast<uid_t>(std::strtoul(starter, nullptr, 10));
    if (uid == 0) return access;
    const std::string user = "user " + std::to_string(uid);

    const char* display = environmentValue(environment, "DISPLAY");
    if (!display || !*display) {
        access.refusal = "started for " + user + ", and no display is named (DISPLAY is empty)";
        return access;
    }
    if (!isLocalDisplay(display)) {
        access.refusal = "started for " + user + ", and the display \"" + std::string(display) +
                         "\" is not one of this machine's (only :N is)";
        return access;
    }

    std::string path;
    if (const char* named = environmentValue(environment, "XAUTHORITY"); named && *named) {
        path = named;
    } else if (const std::optional<std::string> home = homeOf(uid)) {
        path = *home + "/.Xauthority";
    } else {
        access.refusal = "started for " + user + ", who has no home for an authority file";
        return access;
    }
    const std::string file = "the authority file " + path;
    if (path.front() != '/') {
        access.refusal = "started for " + user + ", and " + file + " is not an absolute path";
        return access;
    }
    // Looked at before it is opened: opening a device as root can do
    // things, and only a plain file is wanted.
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0) {
        access.refusal = "started for " + user + ", and " + file + " cannot be read: " + std::strerror(errno);
        return access;
    }
    if (!S_ISREG(before.st_mode)) {
        access.refusal = "started for " + user + ", and " + file + " is not a plain file";
        return access;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened {};
    if (fd < 0 || ::fstat(fd, &opened) != 0 || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino ||
        !S_ISREG(opened.st_mode)) {
        if (fd >= 0) ::close(fd);
        access.refusal = "started for " + user + ", and " + file + " changed while it was checked";
        return access;
    }
    if (opened.st_uid != uid) {
        ::close(fd);
        access.refusal = "started for " + user + ", and " + file + " belongs to user " +
                         std::to_string(opened.st_uid);
        return access;
    }
    access.authorityFd = fd;
    return access;
}

void applyDisplayAccess(const DisplayAccess& access) {
    if (!access.refusal.empty()) {
        ::unsetenv("DISPLAY");
        ::unsetenv("XAUTHORITY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    } else if (access.authorityFd >= 0) {
        ::setenv("XAUTHORITY", ("/proc/self/fd/" + std::to_string(access.authorityFd)).c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
}

}  // namespace tarnwick
