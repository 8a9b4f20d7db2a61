#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "platform/linux/process_privileges.h"

namespace tarnwick {
namespace {

constexpr std::uint64_t NetAdmin = std::uint64_t{1} << 12;

ProcessPrivileges user(uid_t uid) {
    ProcessPrivileges p;
    p.realUser = p.effectiveUser = p.savedUser = uid;
    p.realGroup = p.effectiveGroup = p.savedGroup = uid;
    return p;
}

struct PrivilegeCase {
    const char* name;
    ProcessPrivileges privileges;
    bool refused;
};

ProcessPrivileges with(ProcessPrivileges p, void (*change)(ProcessPrivileges&)) {
    change(p);
    return p;
}

class Privileges : public ::testing::TestWithParam<PrivilegeCase> {};

TEST_P(Privileges, OnlyRootOrAPlainUserMayStart) {
    const std::string refusal = privilegeRefusal(GetParam().privileges);
    if (!GetParam().refused) {
        EXPECT_EQ(refusal, "");
        return;
    }
    EXPECT_EQ(refusal,
              "Tarnwick refuses to start: it holds privileges that its user (uid 1000) does not have (a file "
              "capability, a set-user-ID or set-group-ID bit, or inherited capabilities). It runs as root only, "
              "started with pkexec; as an ordinary user it cannot intercept anything.");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Privileges,
    ::testing::Values(
        PrivilegeCase{"Root", with(user(0), [](ProcessPrivileges& p) {
                          p.permittedCapabilities = p.effectiveCapabilities = ~std::uint64_t{0} >> 23;
                      }), false},
        PrivilegeCase{"RootStartedWithSecureExecution",
                      with(user(0), [](ProcessPrivileges& p) { p.secureExecution = true; }), false},
        PrivilegeCase{"PlainUser", user(1000), false},
        PrivilegeCase{"FileCapability", with(user(1000), [](ProcessPrivileges& p) {
                          p.permittedCapabilities = p.effectiveCapabilities = NetAdmin;
                          p.secureExecution = true;
                      }), true},
        PrivilegeCase{"PermittedButNotEffective",
                      with(user(1000), [](ProcessPrivileges& p) { p.permittedCapabilities = NetAdmin; }), true},
        PrivilegeCase{"InheritedAmbient", with(user(1000), [](ProcessPrivileges& p) {
                          p.permittedCapabilities = p.effectiveCapabilities = p.ambientCapabilities = NetAdmin;
                      }), true},
        PrivilegeCase{"SetUserIdRoot", with(user(1000), [](ProcessPrivileges& p) {
                          p.effectiveUser = p.savedUser = 0;
                          p.secureExecution = true;
                      }), true},
        PrivilegeCase{"SetUserIdRootDroppedForNow",
                      with(user(1000), [](ProcessPrivileges& p) { p.savedUser = 0; }), true},
        PrivilegeCase{"SetGroupId", with(user(1000), [](ProcessPrivileges& p) {
                          p.effectiveGroup = p.savedGroup = 27;
                          p.secureExecution = true;
                      }), true},
        PrivilegeCase{"SecureExecutionAlone",
                      with(user(1000), [](ProcessPrivileges& p) { p.secureExecution = true; }), true}),
    [](const auto& info) { return std::string(info.param.name); });

// The sets as the kernel reports them, read in a child that became an
// ordinary user: first holding CAP_NET_ADMIN as a file capability would give
// it, then with nothing.
TEST(CurrentPrivileges, ReadsTheUserIdsAndCapabilitySetsOfThisProcess) {
    const ProcessPrivileges self = currentProcessPrivileges();
    EXPECT_EQ(self.realUser, ::getuid());
    EXPECT_EQ(self.effectiveUser, ::geteuid());
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    EXPECT_NE(self.permittedCapabilities & NetAdmin, 0u);

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        auto report = [&] {
            const ProcessPrivileges p = currentProcessPrivileges();
            const std::uint64_t words[] = {p.realUser, p.permittedCapabilities, p.effectiveCapabilities,
                                           privilegeRefusal(p).empty() ? 0u : 1u};
            if (::write(pipeFds[1], words, sizeof words) != sizeof words) ::_exit(2);
        };
        auto setCapabilities = [](std::uint32_t bits) {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
            data[0].permitted = data[0].effective = bits;
            return ::syscall(SYS_capset, &header, data) == 0;
        };
        if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setresgid(1000, 1000, 1000) != 0 ||
            ::setresuid(1000, 1000, 1000) != 0 || !setCapabilities(NetAdmin))
            ::_exit(1);
        report();
        if (!setCapabilities(0)) ::_exit(1);
        report();
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::uint64_t words[8] = {};
    std::size_t got = 0;
    for (ssize_t n; got < sizeof words && (n = ::read(pipeFds[0], reinterpret_cast<char*>(words) + got,
                                                        sizeof words - got)) > 0;)
        got += static_cast<std::size_t>(n);
    ::close(pipeFds[0]);
    EXPECT_EQ(got, sizeof words);
    int status = -1;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(std::vector<std::uint64_t>(words, words + 4), (std::vector<std::uint64_t>{1000, NetAdmin, NetAdmin, 1}));
    EXPECT_EQ(std::vector<std::uint64_t>(words + 4, words + 8), (std::vector<std::uint64_t>{1000, 0, 0, 0}));
}

}  // namespace
}  // namespace tarnwick
