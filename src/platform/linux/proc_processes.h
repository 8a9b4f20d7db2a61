#pragma once

#include <string>
#include <vector>

#include "platform/os_services.h"

namespace tarnwick {

// One entry per process under the proc file system. Where its exe link can
// be read (which needs the right to look at the process), the path it was
// started from and that path's file name; an executable replaced or removed
// since it started still gives its old path. Otherwise no path, and as the
// name the file name of the first word of its command line, else its short
// kernel name (kernel threads have neither).
std::vector<ProcessEntry> processesFromProc(const std::string& procRoot = "/proc");

// The target of an exe link of the proc file system, without the mark
// " (deleted)" that the kernel adds once the file is gone; empty when the
// link cannot be read.
std::string readExecutableLink(const std::string& exeLink);

}  // namespace tarnwick
