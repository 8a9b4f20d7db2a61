#include "platform/win32/win32_text.h"

#include <windows.h>
#include <shellapi.h>

#include <climits>

namespace tarnwick {

namespace {

std::wstring toWide(std::string_view bytes, UINT codePage) {
    if (bytes.empty() || bytes.size() > INT_MAX) return {};
    const int length = static_cast<int>(bytes.size());
    const int needed = ::MultiByteToWideChar(codePage, 0, bytes.data(), length, nullptr, 0);
    if (needed <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    ::MultiByteToWideChar(codePage, 0, bytes.data(), length, wide.data(), needed);
    return wide;
}

std::string fromWide(std::wstring_view wide, UINT codePage) {
    if (wide.empty() || wide.size() > INT_MAX) return {};
    const int length = static_cast<int>(wide.size());
    const int needed = ::WideCharToMultiByte(codePage, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return {};
    std::string bytes(static_cast<std::size_t>(needed), '\0');
    ::WideCharToMultiByte(codePage, 0, wide.data(), length, bytes.data(), needed, nullptr, nullptr);
    return bytes;
}

UINT codePageOf(unsigned codePage) {
    return codePage == SystemAnsiCodePage ? ::GetACP() : codePage;
}

bool isAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

std::wstring widen(std::string_view utf8) { return toWide(utf8, CP_UTF8); }

std::string narrow(std::wstring_view wide) { return fromWide(wide, CP_UTF8); }

std::string ansiToUtf8(std::string_view ansi, unsigned codePage) {
    if (isAscii(ansi)) return std::string(ansi);
    return fromWide(toWide(ansi, codePageOf(codePage)), CP_UTF8);
}

std::string utf8ToAnsi(std::string_view utf8, unsigned codePage) {
    if (isAscii(utf8)) return std::string(utf8);
    return fromWide(toWide(utf8, CP_UTF8), codePageOf(codePage));
}

std::vector<std::string> commandLineArguments() {
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!list) return arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(narrow(list[i]));
    ::LocalFree(list);
    return arguments;
}

}  // namespace tarnwick
