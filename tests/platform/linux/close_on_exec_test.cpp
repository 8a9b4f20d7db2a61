// Every descriptor the program opens is close-on-exec from the moment it
// exists: a tool or browser started meanwhile by another thread must not
// inherit the queue socket, a lock or a file. Each case runs in a child
// process under a seccomp filter that kills the process at the first
// descriptor made without close-on-exec.

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/curl_http_client.h"
#include "platform/linux/display_access.h"
#include "platform/linux/instance_lock.h"
#include "platform/linux/linux_os_services.h"
#include "platform/linux/netfilter/netfilter_queue.h"
#include "platform/linux/netfilter/netfilter_rules.h"
#include "platform/linux/posix_files.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

constexpr int Unsupported = 77;

// AddressSanitizer's runtime probes memory through a pipe of its own, made
// without the flag and closed at once: under it, pipes are let through.
#ifdef __SANITIZE_ADDRESS__
constexpr bool PipesPass = true;
#else
constexpr bool PipesPass = false;
#endif

// Kills the process when a call that makes a descriptor lacks its
// close-on-exec flag (the bit in the argument that carries it), or is one
// that has no such flag at all.
bool killAtDescriptorsWithoutCloseOnExec(bool socketPairsPass) {
    constexpr auto Number = offsetof(seccomp_data, nr);
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct Flagged {
        unsigned nr, argument, flag;
    };
    if (PipesPass) {
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, Number));
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pipe2, 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    if (socketPairsPass) {
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, Number));
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socketpair, 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    for (const Flagged& call : std::vector<Flagged>{
             {__NR_socket, 1, SOCK_CLOEXEC},        {__NR_socketpair, 1, SOCK_CLOEXEC},
             {__NR_openat, 2, O_CLOEXEC},           {__NR_open, 1, O_CLOEXEC},
             {__NR_pipe2, 1, O_CLOEXEC},            {__NR_accept4, 3, SOCK_CLOEXEC},
             {__NR_timerfd_create, 1, TFD_CLOEXEC}, {__NR_eventfd2, 1, EFD_CLOEXEC},
             {__NR_epoll_create1, 0, O_CLOEXEC},    {__NR_signalfd4, 3, O_CLOEXEC},
             {__NR_inotify_init1, 0, O_CLOEXEC},    {__NR_memfd_create, 1, 1 /* MFD_CLOEXEC */},
         }) {
        const std::vector<sock_filter> check = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, Number),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call.nr, 0, 4),
            // The low half of the argument, where the flags are.
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offsetof(seccomp_data, args) + call.argument * 8)),
            BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, call.flag, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        program.insert(program.end(), check.begin(), check.end());
    }
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, Number));
    for (unsigned nr : {__NR_pipe, __NR_accept, __NR_creat, __NR_dup, __NR_epoll_create, __NR_eventfd,
                        __NR_inotify_init, __NR_signalfd}) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

// Runs `work` in a child process of its own network namespace (nothing it
// does reaches the machine's network) under the filter. The child's wait
// status.
int underTheFilter(const std::function<void()>& work, bool socketPairsPass) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int namespaces = ::geteuid() == 0 ? CLONE_NEWNET : CLONE_NEWUSER | CLONE_NEWNET;
        if (::unshare(namespaces) != 0) ::_exit(Unsupported);
        // The HTTP and TLS libraries set themselves up once, at the
        // program's start, reading their configuration files their way.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        if (!killAtDescriptorsWithoutCloseOnExec(socketPairsPass)) ::_exit(Unsupported);
        work();
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    return status;
}

class Scratch {
public:
    Scratch() {
        char pattern[] = "/tmp/close-on-exec-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~Scratch() { fs::remove_all(path_); }
    fs::path operator/(const char* name) const { return path_ / name; }

private:
    fs::path path_;
};

struct DescriptorCase {
    const char* name;
    std::function<void(const Scratch&)> work;
    bool killed;  // the near misses: a descriptor without the flag
    // libcurl makes its own wake-up socket pair without the flag, out of
    // the program's reach; the connections it opens are the program's.
    bool socketPairsPass = false;
};

class CloseOnExec : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(CloseOnExec, FromTheMomentTheDescriptorIsMade) {
    Scratch scratch;
    std::ofstream(scratch / "ESPI11.dll") << "#@ipv4\n*filter\n#@ipv6\n*filter\n";
    std::ofstream(scratch / "quenmira.db") << "data";
    const int status = underTheFilter([&] { GetParam().work(scratch); }, GetParam().socketPairsPass);
    if (WIFEXITED(status) && WEXITSTATUS(status) == Unsupported) GTEST_SKIP() << "no namespace or seccomp here";
    if (GetParam().killed) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << status;
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                    : "exit " + std::to_string(WEXITSTATUS(status)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloseOnExec,
    ::testing::Values(
        DescriptorCase{"PlainOpenIsCaught", [](const Scratch& s) { ::open((s / "quenmira.db").c_str(), O_RDONLY); },
                       true},
        DescriptorCase{"PlainSocketIsCaught", [](const Scratch&) { ::socket(AF_INET, SOCK_STREAM, 0); }, true},
        DescriptorCase{"StreamOfTheLibraryIsCaught",
                       [](const Scratch& s) { std::ifstream in(s / "quenmira.db"); }, true},
        // Opened without the right to bind in an unprivileged namespace, or
        // bound in the child's own namespace as root.
        DescriptorCase{"QueueSocket",
                       [](const Scratch&) {
                           NetfilterQueue queue;
                           queue.open(7477, 1024, nullptr);
                       },
                       false},
        // Rules without a COMMIT are not loaded: only the file is read.
        DescriptorCase{"ProviderFile",
                       [](const Scratch& s) {
                           if (NetfilterRules().install((s / "ESPI11.dll").string())) std::abort();
                       },
                       false},
        DescriptorCase{"FilesReadWrittenAndLocked",
                       [](const Scratch& s) {
                           PosixFiles files;
                           if (!files.writeWholeFile((s / "white.db").string(), "list")) std::abort();
                           if (files.readWholeFile((s / "white.db").string()) != "list") std::abort();
                           LinuxOsServices os{LinuxOsServicesOptions{}};
                           if (!os.holdFileSharingDenied((s / "quenmira.db").string())) std::abort();
                       },
                       false},
        DescriptorCase{"InstanceLock",
                       [](const Scratch& s) {
                           if (takeInstanceLock((s / "run").string(), "tarnwick").claim == InstanceClaim::HeldElsewhere)
                               std::abort();
                       },
                       false},
        // The authority file is opened for the window toolkit to read.
        DescriptorCase{"DisplayAuthorityFile",
                       [](const Scratch& s) {
                           const std::string authority = "XAUTHORITY=" + (s / "quenmira.db").string();
                           const char* environment[] = {"PKEXEC_UID=65534", "DISPLAY=:7", authority.c_str(), nullptr};
                           checkDisplayAccess(environment, 0);
                       },
                       false},
        // No server: the connection is refused, after the socket is made.
        DescriptorCase{"UpdateRequest",
                       [](const Scratch&) { curlGet("http://127.0.0.1:9/614.txt", 2000, nullptr, {}); }, false,
                       true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick
