// The process list, the program's own place, the database lock, the clock.

#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <ctime>

#include "app/startup.h"
#include "platform/win32/win32_os_services.h"
#include "platform/win32/win32_processes.h"
#include "win32_test_support.h"

namespace tarnwick {
namespace {

using testing::Helper;
using testing::TempFolder;

// Started again with this argument by the instance test, this program only
// waits until its standard input ends: a second instance of itself.
constexpr const wchar_t* WaitArgument = L"--tarnwick-test-wait-for-input";
[[maybe_unused]] const bool secondInstance = [] {
    if (std::wstring(::GetCommandLineW()).find(WaitArgument) == std::wstring::npos) return false;
    char byte;
    DWORD got = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got > 0) {
    }
    ::ExitProcess(0);
}();

std::string lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

TEST(ProcessList, HoldsThisProcessAndAStartedOneWithNameAndPath) {
    Helper helper({"wait"});
    ASSERT_TRUE(helper.started());
    bool self = false, other = false;
    for (const RunningProcess& process : runningProcesses()) {
        if (process.pid == ::GetCurrentProcessId()) {
            self = true;
            EXPECT_EQ(process.name, "win32_services_test.exe");
            EXPECT_EQ(lowered(process.path), lowered(ownExecutablePath()));
        }
        if (process.pid == helper.pid()) {
            other = true;
            EXPECT_EQ(process.name, "win32_test_helper.exe");
            EXPECT_EQ(lowered(process.path), lowered(testing::helperPath()));
        }
    }
    EXPECT_TRUE(self);
    EXPECT_TRUE(other);
    helper.finish();

    Win32OsServices os;
    int named = 0;
    for (const ProcessEntry& process : os.processes()) {
        if (process.fileName != "win32_services_test.exe") continue;
        ++named;
        EXPECT_EQ(process.executablePath, ownExecutablePath());
    }
    EXPECT_EQ(named, 1);
}

struct NameCase {
    const char* a;
    const char* b;
    bool same;
};

class WindowsFileNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(WindowsFileNames, MatchWithoutRegardToCase) {
    Win32OsServices os;
    EXPECT_EQ(os.sameFileName(GetParam().a, GetParam().b), GetParam().same);
    EXPECT_EQ(os.sameFileName(GetParam().b, GetParam().a), GetParam().same);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsFileNames,
    ::testing::Values(NameCase{"tarnwick.exe", "tarnwick.exe", true}, NameCase{"TARNWICK.EXE", "tarnwick.exe", true},
                      NameCase{"\xC3\x89" "cran.exe", "\xC3\xA9" "CRAN.EXE", true},  // É, é
                      NameCase{"tarnwick.exe", "tarnwick.ex", false}, NameCase{"tarnwick.exe", "xtarnwick.exe", false},
                      NameCase{"tarnwick-db.exe", "tarnwick.exe", false}, NameCase{"", "tarnwick.exe", false}));

TEST(WindowsPaths, NameOneFileInEitherCaseAndShortForm) {
    Win32OsServices os;
    const std::string self = ownExecutablePath();
    std::string upper = self;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    EXPECT_TRUE(os.samePath(self, upper));
    EXPECT_TRUE(os.samePath(self, testing::folderOf(self) + "\\.\\" + os.programFileName()));
    wchar_t shortForm[MAX_PATH];
    if (::GetShortPathNameW(widen(self).c_str(), shortForm, MAX_PATH) > 0) {
        EXPECT_TRUE(os.samePath(self, narrow(shortForm))) << narrow(shortForm);
    }
    EXPECT_FALSE(os.samePath(self, testing::helperPath()));
    EXPECT_FALSE(os.samePath(self, self + "x"));
    EXPECT_FALSE(os.samePath(self, ""));
}

// The startup's instance count over the Windows process list: this test
// program, then processes beside it under its name.
TEST(InstanceCount, CountsProcessesOfThisFileByNameAndPathInAnyCase) {
    Win32OsServices os;
    EXPECT_EQ(countRunningInstances(os), 1);

    // The same file started again, once by a path in other letters.
    Helper again({"--tarnwick-test-wait-for-input"}, ownExecutablePath());
    ASSERT_TRUE(again.started());
    EXPECT_EQ(countRunningInstances(os), 2);
    std::string upper = ownExecutablePath();
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    Helper shouting({"--tarnwick-test-wait-for-input"}, upper);
    ASSERT_TRUE(shouting.started());
    EXPECT_EQ(countRunningInstances(os), 3);
    again.finish();
    shouting.finish();

    // Another program under this name, from another folder: not an instance.
    TempFolder dir{"look-alike"};
    const std::string lookAlike = dir / "win32_services_test.exe";
    ASSERT_TRUE(::CopyFileW(widen(testing::helperPath()).c_str(), widen(lookAlike).c_str(), FALSE));
    Helper impostor({"wait"}, lookAlike);
    ASSERT_TRUE(impostor.started());
    EXPECT_EQ(countRunningInstances(os), 1);
    impostor.finish();
}

TEST(ProgramPlace, NamesThisExecutableAndItsFolder) {
    Win32OsServices os;
    EXPECT_EQ(os.programFileName(), "win32_services_test.exe");
    EXPECT_EQ(os.pathSeparator(), "\\");
    EXPECT_EQ(os.programDirectory() + "\\" + os.programFileName(), ownExecutablePath());
    EXPECT_NE(os.programDirectory().back(), '\\');
}

TEST(Arguments, TheGivenOnesOrThoseOfThisProcessWithoutItsPath) {
    Win32OsServicesOptions options;
    options.arguments = std::vector<std::string>{"/c", "\xE5\xB9\xBF"};
    EXPECT_EQ(Win32OsServices(options).commandLineArguments(), (std::vector<std::string>{"/c", "\xE5\xB9\xBF"}));

    int count = 0;
    LPWSTR* own = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> expected;
    for (int i = 1; i < count; ++i) expected.push_back(narrow(own[i]));
    ::LocalFree(own);
    EXPECT_EQ(Win32OsServices().commandLineArguments(), expected);
}

TEST(DatabaseLock, ASecondOpenerIsRefusedHereAndInAnotherProcessUntilTheHolderEnds) {
    TempFolder dir{"lock"};
    const std::string path = dir / "quenmira.db";
    ASSERT_TRUE(testing::putFile(path, "data"));
    {
        Win32OsServices os;
        ASSERT_TRUE(os.holdFileSharingDenied(path));
        HANDLE second = ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(second, INVALID_HANDLE_VALUE);
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        if (second != INVALID_HANDLE_VALUE) ::CloseHandle(second);
        EXPECT_EQ(testing::runHelper({"open", path}), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_FALSE(Win32OsServices().holdFileSharingDenied(path));
        // Nothing can replace the file either.
        EXPECT_FALSE(os.writeWholeFile(path, "other"));
    }
    EXPECT_EQ(testing::runHelper({"open", path}), 0u);
    EXPECT_EQ(testing::fileBytes(path), "data");
}

TEST(DatabaseLock, AMissingFileIsNotHeldAndNotMade) {
    TempFolder dir{"lock"};
    Win32OsServices os;
    EXPECT_FALSE(os.holdFileSharingDenied(dir / "quenmira.db"));
    EXPECT_TRUE(dir.names().empty());
}

// Compared with the C runtime's clock, which reads the time another way.
TEST(LocalClock, ReadsTheLocalTime) {
    Win32OsServices os;
    const LocalTime before = os.localTime();
    const std::time_t now = std::time(nullptr);
    std::tm crt{};
    ASSERT_EQ(::localtime_s(&crt, &now), 0);
    const LocalTime after = os.localTime();
    auto seconds = [](int y, int mo, int d, int h, int mi, int s) {
        std::tm t{};
        t.tm_year = y - 1900;
        t.tm_mon = mo - 1;
        t.tm_mday = d;
        t.tm_hour = h;
        t.tm_min = mi;
        t.tm_sec = s;
        t.tm_isdst = -1;
        return static_cast<long long>(std::mktime(&t));
    };
    const long long reference = seconds(crt.tm_year + 1900, crt.tm_mon + 1, crt.tm_mday, crt.tm_hour, crt.tm_min,
                                        crt.tm_sec);
    EXPECT_LE(seconds(before.year, before.month, before.day, before.hour, before.minute, before.second), reference);
    EXPECT_GE(seconds(after.year, after.month, after.day, after.hour, after.minute, after.second), reference);
}

}  // namespace
}  // namespace tarnwick
