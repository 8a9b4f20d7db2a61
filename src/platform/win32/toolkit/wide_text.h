#pragma once

// Every text inside the program is UTF-8; the controls take UTF-16. The two
// conversions meet at the API call and nowhere else.

#include <string>
#include <string_view>

namespace tarnwick {

// Bytes that are not UTF-8 (a packet's content may hold any bytes) become
// U+FFFD, one for each maximal part of a broken sequence, so every input
// gives a text the controls can show.
std::wstring toWide(std::string_view utf8);

// A lone surrogate becomes U+FFFD.
std::string toUtf8(std::wstring_view utf16);

}  // namespace tarnwick
