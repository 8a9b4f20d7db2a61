#include "platform/linux/proc_process_names.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

namespace tarnwick {

namespace {

std::string baseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string executableName(const std::string& processDir) {
    char target[4096];
    const ssize_t length = ::readlink((processDir + "/exe").c_str(), target, sizeof target - 1);
    if (length > 0) return baseName(std::string(target, static_cast<std::size_t>(length)));

    const std::string cmdline = readSmallFile(processDir + "/cmdline");
    const std::string first = cmdline.substr(0, cmdline.find('\0'));
    if (!first.empty()) {
        // A process that rewrote its arguments may hold its name and more
        // in the first one.
        return baseName(first.substr(0, first.find(' ')));
    }

    std::string comm = readSmallFile(processDir + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

}  // namespace

std::vector<std::string> processNamesFromProc(const std::string& procRoot) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(procRoot.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](unsigned char c) { return std::isdigit(c); }))
            continue;
        std::string name = executableName(procRoot + "/" + pid);
        if (!name.empty()) names.push_back(std::move(name));  // gone while we looked
    }
    ::closedir(dir);
    return names;
}

}  // namespace tarnwick
