#pragma once

#include <string>

#include "platform/file_access.h"

namespace tarnwick {

// Whole files on a POSIX file system. A write goes to a new file beside the
// target, is flushed to disk and then renamed over the target, so the target
// holds either its old or its new content, whatever happens.
class PosixFiles : public FileAccess {
public:
    std::string readWholeFile(const std::string& path) override;
    bool writeWholeFile(const std::string& path, const std::string& bytes) override;
};

}  // namespace tarnwick
