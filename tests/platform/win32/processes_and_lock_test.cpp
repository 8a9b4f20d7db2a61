// The process list, the program's own place, the single instance, the
// database lock, the clock.

#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>
#include <aclapi.h>

#include <ctime>
#include <optional>

#include "platform/win32/instance_mutex.h"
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
}

// The single instance: the Global\ mutex of the program's file name, made
// only by an elevated process with an administrators-only descriptor.
TEST(InstanceLock, HeldByAnotherProcessRefusesUntilThatOneEnds) {
    const std::string name = "tarnwick-lock-" + std::to_string(::GetCurrentProcessId()) + ".exe";
    Helper holder({"instance", name});
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(holder.readLine(), "held");
    EXPECT_EQ(takeInstanceMutex(name).claim, InstanceClaim::HeldElsewhere);
    // Windows file names ignore case, and so does the lock.
    std::string upper = name;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    EXPECT_EQ(takeInstanceMutex(upper).claim, InstanceClaim::HeldElsewhere);
    // The near miss: a name that holds the program's.
    InstanceMutex other = takeInstanceMutex("x" + name);
    EXPECT_EQ(other.claim, InstanceClaim::Held);
    ::CloseHandle(other.handle);
    holder.finish();

    InstanceMutex mine = takeInstanceMutex(name);
    EXPECT_EQ(mine.claim, InstanceClaim::Held);
    // Administrators only, owned by them.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    ASSERT_EQ(::GetSecurityInfo(mine.handle, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                &owner, nullptr, &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(::IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
    ASSERT_NE(dacl, nullptr);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        PSID sid = &ace->SidStart;
        EXPECT_TRUE(::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || ::IsWellKnownSid(sid, WinLocalSystemSid));
    }
    ::LocalFree(descriptor);
    ::CloseHandle(mine.handle);
}

// A look-alike: an object of that name made by somebody else (here with the
// default descriptor, whose owner is the user) keeps nothing from starting,
// and neither does a process of that name that holds no lock.
TEST(InstanceLock, AnObjectOfThatNameThatNoAdministratorMadeIsNoInstance) {
    const std::string name = "tarnwick-squat-" + std::to_string(::GetCurrentProcessId()) + ".exe";
    Helper squatter({"squat", name});
    ASSERT_TRUE(squatter.started());
    ASSERT_EQ(squatter.readLine(), "held");
    EXPECT_EQ(takeInstanceMutex(name).claim, InstanceClaim::Unavailable);
    squatter.finish();
    InstanceMutex mine = takeInstanceMutex(name);
    EXPECT_EQ(mine.claim, InstanceClaim::Held);
    ::CloseHandle(mine.handle);
}

TEST(InstanceLock, TheServicesHoldItUntilTheyAreDestroyed) {
    std::optional<Win32OsServices> first{std::in_place};
    EXPECT_EQ(first->claimInstance(), InstanceClaim::Held);
    EXPECT_EQ(Win32OsServices().claimInstance(), InstanceClaim::HeldElsewhere);
    first.reset();
    EXPECT_EQ(Win32OsServices().claimInstance(), InstanceClaim::Held);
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
