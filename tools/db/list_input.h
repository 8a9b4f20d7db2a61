#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::db {

// What one line of an input list gives.
struct LineResult {
    enum class Kind { Skip, Entries, Error };
    Kind kind = Kind::Skip;
    std::vector<std::string> entries;  // for Entries
    std::string error;                 // for Error
};

// One line of a site list: a name ("ads.example.com", "*.example.com"), a
// hosts-file line ("0.0.0.0 name [name...]", "127.0.0.1 name"), an Adblock
// domain rule "||name^" (which becomes "*.name": the name and the names one
// label below it), a comment ("#", "!") or a blank line. Names are
// lowercased; local names of hosts files (localhost and the like) are skipped.
LineResult parseSiteLine(std::string_view line);

// One line of a path pattern list: a pattern, lowercased since request paths
// are; comments ("#", "!") and blank lines are skipped.
LineResult parsePatternLine(std::string_view line);

// The lines of a text: split at LF, a CR before the LF dropped, no last
// empty line after a final LF.
std::vector<std::string_view> splitLines(std::string_view text);

}  // namespace tarnwick::db
