#pragma once

// Small tools for the Windows services tests: a temporary folder, direct
// file access (not through the code under test), the helper process and a
// queue standing in for the GUI thread.

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/win32_processes.h"
#include "platform/win32/win32_text.h"

namespace tarnwick::testing {

inline void removeTree(const std::wstring& path) {
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring child = path + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                removeTree(child);
            else
                ::DeleteFileW(child.c_str());
        } while (::FindNextFileW(search, &found));
        ::FindClose(search);
    }
    ::RemoveDirectoryW(path.c_str());
}

// A new folder in the temporary folder, removed with everything in it.
class TempFolder {
public:
    explicit TempFolder(const std::string& label = "t") {
        wchar_t base[MAX_PATH + 1];
        ::GetTempPathW(MAX_PATH + 1, base);
        static int counter = 0;
        for (;;) {
            path_ = narrow(base) + "tarnwick-" + label + "-" + std::to_string(::GetCurrentProcessId()) + "-" +
                    std::to_string(counter++);
            if (::CreateDirectoryW(widen(path_).c_str(), nullptr)) break;
        }
    }
    ~TempFolder() { removeTree(widen(path_)); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "\\" + name; }

    std::vector<std::string> names() const {
        std::vector<std::string> result;
        WIN32_FIND_DATAW found;
        HANDLE search = ::FindFirstFileW(widen(path_ + "\\*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return result;
        do {
            const std::string name = narrow(found.cFileName);
            if (name != "." && name != "..") result.push_back(name);
        } while (::FindNextFileW(search, &found));
        ::FindClose(search);
        return result;
    }

private:
    std::string path_;
};

inline std::string fileBytes(const std::string& path) {
    HANDLE file = ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
    ::CloseHandle(file);
    return bytes;
}

inline bool putFile(const std::string& path, const std::string& bytes) {
    HANDLE file = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size();
    ::CloseHandle(file);
    return ok;
}

inline std::string folderOf(const std::string& path) { return path.substr(0, path.find_last_of("\\/")); }

// The helper program beside this test.
inline std::string helperPath() { return folderOf(ownExecutablePath()) + "\\win32_test_helper.exe"; }

// A path of the Linux side as Windows programs under Wine see it.
inline std::string windowsPathOf(const std::string& unixPath) {
    using DosName = LPWSTR(CDECL*)(LPCSTR);
    static const auto dosName =
        reinterpret_cast<DosName>(reinterpret_cast<void*>(
            ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (dosName) {
        if (LPWSTR name = dosName(unixPath.c_str())) {
            std::string path = narrow(name);
            ::HeapFree(::GetProcessHeap(), 0, name);
            return path;
        }
    }
    std::string path = "Z:" + unixPath;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

// One argument for a command line, as CommandLineToArgvW reads it back:
// backslashes count only before a quotation mark.
inline std::wstring quotedArgument(const std::wstring& argument) {
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

// A program (the helper unless named) run with the arguments; its standard
// input and output are pipes that this object holds.
class Helper {
public:
    explicit Helper(const std::vector<std::string>& arguments, const std::string& program = helperPath()) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE inputRead = nullptr, outputWrite = nullptr;
        ::CreatePipe(&inputRead, &inputWrite_, &inherit, 0);
        ::CreatePipe(&outputRead_, &outputWrite, &inherit, 0);
        ::SetHandleInformation(inputWrite_, HANDLE_FLAG_INHERIT, 0);
        ::SetHandleInformation(outputRead_, HANDLE_FLAG_INHERIT, 0);
        std::wstring line = L"\"" + widen(program) + L"\"";
        for (const std::string& argument : arguments) line += L" " + quotedArgument(widen(argument));
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = inputRead;
        startup.hStdOutput = outputWrite;
        startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
        started_ = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                    &process_) != FALSE;
        ::CloseHandle(inputRead);
        ::CloseHandle(outputWrite);
    }
    ~Helper() {
        finish();
        if (outputRead_) ::CloseHandle(outputRead_);
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    bool started() const { return started_; }
    DWORD pid() const { return process_.dwProcessId; }
    // The first line the helper writes.
    std::string readLine() {
        std::string line;
        char c;
        DWORD got = 0;
        while (::ReadFile(outputRead_, &c, 1, &got, nullptr) && got == 1 && c != '\n')
            if (c != '\r') line += c;
        return line;
    }
    void write(const std::string& bytes) {
        DWORD written = 0;
        ::WriteFile(inputWrite_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }
    // Ends its input, then everything it writes until it ends.
    std::string readAll() {
        if (inputWrite_) {
            ::CloseHandle(inputWrite_);
            inputWrite_ = nullptr;
        }
        std::string all;
        char buffer[4096];
        DWORD got = 0;
        while (::ReadFile(outputRead_, buffer, sizeof buffer, &got, nullptr) && got > 0) all.append(buffer, got);
        return all;
    }
    // Ends its input and waits for it; its exit code.
    DWORD finish() {
        if (inputWrite_) {
            ::CloseHandle(inputWrite_);
            inputWrite_ = nullptr;
        }
        if (!started_) return 0xFFFFFFFF;
        if (process_.hProcess) {
            ::WaitForSingleObject(process_.hProcess, 30000);
            ::GetExitCodeProcess(process_.hProcess, &exitCode_);
            ::CloseHandle(process_.hProcess);
            ::CloseHandle(process_.hThread);
            process_.hProcess = nullptr;
        }
        return exitCode_;
    }

private:
    bool started_ = false;
    PROCESS_INFORMATION process_{};
    HANDLE inputWrite_ = nullptr;
    HANDLE outputRead_ = nullptr;
    DWORD exitCode_ = 0xFFFFFFFF;
};

// Runs the helper to its end; its exit code.
inline DWORD runHelper(const std::vector<std::string>& arguments) {
    Helper helper(arguments);
    return helper.finish();
}

// Stands in for the GUI thread: what is posted waits here until the test
// runs it.
class PostedQueue {
public:
    void post(std::function<void()> fn) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(fn));
        ++posted_;
    }
    std::function<void(std::function<void()>)> poster() {
        return [this](std::function<void()> fn) { post(std::move(fn)); };
    }
    int runPosted() {
        std::deque<std::function<void()>> taken;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            taken.swap(queue_);
        }
        for (auto& fn : taken) fn();
        return static_cast<int>(taken.size());
    }
    int postedCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return posted_;
    }
    // Runs what is posted until `done` holds or the wait is over.
    bool runUntil(const std::function<bool()>& done, DWORD waitMs = 30000) {
        const ULONGLONG end = ::GetTickCount64() + waitMs;
        while (!done()) {
            if (::GetTickCount64() > end) return false;
            if (runPosted() == 0) ::Sleep(10);
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    int posted_ = 0;
};

}  // namespace tarnwick::testing
