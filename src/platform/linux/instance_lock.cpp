#include "platform/linux/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "platform/linux/posix_files.h"

namespace tarnwick {

namespace {

bool closedToOthers(const struct stat& info) { return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// Whether the table of file locks holds a lock on the file: its lines give
// the device as "major:minor" in hex and the inode ("1: FLOCK ADVISORY
// WRITE 812 fd:01:1048 0 EOF"); lines of waiters ("1: -> FLOCK ...") hold
// nothing.
bool lockedInTable(const std::string& table, const struct stat& file) {
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(file.st_dev), minor(file.st_dev),
                  static_cast<unsigned long long>(file.st_ino));
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("->") != std::string::npos) continue;
        std::istringstream words(line);
        for (std::string word; words >> word;)
            if (word == wanted) return true;
    }
    return false;
}

InstanceLock lockAsRoot(const std::string& folder, const std::string& fileName) {
    InstanceLock lock;
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return lock;
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return lock;
    struct stat info {};
    // Searchable by all, whatever the umask, so that others can see the lock.
    const bool folderOk = ::fstat(dir, &info) == 0 && closedToOthers(info) && ::fchmod(dir, 0755) == 0;
    const int fd = folderOk ? ::openat(dir, fileName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600)
                            : -1;
    ::close(dir);
    if (fd < 0) return lock;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !closedToOthers(info) || ::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return lock;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        lock.claim = InstanceClaim::Held;
        lock.fd = fd;
        return lock;
    }
    if (errno == EWOULDBLOCK) lock.claim = InstanceClaim::HeldElsewhere;
    ::close(fd);
    return lock;
}

}  // namespace

InstanceLock takeInstanceLock(const std::string& folder, const std::string& programFileName,
                              const std::string& locksTable) {
    if (programFileName.empty() || programFileName.find('/') != std::string::npos) return {};
    const std::string fileName = programFileName + ".lock";
    if (::geteuid() == 0) return lockAsRoot(folder, fileName);

    // Not root: the lock cannot be had, only seen. Only root can hold it.
    InstanceLock lock;
    struct stat info {};
    const std::string path = folder + "/" + fileName;
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !closedToOthers(info)) return lock;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !closedToOthers(info)) return lock;
    if (lockedInTable(PosixFiles().readWholeFile(locksTable), info)) lock.claim = InstanceClaim::HeldElsewhere;
    return lock;
}

}  // namespace tarnwick
