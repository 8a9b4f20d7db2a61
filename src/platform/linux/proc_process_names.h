#pragma once

#include <string>
#include <vector>

namespace tarnwick {

// One entry per process under the proc file system: the file name of its
// executable (the target of exe, which needs the right to look at the
// process), else the file name of the first word of its command line, else
// its short kernel name (kernel threads have neither).
std::vector<std::string> processNamesFromProc(const std::string& procRoot = "/proc");

}  // namespace tarnwick
