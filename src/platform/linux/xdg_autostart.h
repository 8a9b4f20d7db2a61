#pragma once

#include <string>

#include "platform/file_access.h"

namespace tarnwick {

// Start with the system as desktop autostart entries: the value named N is
// the file n.desktop (lowercased) in the autostart folder, machine-wide
// /etc/xdg/autostart, and its text is the entry's Exec line. Without the
// right to write there, writing and deleting fail quietly.
class XdgAutostart {
public:
    XdgAutostart(std::string folder, FileAccess& files);

    std::string read(const std::string& name, const std::string& defaultText);
    bool write(const std::string& name, const std::string& commandLine);
    bool remove(const std::string& name);

    // The entry's path; empty for a name that is not a plain file name.
    std::string entryPath(const std::string& name) const;

private:
    std::string folder_;
    FileAccess& files_;
};

}  // namespace tarnwick
