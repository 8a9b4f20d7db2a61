#pragma once

#include <optional>
#include <string>

namespace tarnwick {

// Whether only root can change the program at `programPath` and what it
// starts from: the program file, every folder above it, and every entry of
// its folder (its data files), each owned by root and writable by nobody
// else. A folder above with the sticky bit (/tmp) counts as closed to others:
// they cannot rename or remove entries that are root's; the program's own
// folder does not, since others could add a data file that is missing. A
// default access list on the program's folder that lets others write what
// is made there later counts as writable by them. Both the path as written
// and the path its links lead to are checked, and so is what each link in
// the folder leads to and the way there.
//
// None when only root can change them; otherwise the first path found that
// someone else can change (the program path itself when it cannot be read,
// is not absolute or is empty).
std::optional<std::string> firstPathOthersCanChange(const std::string& programPath);

}  // namespace tarnwick
