#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Texts inside the program are UTF-8; the Win32 API takes UTF-16 (the W
// functions), and the files and answers that Windows programs keep in the
// system's ANSI code page are converted where they are read and written.

// UTF-8 to UTF-16; a byte that is not UTF-8 becomes U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string narrow(std::wstring_view wide);

// The system's ANSI code page (GetACP), or the one given: 936 is GBK.
constexpr unsigned SystemAnsiCodePage = 0;
// Bytes in the code page to UTF-8. ASCII stays as it is.
std::string ansiToUtf8(std::string_view ansi, unsigned codePage = SystemAnsiCodePage);
// UTF-8 to bytes in the code page; a character the code page lacks becomes
// the code page's default character ("?").
std::string utf8ToAnsi(std::string_view utf8, unsigned codePage = SystemAnsiCodePage);

// The process's arguments, without its own name, read from the command line
// as the system holds it (UTF-16), not from the ANSI copy in argv.
std::vector<std::string> commandLineArguments();

}  // namespace tarnwick
