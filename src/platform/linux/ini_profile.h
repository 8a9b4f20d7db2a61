#pragma once

// INI (profile) files as the Windows profile functions read and write them:
// section and key names match without regard to ASCII case, blanks around
// names and values do not count, a value in matching quotes loses them, the
// first of repeated sections or keys wins, and writing an item keeps every
// other byte of the file.

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// The item's value, or nothing when the section or the key is missing.
std::optional<std::string> findIniItem(std::string_view fileText, std::string_view section, std::string_view key);

// The file's text with the item set: the key's line replaced, a line added at
// the end of its section, or the section added at the end of the file.
// Nothing when a name or the value cannot be written as one line (a line
// break, "]" in a section name, "=" in a key, an empty key).
std::optional<std::string> withIniItem(std::string_view fileText, std::string_view section, std::string_view key,
                                       std::string_view value);

}  // namespace tarnwick
