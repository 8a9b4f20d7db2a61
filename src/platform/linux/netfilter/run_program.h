#pragma once

// Running a system tool with fixed arguments: no shell, no search of PATH.

#include <string>
#include <vector>

namespace tarnwick {

// The absolute path of a tool in the system's binary directories
// (/usr/sbin, /sbin, /usr/bin, /bin), or empty when it is in none of them.
std::string findSystemTool(const std::string& name);

// Runs `program` (an absolute path) with the arguments, feeds `input` to its
// standard input and waits for it. Its output goes nowhere. The exit status,
// or -1 when it could not be started or did not end normally.
int runProgram(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& input = {});

}  // namespace tarnwick
