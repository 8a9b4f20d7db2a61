#pragma once

// Running a system tool with fixed arguments: no shell, no search of PATH.

#include <string>
#include <vector>

namespace tarnwick {

// The absolute path of a tool in the system's binary directories
// (/usr/sbin, /sbin, /usr/bin, /bin), or empty when it is in none of them.
std::string findSystemTool(const std::string& name);

// Runs `program` (an absolute path) with the arguments, feeds `input` to its
// standard input and waits for it. Its output goes nowhere. Its environment
// is fixed: PATH of the system's binary directories and LC_ALL=C, nothing of
// the program's own. No capability is raised for it: it has what the program
// has (root's, or none for an ordinary user). The exit
// status, or -1 when it could not be started or did not end normally.
int runProgram(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& input = {});

}  // namespace tarnwick
