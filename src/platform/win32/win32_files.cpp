#include "platform/win32/win32_files.h"

#include <windows.h>

#include <atomic>
#include <string_view>

#include "platform/win32/win32_handles.h"
#include "platform/win32/win32_text.h"

namespace tarnwick {

namespace {

bool writeAll(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

std::size_t lastSeparator(const std::string& path) {
    return path.find_last_of("\\/");
}

// A name beside the target that no other writer picks: process id and a
// counter. CREATE_NEW refuses it if it exists all the same.
std::string temporaryNameFor(const std::string& path, unsigned attempt) {
    static std::atomic<unsigned> counter{0};
    return path + ".tmp-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(attempt);
}

bool processIsGone(DWORD pid) {
    const UniqueKernelHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (!process) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
    return ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
}

// A write cut short by a crash leaves its temporary file behind (the target
// itself is whole). Removes those beside the target whose writer process is
// gone; a live writer's file is left alone.
void removeOrphanedTemporaries(const std::string& path) {
    const std::size_t separator = lastSeparator(path);
    const std::string folder = separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
    const std::string prefix = (separator == std::string::npos ? path : path.substr(separator + 1)) + ".tmp-";
    WIN32_FIND_DATAW found;
    const UniqueFind search(::FindFirstFileW(widen(folder + prefix + "*").c_str(), &found));
    if (!search) return;
    do {
        const std::string name = narrow(found.cFileName);
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        unsigned long long pid = 0;
        std::size_t digits = 0;
        while (digits < rest.size() && digits < 10 && rest[digits] >= '0' && rest[digits] <= '9')
            pid = pid * 10 + static_cast<unsigned>(rest[digits++] - '0');
        if (digits == 0 || digits >= rest.size() || rest[digits] != '-' || pid == 0 || pid > 0xFFFFFFFFull) continue;
        if (pid == ::GetCurrentProcessId() || !processIsGone(static_cast<DWORD>(pid))) continue;
        ::DeleteFileW(widen(folder + name).c_str());
    } while (::FindNextFileW(search.get(), &found));
}

}  // namespace

std::string Win32Files::readWholeFile(const std::string& path) {
    if (path.empty()) return {};
    const UniqueFile file(::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return {};
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) return {};
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart < 0) return {};
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size.QuadPart));
    char buffer[1 << 16];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return {};  // never a part
        if (got == 0) break;
        bytes.append(buffer, got);
    }
    return bytes;
}

bool Win32Files::writeWholeFile(const std::string& path, const std::string& bytes) {
    if (path.empty()) return false;
    const std::wstring target = widen(path);
    std::wstring temporary;
    HANDLE raw = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; attempt < 100 && raw == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = widen(temporaryNameFor(path, attempt));
        raw = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (raw == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) return false;
    }
    if (raw == INVALID_HANDLE_VALUE) return false;
    UniqueFile file(raw);
    bool ok = writeAll(file.get(), bytes) && ::FlushFileBuffers(file.get());
    // A failed close may be a failed write: closed here to see it.
    ok = ::CloseHandle(file.take()) && ok;
    ok = ok && ::MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) {
        ::DeleteFileW(temporary.c_str());
        return false;
    }
    removeOrphanedTemporaries(path);
    return true;
}

bool Win32Files::removeFile(const std::string& path) {
    if (path.empty()) return false;
    if (::DeleteFileW(widen(path).c_str())) return true;
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

std::string Win32Files::textFromFile(const std::string& bytes) {
    return ansiToUtf8(bytes);
}

std::string Win32Files::textForFile(const std::string& text) {
    return utf8ToAnsi(text);
}

}  // namespace tarnwick
