#!/bin/sh
# Makes ad-paths.txt, the path patterns of the built-in database, from the
# generic block rules in easylist_general_block.txt: the plain substring
# rules only (no "*", "^", "|", "$" or "#", not a "!" comment, not an "@@"
# exception), lowercased since request paths are, without repeats, in file
# order. Run it from any folder after replacing the rules file.
set -eu
here=$(dirname "$0")
{
    echo "# Path patterns taken from easylist_general_block.txt by extract-paths.sh."
    echo "# The EasyList authors; licence and source in README.md."
    LC_ALL=C awk '
        /^!/ || /^@@/ || /[*^|$#]/ || /^[ \t\r]*$/ { next }
        { sub(/\r$/, ""); line = tolower($0); if (!(line in seen)) { seen[line] = 1; print line } }
    ' "$here/easylist_general_block.txt"
} > "$here/ad-paths.txt"
