#include "platform/linux/service/window_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwick {

namespace {

// A folder of this user's alone: no link, the user's, nobody else may write.
bool ownFolder(const std::string& path, uid_t uid) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == uid && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A session id as a part of a file name: letters, digits, '-' and '_'.
bool plainName(const std::string& text) {
    if (text.empty() || text.size() > 64) return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

}  // namespace

WindowLock claimWindowLock(const char* runtimeDirectory, const char* sessionId, uid_t uid,
                           const std::string& fallbackBase) {
    WindowLock lock;
    std::string folder;
    std::string name = "tarnwick-window.lock";
    if (runtimeDirectory && *runtimeDirectory == '/' && ownFolder(runtimeDirectory, uid)) {
        folder = runtimeDirectory;
        if (sessionId && plainName(sessionId)) name = "tarnwick-window-" + std::string(sessionId) + ".lock";
    } else {
        folder = fallbackBase + "/tarnwick-" + std::to_string(uid);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return lock;
        // Someone else's folder of that name (made first to keep the window
        // from starting) is not used: then there is no lock.
        if (!ownFolder(folder, uid)) return lock;
    }
    lock.path = folder + "/" + name;
    lock.fd.reset(::open(lock.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!lock.fd.valid()) return lock;
    struct stat info {};
    if (::fstat(lock.fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != uid) {
        lock.fd.reset();
        return lock;
    }
    int result = 0;
    do {
        result = ::flock(lock.fd.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        lock.claim = WindowClaim::Held;
    } else {
        lock.claim = errno == EWOULDBLOCK ? WindowClaim::HeldElsewhere : WindowClaim::Unavailable;
        lock.fd.reset();
    }
    return lock;
}

}  // namespace tarnwick
