#pragma once

#include <string>

#include "platform/file_access.h"
#include "platform/os_services.h"

namespace tarnwick {

// Start with the system as desktop autostart entries: the value named N is
// the file n.desktop (lowercased) in the autostart folder, machine-wide
// /etc/xdg/autostart, and its text is the entry's Exec line: every user who
// logs in starts the window program as that user, hidden in the
// notification area. An entry of an older version, which started the
// program through pkexec, reads as no entry, so that it is written anew.
// Without the right to write there, writing and deleting fail quietly.
//
// Since every user starts it, an entry is written only for a program that
// nobody but root can change (root_only_files.h): the value's first word, or
// its first quoted part, names the program.
class XdgAutostart {
public:
    XdgAutostart(std::string folder, FileAccess& files);

    std::string read(const std::string& name, const std::string& defaultText);
    RunValueWrite write(const std::string& name, const std::string& commandLine);
    bool remove(const std::string& name);

    // The entry's path; empty for a name that is not a plain file name.
    std::string entryPath(const std::string& name) const;

    // The program a value names: its quoted first part, or its first word.
    static std::string programOf(const std::string& commandLine);

private:
    std::string folder_;
    FileAccess& files_;
};

}  // namespace tarnwick
