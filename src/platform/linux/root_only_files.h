#pragma once

#include <optional>
#include <string>

namespace tarnwick {

// Whether only root can change the program at `programPath` and what it
// starts from: the program file, every folder above it, and every entry of
// its folder (its data files), each owned by root and writable by nobody
// else. A folder with the sticky bit (/tmp) counts as closed to others: they
// cannot rename or remove entries that are root's. Both the path as written
// and the path its links lead to are checked.
//
// None when only root can change them; otherwise the first path found that
// someone else can change (the program path itself when it cannot be read,
// is not absolute or is empty).
std::optional<std::string> firstPathOthersCanChange(const std::string& programPath);

}  // namespace tarnwick
