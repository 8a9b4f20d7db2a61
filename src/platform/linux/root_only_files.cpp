#include "platform/linux/root_only_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace tarnwick {

namespace {

namespace fs = std::filesystem;

bool onlyRootCanChange(const struct stat& info) {
    if (info.st_uid != 0) return false;
    if (S_ISLNK(info.st_mode)) return true;  // its own mode means nothing
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    return S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
}

bool onlyRootCanChange(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && onlyRootCanChange(info);
}

// "/" and every folder on the way to the path, then the path itself.
std::string firstOnTheWay(const fs::path& path) {
    fs::path prefix = "/";
    if (!onlyRootCanChange(prefix.string())) return prefix.string();
    for (const fs::path& part : path.relative_path()) {
        prefix /= part;
        if (!onlyRootCanChange(prefix.string())) return prefix.string();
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
        if (!onlyRootCanChange(path)) return path;
    }
    return {};
}

}  // namespace

std::optional<std::string> firstPathOthersCanChange(const std::string& programPath) {
    if (programPath.empty() || programPath.front() != '/') return programPath;
    const fs::path written = fs::path(programPath).lexically_normal();
    if (std::string found = firstOnTheWay(written); !found.empty()) return found;

    char* resolved = ::realpath(programPath.c_str(), nullptr);
    if (!resolved) return programPath;
    const fs::path real = resolved;
    std::free(resolved);
    if (std::string found = firstOnTheWay(real); !found.empty()) return found;
    struct stat info {};
    if (::stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return programPath;
    if (std::string found = firstInFolder(real.parent_path()); !found.empty()) return found;
    return std::nullopt;
}

}  // namespace tarnwick
