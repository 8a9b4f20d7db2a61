#include <windows.h>

#include "platform/win32/win32_files.h"
#include "platform/win32/win32_text.h"
#include "tool_io.h"

namespace tarnwick::db {

namespace {

bool readHandle(HANDLE handle, std::string& out) {
    char buffer[1 << 16];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(handle, buffer, sizeof buffer, &got, nullptr))
            return ::GetLastError() == ERROR_BROKEN_PIPE;  // a pipe's writer has ended: that is its end
        if (got == 0) return true;
        out.append(buffer, got);
    }
}

}  // namespace

bool readInputFile(const std::string& path, std::string& out) {
    HANDLE file = ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool ok = readHandle(file, out);
    ::CloseHandle(file);
    return ok;
}

bool readStandardInput(std::string& out) {
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) return true;  // none: empty
    return readHandle(input, out);
}

bool writeStandardOutput(std::string_view bytes) {
    HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    while (!bytes.empty()) {
        const DWORD chunk = bytes.size() > (1u << 20) ? (1u << 20) : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!::WriteFile(output, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

std::unique_ptr<FileAccess> programFiles() { return std::make_unique<Win32Files>(); }

std::vector<std::string> toolArguments(int, char**) { return commandLineArguments(); }

}  // namespace tarnwick::db
