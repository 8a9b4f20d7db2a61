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

}  // namespace tarnwick
