// Naming a row's caller: the kernel's record of who made each socket, and
// the /proc index where the record has no entry. The kernel's cases load the
// real BPF program (root; attached at the cgroup2 root, as the program does)
// and run in a network namespace of this test process's own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>

#include "own_network_namespace.h"
#include "platform/linux/netfilter/run_program.h"
#include "platform/linux/callers/socket_owner.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// --- the mount table -------------------------------------------------------

TEST(Cgroup2Mount, IsFoundByItsTypeWhereverItIsMounted) {
    struct Case {
        const char* table;
        const char* expected;
    };
    const Case cases[] = {
        // Hybrid: version 1 controllers, the unified tree beside them.
        {"tmpfs /sys/fs/cgroup tmpfs rw 0 0\ncgroup /sys/fs/cgroup/cpu cgroup rw,cpu 0 0\n"
         "cgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\n",
         "/sys/fs/cgroup/unified"},
        {"proc /proc proc rw 0 0\ncgroup2 /sys/fs/cgroup cgroup2 rw,nsdelegate 0 0\n", "/sys/fs/cgroup"},
        {"none /mnt/cgroup\\040two cgroup2 rw 0 0\n", "/mnt/cgroup two"},
        // Near misses: version 1 only, and a device named cgroup2 of
        // another type.
        {"cgroup /sys/fs/cgroup/cpu cgroup rw,cpu 0 0\n", ""},
        {"cgroup2 /mnt/cg tmpfs rw 0 0\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(cgroup2MountIn(c.table), c.expected) << c.table;
}

// --- the name of a recorded creator ------------------------------------------

// A /proc with one process whose stat gives its start in clock ticks.
class FakeProcess {
public:
    FakeProcess(pid_t pid, unsigned long long startTicks) {
        char pattern[] = "/tmp/tarnwick-proc-XXXXXX";
        root_ = ::mkdtemp(pattern);
        const fs::path dir = root_ / std::to_string(pid);
        fs::create_directories(dir);
        fs::create_symlink("/usr/lib/chromium/chromium (deleted)", dir / "exe");
        // A name with blanks and parentheses, as any program may take.
        std::ofstream(dir / "stat") << pid << " (Chrome_IO (x) 1) S 1 " << pid << " " << pid
                                    << " 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 12 0 " << startTicks
                                    << " 1000000 100 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
    }
    ~FakeProcess() { fs::remove_all(root_); }
    std::string root() const { return root_.string(); }

private:
    fs::path root_;
};

TEST(CreatorName, IsTheExecutableWhileTheRecordedProcessRunsElseTheRecordedName) {
    const std::uint64_t nanosecondsPerTick = 1000000000ull / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    const FakeProcess proc(4321, 123456);
    SocketCreator creator{4321, 123456 * nanosecondsPerTick + 7, "chromium"};
    EXPECT_EQ(creatorName(proc.root(), creator), "chromium");

    // The pid taken again by a process that started later: the record's
    // name, not the newcomer's.
    creator.name = "curl";
    creator.started = 123455 * nanosecondsPerTick;
    EXPECT_EQ(creatorName(proc.root(), creator), "curl");
    // The process has ended.
    creator.pid = 4322;
    EXPECT_EQ(creatorName(proc.root(), creator), "curl");
    // The near miss: the same process again.
    creator.pid = 4321;
    creator.started = 123456 * nanosecondsPerTick;
    creator.name = "renamed";
    EXPECT_EQ(creatorName(proc.root(), creator), "chromium");
}

// --- the real kernel ---------------------------------------------------------

std::string executableName(pid_t pid) {
    char path[4096];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof path - 1);
    const std::string exe(path, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    return exe.substr(exe.rfind('/') + 1);
}

// The flow of a connected socket, as the queue shows its packets: local is
// this end.
FlowKey flowOf(int fd, std::uint8_t protocol) {
    sockaddr_in local{}, remote{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    length = sizeof remote;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length);
    FlowKey flow;
    flow.family = 4;
    flow.protocol = protocol;
    std::memcpy(flow.local.data(), &local.sin_addr, 4);
    std::memcpy(flow.remote.data(), &remote.sin_addr, 4);
    flow.localPort = ntohs(local.sin_port);
    flow.remotePort = ntohs(remote.sin_port);
    return flow;
}

int listeningOn(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (type == SOCK_STREAM) ::listen(fd, 8);
    return fd;
}

void connectTo(int fd, int listener) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
}

// A child process that runs `body` with a pipe to report on, then waits
// until it is ended (or ends by itself when body returns false).
struct Child {
    template <typename Body>
    explicit Child(Body body) {
        int report[2];
        EXPECT_EQ(::pipe(report), 0);
        pid = ::fork();
        if (pid == 0) {
            ::close(report[0]);
            const bool stay = body(report[1]);
            ::close(report[1]);
            if (stay) ::pause();
            ::_exit(0);
        }
        ::close(report[1]);
        reportFd = report[0];
    }
    template <typename T>
    T read() {
        T value{};
        EXPECT_EQ(::read(reportFd, &value, sizeof value), static_cast<ssize_t>(sizeof value));
        return value;
    }
    void end() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = 0;
    }
    ~Child() {
        end();
        ::close(reportFd);
    }
    pid_t pid = 0;
    int reportFd = -1;
};

