#include "platform/linux/root_only_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace tarnwick {

namespace {

namespace fs = std::filesystem;

// What kind of place a path is on the way to the program.
enum class Place {
    // A folder above the program's: a sticky one (/tmp) counts as closed,
    // since others cannot rename or remove the entries that are root's.
    Above,
    // The program's own folder, the program and its data files: nobody else
    // may add a missing file, so a sticky bit is no excuse.
    Program,
};

bool onlyRootCanChange(const struct stat& info, Place place) {
    if (info.st_uid != 0) return false;
    if (S_ISLNK(info.st_mode)) return true;  // its own mode means nothing
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    return place == Place::Above && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
}

// A default access list hands its entries to every file made in the folder
// later: one that lets anybody but the owner write would make the lists
// root saves there writable by others.
bool defaultListLetsOthersWrite(const std::string& folder) {
    std::vector<char> list(4096);
    const ssize_t size = ::lgetxattr(folder.c_str(), "system.posix_acl_default", list.data(), list.size());
    if (size < 0) return errno != ENODATA && errno != ENOTSUP;  // none, or none possible here
    constexpr std::size_t Header = 4, Entry = 8;
    constexpr std::uint16_t OwnerTag = 0x01, Write = 0x02;
    if (static_cast<std::size_t>(size) < Header || (size - Header) % Entry != 0) return true;
    for (std::size_t at = Header; at + Entry <= static_cast<std::size_t>(size); at += Entry) {
        std::uint16_t tag = 0, permissions = 0;
        std::memcpy(&tag, list.data() + at, sizeof tag);
        std::memcpy(&permissions, list.data() + at + 2, sizeof permissions);
        // The mask only narrows what the entries give; the owner is root.
        if (tag != OwnerTag && tag != 0x10 && (permissions & Write)) return true;
    }
    return false;
}

bool onlyRootCanChange(const std::string& path, Place place) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !onlyRootCanChange(info, place)) return false;
    return !(place == Place::Program && S_ISDIR(info.st_mode) && defaultListLetsOthersWrite(path));
}

// "/" and every folder on the way to the path, then the path itself, which
// is of the kind `place`.
std::string firstOnTheWay(const fs::path& path, Place place) {
    fs::path prefix = "/";
    const fs::path relative = path.relative_path();
    if (!onlyRootCanChange(prefix.string(), relative.empty() ? place : Place::Above)) return prefix.string();
    for (auto part = relative.begin(); part != relative.end(); ++part) {
        prefix /= *part;
        const bool last = std::next(part) == relative.end();
        if (!onlyRootCanChange(prefix.string(), last ? place : Place::Above)) return prefix.string();
    }
    return {};
}

std::string firstInFolder(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return folder.string();
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = (folder / name).string();
        if (!onlyRootCanChange(path, Place::Program)) return path;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) return path;
        if (!S_ISLNK(info.st_mode)) continue;
        // A link is read through: what it leads to, and the way there, must
        // be root's as well. One that leads nowhere names a file that
        // someone may yet make.
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (!resolved) return path;
        const fs::path target = resolved;
        std::free(resolved);
        if (std::string found = firstOnTheWay(target, Place::Program); !found.empty()) return found;
    }
    return {};
}

}  // namespace

std::optional<std::string> firstPathOthersCanChange(const std::string& programPath) {
    if (programPath.empty() || programPath.front() != '/') return programPath;
    const fs::path written = fs::path(programPath).lexically_normal();
    if (std::string found = firstOnTheWay(written, Place::Program); !found.empty()) return found;

    char* resolved = ::realpath(programPath.c_str(), nullptr);
    if (!resolved) return programPath;
    const fs::path real = resolved;
    std::free(resolved);
    if (std::string found = firstOnTheWay(real, Place::Program); !found.empty()) return found;
    struct stat info {};
    if (::stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return programPath;
    // The program's own folder, then what it holds.
    if (!onlyRootCanChange(real.parent_path().string(), Place::Program)) return real.parent_path().string();
    if (std::string found = firstInFolder(real.parent_path()); !found.empty()) return found;
    return std::nullopt;
}

}  // namespace tarnwick
