// Start with Windows: a logon task with the highest run level, never a Run
// value beside it, and none at all for a program that others than
// administrators could change.

#include <gtest/gtest.h>

#include "platform/win32/logon_task.h"
#include "platform/win32/run_key.h"
#include "platform/win32/win32_autostart.h"
#include "platform/win32/win32_os_services.h"
#include "win32_test_support.h"

namespace tarnwick {
namespace {

struct SplitCase {
    const char* line;
    const char* program;
    const char* arguments;
};

class CommandLine : public ::testing::TestWithParam<SplitCase> {};

TEST_P(CommandLine, SplitsIntoProgramAndArguments) {
    const SplitCase& c = GetParam();
    const CommandLineParts parts = splitCommandLine(c.line);
    EXPECT_EQ(parts.program, c.program);
    EXPECT_EQ(parts.arguments, c.arguments);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(SplitCase{"\"C:\\Program Files\\Tarnwick\\tarnwick.exe\" /c",
                                "C:\\Program Files\\Tarnwick\\tarnwick.exe", "/c"},
                      SplitCase{"\"C:\\Tools\\tarnwick.exe\"", "C:\\Tools\\tarnwick.exe", ""},
                      SplitCase{"C:\\Tools\\tarnwick.exe /c", "C:\\Tools\\tarnwick.exe", "/c"},
                      SplitCase{"\"C:\\A B\\t.exe\"   /c /d", "C:\\A B\\t.exe", "/c /d"},
                      SplitCase{"\"C:\\unclosed\\t.exe /c", "C:\\unclosed\\t.exe /c", ""},
                      SplitCase{"", "", ""}));

TEST(CommandLine, JoiningGivesBackTheQuotedLine) {
    const std::string line = "\"C:\\Program Files\\Tarnwick\\tarnwick.exe\" /c";
    EXPECT_EQ(joinCommandLine(splitCommandLine(line)), line);
    EXPECT_EQ(joinCommandLine({"C:\\t.exe", ""}), "\"C:\\t.exe\"");
}

TEST(LogonTaskDefinition, StartsTheProgramElevatedAtAnAdministratorsLogon) {
    const std::string xml = logonTaskXml({"C:\\Program Files\\R&D <x>\\tarnwick.exe", "/c"}, "starts \"it\"");
    for (const char* part : {"<LogonTrigger>\r\n      <Enabled>true</Enabled>\r\n    </LogonTrigger>",
                             "<GroupId>S-1-5-32-544</GroupId>", "<RunLevel>HighestAvailable</RunLevel>",
                             "<Command>C:\\Program Files\\R&amp;D &lt;x&gt;\\tarnwick.exe</Command>",
                             "<Arguments>/c</Arguments>", "<Description>starts &quot;it&quot;</Description>",
                             "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>",
                             "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>",
                             "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>"})
        EXPECT_NE(xml.find(part), std::string::npos) << part;
    // A logon trigger of one user would leave out the others.
    EXPECT_EQ(xml.find("<UserId>"), std::string::npos);
    EXPECT_EQ(logonTaskXml({"C:\\t.exe", ""}, "d").find("<Arguments>"), std::string::npos);
}

// Registry values under a key of this test's own.
class RunKeyTest : public ::testing::Test {
protected:
    void TearDown() override { ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, widen(root).c_str()); }
    std::string root = "SOFTWARE\\TarnwickTest-" + std::to_string(::GetCurrentProcessId());
    RunKey key{widen(root + "\\Run")};
};

TEST_F(RunKeyTest, WritesReadsAndDeletesAStringValue) {
    EXPECT_EQ(key.read("Tarnwick", "<none>"), "<none>");
    EXPECT_TRUE(key.remove("Tarnwick"));  // nothing there: nothing left
    EXPECT_TRUE(key.write("Tarnwick", "\"C:\\\xE5\xB7\xA5\xE5\x85\xB7\\tarnwick.exe\" /c"));  // 工具
    EXPECT_EQ(key.read("Tarnwick", ""), "\"C:\\\xE5\xB7\xA5\xE5\x85\xB7\\tarnwick.exe\" /c");
    EXPECT_EQ(key.read("tarnwick", ""), "\"C:\\\xE5\xB7\xA5\xE5\x85\xB7\\tarnwick.exe\" /c");  // names ignore case
    EXPECT_EQ(key.read("Other", "d"), "d");
    EXPECT_TRUE(key.remove("Tarnwick"));
    EXPECT_EQ(key.read("Tarnwick", "<none>"), "<none>");
}

TEST_F(RunKeyTest, ANumberIsNoCommandLine) {
    HKEY handle = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, widen(root + "\\Run").c_str(), 0, nullptr, 0,
                                KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    const DWORD number = 7;
    ::RegSetValueExW(handle, L"Tarnwick", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    ::RegCloseKey(handle);
    EXPECT_EQ(key.read("Tarnwick", "<none>"), "<none>");
}

// The task itself, in the Task Scheduler of the test prefix. Wine stores an
// empty task (no trigger, principal or action): what can be seen here is
// that it is registered, found and deleted.
class AutostartTest : public RunKeyTest {
protected:
    void TearDown() override {
        LogonTasks().remove(task);
        RunKeyTest::TearDown();
    }
    std::string task = "TarnwickTest-" + std::to_string(::GetCurrentProcessId());
    std::string line = "\"C:\\Program Files\\Tarnwick\\tarnwick.exe\" /c";
    std::vector<std::string> checked;
    Win32Autostart::ProgramCheck allowEverything() {
        return [this](const std::string& program) {
            checked.push_back(program);
            return ProgramPlace{program, ""};
        };
    }
};

TEST_F(AutostartTest, WritingRegistersTheTaskAndDeletesARunValueOfTheSameName) {
    ASSERT_TRUE(key.write(task, "C:\\Old\\tarnwick.exe /c"));
    ASSERT_TRUE(key.write("Other", "C:\\Other.exe"));
    Win32Autostart autostart(RunKey(widen(root + "\\Run")), allowEverything());
    std::string refusal = "<unchanged>";
    EXPECT_EQ(autostart.write(task, line, &refusal), RunValueWrite::Written);
    EXPECT_EQ(refusal, "<unchanged>");
    EXPECT_EQ(checked, std::vector<std::string>{"C:\\Program Files\\Tarnwick\\tarnwick.exe"});
    EXPECT_TRUE(LogonTasks().exists(task));
    EXPECT_EQ(key.read(task, "<none>"), "<none>");
    EXPECT_EQ(key.read("Other", "<none>"), "C:\\Other.exe");

    // Writing again replaces the task.
    EXPECT_EQ(autostart.write(task, line, &refusal), RunValueWrite::Written);
    EXPECT_TRUE(LogonTasks().exists(task));
}

TEST_F(AutostartTest, DeletingRemovesTheTaskAndTheRunValue) {
    Win32Autostart autostart(RunKey(widen(root + "\\Run")), allowEverything());
    ASSERT_EQ(autostart.write(task, line), RunValueWrite::Written);
    ASSERT_TRUE(key.write(task, line));
    EXPECT_TRUE(autostart.remove(task));
    EXPECT_FALSE(LogonTasks().exists(task));
    EXPECT_EQ(key.read(task, "<none>"), "<none>");
    EXPECT_EQ(autostart.read(task, "<none>"), "<none>");
    EXPECT_TRUE(autostart.remove(task));  // nothing left to remove
}

TEST_F(AutostartTest, AProgramOthersCanChangeGetsNoTaskAndTheReason) {
    ASSERT_TRUE(key.write(task, "C:\\Old\\tarnwick.exe /c"));
    Win32Autostart autostart(RunKey(widen(root + "\\Run")), [](const std::string& program) {
        return ProgramPlace{program, program + ": owned by S-1-5-21-1-2-3-1001"};
    });
    std::string refusal;
    EXPECT_EQ(autostart.write(task, "\"C:\\Users\\u\\Downloads\\tarnwick.exe\" /c", &refusal),
              RunValueWrite::ProgramNotProtected);
    EXPECT_EQ(refusal, "C:\\Users\\u\\Downloads\\tarnwick.exe: owned by S-1-5-21-1-2-3-1001");
    EXPECT_FALSE(LogonTasks().exists(task));
    // The user's Run value is not touched by a refused write.
    EXPECT_EQ(key.read(task, ""), "C:\\Old\\tarnwick.exe /c");
}

// Started through a link or junction that a user controls, the program
// would run from wherever the link later leads: the task names the file
// the check found, where it really lies.
TEST_F(AutostartTest, TheTaskStartsTheProgramWhereTheCheckFoundIt) {
    std::string registered;
    Win32Autostart autostart(
        RunKey(widen(root + "\\Run")),
        [](const std::string& program) {
            EXPECT_EQ(program, "C:\\Users\\u\\Link\\tarnwick.exe");
            return ProgramPlace{"C:\\Program Files\\Tarnwick\\tarnwick.exe", ""};
        },
        [&](const std::string&, const std::string& xml, std::string*) {
            registered = xml;
            return true;
        });
    ASSERT_EQ(autostart.write(task, "\"C:\\Users\\u\\Link\\tarnwick.exe\" /c"), RunValueWrite::Written);
    EXPECT_NE(registered.find("<Command>C:\\Program Files\\Tarnwick\\tarnwick.exe</Command>"), std::string::npos)
        << registered;
    EXPECT_NE(registered.find("<Arguments>/c</Arguments>"), std::string::npos);
    EXPECT_EQ(registered.find("Link"), std::string::npos);
}

// Through the services, with the real check of the program's place: under
// Wine the test's own folder belongs to the Wine user, so the setting is
// refused and the refusal names the owner.
TEST_F(AutostartTest, TheServicesRefuseAProgramInTheUsersFolderAndSayWhy) {
    Win32OsServicesOptions options;
    options.runKeyPath = widen(root + "\\Run");
    Win32OsServices os(options);
    const std::string self = "\"" + os.programDirectory() + "\\" + os.programFileName() + "\" /c";
    EXPECT_EQ(os.writeRunValue(task, self), RunValueWrite::ProgramNotProtected);
    // The refusal names the program's file or one of its folders, and whose it is.
    const std::string& refusal = os.lastRunValueRefusal();
    const std::size_t owner = refusal.find(": owned by S-1-5-21-");
    ASSERT_NE(owner, std::string::npos) << refusal;
    const std::string program = os.programDirectory() + "\\" + os.programFileName();
    EXPECT_EQ(program.rfind(refusal.substr(0, owner), 0), 0u) << refusal;
    EXPECT_FALSE(LogonTasks().exists(task));
    EXPECT_EQ(os.readRunValue(task, "<none>"), "<none>");
}

}  // namespace
}  // namespace tarnwick
