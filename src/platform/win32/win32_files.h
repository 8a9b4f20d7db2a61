#pragma once

#include <string>

#include "platform/file_access.h"

namespace tarnwick {

// Whole files through the Win32 API; paths are UTF-8. A write goes to a new
// file beside the target, is flushed to disk and then moved over the target
// (MoveFileExW, replacing, write-through), so the target holds either its
// old or its new content, whatever happens. Texts of the program's own files
// are kept in the system's ANSI code page.
class Win32Files : public FileAccess {
public:
    std::string readWholeFile(const std::string& path) override;
    bool writeWholeFile(const std::string& path, const std::string& bytes) override;
    bool removeFile(const std::string& path) override;
    std::string textFromFile(const std::string& bytes) override;
    std::string textForFile(const std::string& text) override;
};

}  // namespace tarnwick
