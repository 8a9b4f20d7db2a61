#pragma once

#include <string>
#include <string_view>

#include "platform/file_access.h"

namespace tarnwick {

// Writes every byte to fd, going on after an interrupted write; false on an
// error.
bool writeAll(int fd, std::string_view bytes);

// The mode of a file written anew (rw-r--r--), whatever the umask.
inline constexpr unsigned NewFileMode = 0644;

// Whole files on a POSIX file system. A write goes to a new file beside the
// target, is flushed to disk and then renamed over the target, so the target
// holds either its old or its new content, whatever happens. A new file gets
// NewFileMode; a replaced one keeps its permissions within NewFileMode, so
// nobody but the owner can ever write what was written.
class PosixFiles : public FileAccess {
public:
    std::string readWholeFile(const std::string& path) override;
    bool writeWholeFile(const std::string& path, const std::string& bytes) override;
    // The removal is made durable as a write is.
    bool removeFile(const std::string& path) override;
};

}  // namespace tarnwick
