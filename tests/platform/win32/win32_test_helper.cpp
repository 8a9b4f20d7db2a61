// A second process for the Windows services tests:
//   win32_test_helper open PATH         exit 0 when PATH opens for reading,
//                                       else the Win32 error number
//   win32_test_helper hold PATH         opens PATH with sharing denied, then
//                                       waits until its standard input ends
//   win32_test_helper record FILE ...   writes its own command line (UTF-8),
//                                       a line break and the file name of
//                                       the process that started it into FILE
//   win32_test_helper wait              waits until its standard input ends
//   win32_test_helper instance NAME     takes the instance lock of the
//                                       program file NAME, writes "held"
//                                       and waits until its input ends
//   win32_test_helper squat NAME        makes an object of the lock's name
//                                       with the default descriptor, the
//                                       same way

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <string>

#include "platform/win32/instance_mutex.h"
#include "platform/win32/win32_text.h"

namespace {

std::wstring parentName() {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return L"?";
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD parent = 0;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
        if (entry.th32ProcessID == ::GetCurrentProcessId()) parent = entry.th32ParentProcessID;
    std::wstring name = L"?";
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
        if (entry.th32ProcessID == parent) name = entry.szExeFile;
    ::CloseHandle(snapshot);
    return name;
}

void waitForInputToEnd() {
    char byte;
    DWORD got = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got > 0) {
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 100;
    const std::wstring mode = argv[1];
    if (mode == L"open" && argc == 3) {
        HANDLE file = ::CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return static_cast<int>(::GetLastError());
        ::CloseHandle(file);
        return 0;
    }
    if (mode == L"hold" && argc == 3) {
        HANDLE file = ::CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return static_cast<int>(::GetLastError());
        std::puts("held");
        std::fflush(stdout);
        waitForInputToEnd();
        ::CloseHandle(file);
        return 0;
    }
    if (mode == L"record" && argc >= 3) {
        const std::string line = tarnwick::narrow(::GetCommandLineW()) + "\n" + tarnwick::narrow(parentName());
        HANDLE file = ::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 101;
        DWORD written = 0;
        ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        ::CloseHandle(file);
        return 0;
    }
    if ((mode == L"instance" || mode == L"squat") && argc == 3) {
        const std::string name = tarnwick::narrow(argv[2]);
        HANDLE held = nullptr;
        if (mode == L"instance") {
            const tarnwick::InstanceMutex mutex = tarnwick::takeInstanceMutex(name);
            if (mutex.claim != tarnwick::InstanceClaim::Held) return 102;
            held = mutex.handle;
        } else {
            held = ::CreateMutexW(nullptr, FALSE, tarnwick::instanceMutexName(name).c_str());
            if (!held || ::GetLastError() == ERROR_ALREADY_EXISTS) return 103;
        }
        std::puts("held");
        std::fflush(stdout);
        waitForInputToEnd();
        ::CloseHandle(held);
        return 0;
    }
    if (mode == L"wait") {
        waitForInputToEnd();
        return 0;
    }
    return 100;
}
