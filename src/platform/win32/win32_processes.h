#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick {

struct RunningProcess {
    std::uint32_t pid = 0;
    // The executable's file name ("tarnwick.exe"), UTF-8.
    std::string name;
    // The executable's full path, or empty where the process cannot be
    // asked (a protected process, one of another user without the right).
    std::string path;
};

// Every running process, from a ToolHelp snapshot.
std::vector<RunningProcess> runningProcesses();

// The full path of this process's executable file (GetModuleFileNameW).
std::string ownExecutablePath();

// Windows file names match without regard to case, as the file system
// compares them (its uppercase table, not only ASCII).
bool sameWindowsFileName(const std::string& a, const std::string& b);
// Two paths of one file: compared as file names once each is absolute and
// long (an 8.3 short name such as PROGRA~1 expanded where the file exists).
bool sameWindowsPath(const std::string& a, const std::string& b);

}  // namespace tarnwick
