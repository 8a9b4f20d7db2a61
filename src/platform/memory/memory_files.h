#pragma once

#include <map>
#include <string>

#include "platform/file_access.h"

namespace tarnwick {

// Files held in memory, keyed by path. A missing path reads as the empty
// text. With failWrites set every write and removal fails and leaves the
// old content.
class MemoryFiles : public FileAccess {
public:
    std::string readWholeFile(const std::string& path) override {
        ++readCount;
        const auto found = files.find(path);
        return found == files.end() ? std::string() : found->second;
    }

    bool writeWholeFile(const std::string& path, const std::string& bytes) override {
        ++writeCount;
        if (failWrites) return false;
        files[path] = bytes;
        return true;
    }

    bool removeFile(const std::string& path) override {
        ++removeCount;
        if (failWrites) return false;
        files.erase(path);
        return true;
    }

    std::map<std::string, std::string> files;
    bool failWrites = false;
    int readCount = 0;
    int writeCount = 0;
    int removeCount = 0;
};

}  // namespace tarnwick
