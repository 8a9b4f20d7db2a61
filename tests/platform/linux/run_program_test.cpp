#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "platform/linux/netfilter/run_program.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/run-program-XXXXXX";
        path_ = ::mkdtemp(pattern);
        fs::permissions(path_, fs::perms::all);  // tools may run as another user
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A variable of this process's environment for the time of one test.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedVariable() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The variables a tool sees, the shell's own (PWD, SHLVL, _) left out.
std::string environmentOfATool(const fs::path& folder) {
    const fs::path record = folder / "environment";
    EXPECT_EQ(runProgram("/bin/sh", {"-c", "env | grep -v -E '^(PWD|SHLVL|_)=' | sort > '" + record.string() + "'"}),
              0);
    return readFile(record);
}

// Whatever the program's environment holds, a tool gets the same few
// variables: the iptables tools load extensions from XTABLES_LIBDIR, the
// loader libraries from LD_*, and PATH names what else they start.
TEST(RunProgram, ToolsGetAFixedEnvironmentOfTheirOwn) {
    TempFolder folder;
    const std::string expected = "LC_ALL=C\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n";
    EXPECT_EQ(environmentOfATool(folder.path()), expected);

    const ScopedVariable hostile[] = {{"XTABLES_LIBDIR", "/tmp/hostile"},
                                      {"LD_PRELOAD", "/tmp/hostile/missing.so"},
                                      {"LD_LIBRARY_PATH", "/tmp/hostile"},
                                      {"PATH", "/tmp/hostile:/usr/bin:/bin"},
                                      {"QT_PLUGIN_PATH", "/tmp/hostile"},
                                      {"IFS", "/"},
                                      {"LC_ALL", "xx_XX"}};
    EXPECT_EQ(environmentOfATool(folder.path()), expected);
}

std::string capabilityLines(const std::string& status) {
    std::istringstream in(status);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("CapInh:", 0) == 0 || line.rfind("CapPrm:", 0) == 0 || line.rfind("CapEff:", 0) == 0 ||
            line.rfind("CapAmb:", 0) == 0)
            out += line + "\n";
    return out;
}

// A caller holding CAP_NET_ADMIN without being root (as a file capability
// gives it): the tool it starts gets no capability, and none stays behind in
// the caller's inheritable or ambient set for what it starts later.
TEST(RunProgram, RaisesNoCapabilityForTheToolNorKeepsOneForLater) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user with a capability";
    TempFolder folder;
    const fs::path tool = folder.path() / "tool";
    const fs::path caller = folder.path() / "caller";
    const pid_t child = ::fork();
    if (child == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
        data[0].permitted = data[0].effective = 1u << CAP_NET_ADMIN;
        if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0 || ::syscall(SYS_capset, &header, data) != 0)
            ::_exit(1);
        runProgram("/bin/sh", {"-c", "cat /proc/self/status > '" + tool.string() + "'"});
        std::ofstream(caller) << readFile("/proc/self/status");
        ::_exit(0);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(capabilityLines(readFile(tool)),
              "CapInh:\t0000000000000000\nCapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n"
              "CapAmb:\t0000000000000000\n");
    EXPECT_EQ(capabilityLines(readFile(caller)),
              "CapInh:\t0000000000000000\nCapPrm:\t0000000000001000\nCapEff:\t0000000000001000\n"
              "CapAmb:\t0000000000000000\n");
}

TEST(RunProgram, ReportsTheExitStatusOrMinusOne) {
    EXPECT_EQ(runProgram("/bin/sh", {"-c", "exit 3"}), 3);
    EXPECT_EQ(runProgram("/bin/sh", {"-c", "read line && [ \"$line\" = fed ]"}, "fed\n"), 0);
    EXPECT_EQ(runProgram("/bin/sh", {"-c", "kill -9 $$"}), -1);
    EXPECT_EQ(runProgram("sh", {"-c", "exit 0"}), -1);  // no search of PATH
    EXPECT_EQ(runProgram("/nonexistent/tool", {}), -1);
}

}  // namespace
}  // namespace tarnwick
