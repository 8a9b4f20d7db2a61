#include "platform/linux/proc_processes.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <string_view>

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

// For a process whose executable cannot be read.
std::string nameWithoutExecutable(const std::string& processDir) {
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

std::string readExecutableLink(const std::string& exeLink) {
    char target[4096];
    const ssize_t length = ::readlink(exeLink.c_str(), target, sizeof target - 1);
    if (length <= 0) return {};
    std::string path(target, static_cast<std::size_t>(length));
    constexpr std::string_view Deleted = " (deleted)";
    if (path.size() > Deleted.size() && path.compare(path.size() - Deleted.size(), Deleted.size(), Deleted) == 0)
        path.resize(path.size() - Deleted.size());
    return path;
}

std::vector<ProcessEntry> processesFromProc(const std::string& procRoot) {
    std::vector<ProcessEntry> entries;
    DIR* dir = ::opendir(procRoot.c_str());
    if (!dir) return entries;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](unsigned char c) { return std::isdigit(c); }))
            continue;
        const std::string processDir = procRoot + "/" + pid;
        ProcessEntry process;
        process.executablePath = readExecutableLink(processDir + "/exe");
        process.fileName =
            process.executablePath.empty() ? nameWithoutExecutable(processDir) : baseName(process.executablePath);
        if (!process.fileName.empty()) entries.push_back(std::move(process));  // gone while we looked
    }
    ::closedir(dir);
    return entries;
}

}  // namespace tarnwick