class CallerLookupInKernel : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = enterOwnNamespace();
        if (!why.empty()) GTEST_SKIP() << why;
    }

    // Where the kernel refuses the program, the reason; the cases that need
    // it cannot run then (the /proc way is tested without it).
    static SocketCreators loaded() {
        SocketCreators creators = SocketCreators::load();
        if (!creators.isLoaded()) ADD_FAILURE() << "the kernel refused the recorder: " << creators.failure();
        return creators;
    }

    // Time for the whole machine in /proc: here the answer matters, not the
    // speed.
    static constexpr std::chrono::microseconds Ample = 60s;
};

TEST_F(CallerLookupInKernel, TheRecordNamesTheMakerOfTcpAndUdpSocketsWhileAndAfterItRuns) {
    CallerLookup callers(loaded(), "/proc", Ample, Ample);
    EXPECT_NE(callers.description().find("kernel's record of who made each socket (a BPF program attached at /"),
              std::string::npos)
        << callers.description();
    const int tcpListener = listeningOn(SOCK_STREAM);
    const int udpListener = listeningOn(SOCK_DGRAM);

    // A child writes a request and closes its socket at once: the kernel
    // keeps the socket until the other end has closed too, and the queue
    // may judge the request after the close.
    Child tcp([&](int report) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        connectTo(fd, tcpListener);
        const FlowKey flow = flowOf(fd, FlowKey::Tcp);
        (void)!::write(fd, "GET / HTTP/1.1\r\n\r\n", 18);
        ::close(fd);
        (void)!::write(report, &flow, sizeof flow);
        return true;
    });
    Child udp([&](int report) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        connectTo(fd, udpListener);
        (void)!::send(fd, "quic", 4, 0);
        const FlowKey flow = flowOf(fd, FlowKey::Udp);
        (void)!::write(report, &flow, sizeof flow);
        return true;
    });
    const FlowKey tcpFlow = tcp.read<FlowKey>();
    const FlowKey udpFlow = udp.read<FlowKey>();
    const std::string name = executableName(::getpid());  // a child runs this program

    for (const auto& [flow, pid] : {std::pair{tcpFlow, tcp.pid}, std::pair{udpFlow, udp.pid}}) {
        const CallerLookup::Answer answer = callers.find(flow);
        EXPECT_EQ(answer.text, name + " (" + std::to_string(pid) + ")");
        EXPECT_EQ(answer.way, CallerLookup::Way::Recorded);
    }

    // The TCP child ends. The record keeps the name the kernel had for it
    // (15 bytes at most).
    const pid_t ended = tcp.pid;
    tcp.end();
    const CallerLookup::Answer afterwards = callers.find(tcpFlow);
    EXPECT_EQ(afterwards.text, name.substr(0, 15) + " (" + std::to_string(ended) + ")");
    EXPECT_EQ(afterwards.way, CallerLookup::Way::Recorded);
    ::close(tcpListener);
    ::close(udpListener);
}

