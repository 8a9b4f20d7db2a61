#pragma once

#include <string>

namespace tarnwick {

// Whole-file reading and writing, the only file work the rule data does.
class FileAccess {
public:
    virtual ~FileAccess() = default;
    // The file's bytes; a missing or unreadable file reads as the empty text.
    virtual std::string readWholeFile(const std::string& path) = 0;
    // Replaces the file's content, creating it when needed. The replacement is
    // atomic: after a failure or a crash the file holds the old or the new
    // content, never a mix. Returns false when the new content was not stored.
    virtual bool writeWholeFile(const std::string& path, const std::string& bytes) = 0;
    // Removes the file. True when it is gone afterwards, also when it was
    // never there.
    virtual bool removeFile(const std::string& path) = 0;

    // The texts the program keeps in its own files (the custom lists' entries)
    // are in the system's code page there, and UTF-8 inside the program. The
    // two are the same where the system's texts are UTF-8.
    virtual std::string textFromFile(const std::string& bytes) { return bytes; }
    virtual std::string textForFile(const std::string& text) { return text; }
};

}  // namespace tarnwick
