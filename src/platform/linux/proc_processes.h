#pragma once

#include <string>

namespace tarnwick {

// The target of an exe link of the proc file system, without the mark
// " (deleted)" that the kernel adds once the file is gone; empty when the
// link cannot be read.
std::string readExecutableLink(const std::string& exeLink);

}  // namespace tarnwick