// As under "ip netns exec", which mounts /sys anew: the mount table names
// no cgroup2, or a path that is none any more.
TEST_F(CallerLookupInKernel, WhereNoCgroup2CanBeSeenTheRecordMountsItsOwnAndLeavesNoMount) {
    const std::string table = ::testing::TempDir() + "/mounts-without-cgroup2";
    for (const char* text : {"cgroup /sys/fs/cgroup/cpu cgroup rw,cpu 0 0\n", "cgroup2 /tmp cgroup2 rw 0 0\n"}) {
        std::ofstream(table) << text;
        const SocketCreators creators = SocketCreators::load(table);
        ASSERT_TRUE(creators.isLoaded()) << creators.failure();
        EXPECT_EQ(creators.cgroupRoot(), "the cgroup2 root, mounted for it");

        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        std::uint64_t cookie = 0;
        socklen_t length = sizeof cookie;
        ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &length), 0);
        const std::optional<SocketCreator> creator = creators.find(cookie);
        ASSERT_TRUE(creator.has_value()) << text;
        EXPECT_EQ(creator->pid, ::getpid());
        ::close(fd);

        std::ifstream mounts("/proc/self/mounts");
        const std::string all((std::istreambuf_iterator<char>(mounts)), std::istreambuf_iterator<char>());
        EXPECT_EQ(all.find("tarnwick-cgroup2"), std::string::npos) << "a mount was left behind";
    }
}

TEST_F(CallerLookupInKernel, TheProcessThatConnectsASocketAnotherMadeIsTheCaller) {
    CallerLookup callers(loaded(), "/proc", Ample, Ample);
    const int listener = listeningOn(SOCK_STREAM);
    const int made = ::socket(AF_INET, SOCK_STREAM, 0);  // made here, handed to the child
    Child child([&](int report) {
        connectTo(made, listener);
        const FlowKey flow = flowOf(made, FlowKey::Tcp);
        (void)!::write(report, &flow, sizeof flow);
        return true;
    });
    const FlowKey flow = child.read<FlowKey>();
    ::close(made);
    const CallerLookup::Answer answer = callers.find(flow);
    EXPECT_EQ(answer.text, executableName(::getpid()) + " (" + std::to_string(child.pid) + ")");
    EXPECT_EQ(answer.way, CallerLookup::Way::Recorded);
    ::close(listener);
}

TEST_F(CallerLookupInKernel, ASocketTheRecordHasNotSeenIsLookedForInProc) {
    const int listener = listeningOn(SOCK_STREAM);
    // Made and connected before the recorder was attached.
    const int before = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connectTo(before, listener);
    CallerLookup callers(loaded(), "/proc", Ample, Ample);
    const std::string own = executableName(::getpid()) + " (" + std::to_string(::getpid()) + ")";

    const CallerLookup::Answer answer = callers.find(flowOf(before, FlowKey::Tcp));
    EXPECT_EQ(answer.text, own);
    EXPECT_EQ(answer.way, CallerLookup::Way::Proc);

    // The near miss: one made after it, by the same process, is in the record.
    const int after = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connectTo(after, listener);
    const CallerLookup::Answer recorded = callers.find(flowOf(after, FlowKey::Tcp));
    EXPECT_EQ(recorded.text, own);
    EXPECT_EQ(recorded.way, CallerLookup::Way::Recorded);
    ::close(before);
    ::close(after);
    ::close(listener);
}

TEST_F(CallerLookupInKernel, WithoutTheRecordEveryCallerIsLookedForInProc) {
    CallerLookup callers(SocketCreators{}, "/proc", Ample, Ample);
    EXPECT_NE(callers.description().find("not available (not loaded)"), std::string::npos)
        << callers.description();
    const int listener = listeningOn(SOCK_STREAM);
    Child child([&](int report) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        connectTo(fd, listener);
        const FlowKey flow = flowOf(fd, FlowKey::Tcp);
        (void)!::write(report, &flow, sizeof flow);
        return true;
    });
    const FlowKey flow = child.read<FlowKey>();
    const CallerLookup::Answer answer = callers.find(flow);
    EXPECT_EQ(answer.text, executableName(::getpid()) + " (" + std::to_string(child.pid) + ")");
    EXPECT_EQ(answer.way, CallerLookup::Way::Proc);

    // A flow no socket has.
    FlowKey nobody = flow;
    nobody.localPort = static_cast<std::uint16_t>(flow.localPort + 1);
    const CallerLookup::Answer unknown = callers.find(nobody);
    EXPECT_EQ(unknown.text, "未知");
    EXPECT_EQ(unknown.way, CallerLookup::Way::NotFound);
    ::close(listener);
}

}  // namespace
}  // namespace tarnwick
