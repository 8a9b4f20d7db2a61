// Who holds a socket: an index of socket inodes to processes, kept from one
// look-up to the next, with a deadline per look-up. Any local program can
// make a look-up expensive (many processes holding many descriptors, fresh
// processes sending requests); each look-up must still stop at its deadline,
// the next must go on where it stopped, and what was read once is not read
// again to answer for a socket the index knows.
//
// Most cases run on a made-up /proc (directories and links in a temporary
// folder) and a clock that moves one microsecond each time it is read, so
// the deadline is met by the work done, not by the machine's speed.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/linux/callers/socket_owner.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// A /proc of made-up processes: <pid>/exe names the program, <pid>/status
// gives its thread group, <pid>/fd/<n> links to "socket:[inode]" or to a
// file; loadavg, when written, names the newest pid.
class FakeProc {
public:
    FakeProc() {
        char pattern[] = "/tmp/tarnwick-proc-XXXXXX";
        root_ = ::mkdtemp(pattern);
        fs::create_directory(root_ / "sys");  // not a process
        fs::create_symlink("100", root_ / "self");
    }
    ~FakeProc() { fs::remove_all(root_); }
    std::string root() const { return root_.string(); }

    // A process with `count` descriptors; every tenth is a socket whose
    // inode is socketOf(pid, fd), the others are files.
    void addProcess(pid_t pid, int count) { addThread(pid, pid, count); }
    // A thread of process `group`: /proc answers for its id too, though its
    // listing leaves threads out (this made-up one does not).
    void addThread(pid_t pid, pid_t group, int count) {
        const fs::path dir = root_ / std::to_string(pid);
        fs::create_directories(dir / "fd");
        fs::create_symlink("/usr/bin/prog" + std::to_string(group), dir / "exe");
        std::ofstream(dir / "status") << "Name:\tprog" << group << "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t"
                                      << group << "\nNgid:\t0\nPid:\t" << pid << "\n";
        for (int fd = 0; fd < count; ++fd)
            setDescriptor(pid, fd, fd % 10 == 0 ? "socket:[" + std::to_string(socketOf(pid, fd)) + "]" : "/dev/null");
    }
    void setDescriptor(pid_t pid, int fd, const std::string& target) {
        const fs::path link = root_ / std::to_string(pid) / "fd" / std::to_string(fd);
        fs::remove(link);
        fs::create_symlink(target, link);
    }
    void removeProcess(pid_t pid) { fs::remove_all(root_ / std::to_string(pid)); }
    void setNewestPid(pid_t pid) { std::ofstream(root_ / "loadavg") << "0.52 0.58 0.59 1/467 " << pid << "\n"; }
    void setPidMax(pid_t max) {
        fs::create_directories(root_ / "sys" / "kernel");
        std::ofstream(root_ / "sys" / "kernel" / "pid_max") << max << "\n";
    }

    static unsigned long socketOf(pid_t pid, int fd) { return static_cast<unsigned long>(pid) * 100000 + fd; }

private:
    fs::path root_;
};

// Moves one microsecond each time it is read; counts the reads made at or
// after a deadline.
struct StepClock {
    TimePoint now{};
    TimePoint deadline = TimePoint::max();
    long readsPastDeadline = 0;

    TimePoint read() {
        now += 1us;
        if (now >= deadline) ++readsPastDeadline;
        return now;
    }
};

class SocketOwnerIndexTest : public ::testing::Test {
protected:
    SocketOwner find(unsigned long inode, std::chrono::microseconds budget) {
        clock.deadline = clock.now + budget;
        clock.readsPastDeadline = 0;
        return index.find(inode, clock.deadline);
    }

    FakeProc proc;
    StepClock clock;
    SocketOwnerIndex index{proc.root(), [this] { return clock.read(); }};
};

TEST_F(SocketOwnerIndexTest, ALookUpStopsAtItsDeadlineAndTheNextGoesOnWhereTheLastStopped) {
    // 29 processes of 100 descriptors, and the socket held by the oldest,
    // which the look-ups come to last.
    proc.addProcess(100, 1);
    for (pid_t pid = 101; pid < 130; ++pid) proc.addProcess(pid, 100);
    const unsigned long wanted = FakeProc::socketOf(100, 0);

    int lookUps = 0;
    SocketOwner owner;
    while (owner.pid == 0 && lookUps < 100) {
        owner = find(wanted, 250us);
        ++lookUps;
        // Nothing more is read once the deadline has been seen.
        EXPECT_LE(clock.readsPastDeadline, 1) << "look-up " << lookUps;
    }
    EXPECT_EQ(owner.pid, 100);
    EXPECT_EQ(owner.name, "prog100");
    EXPECT_GT(lookUps, 10);  // 2,901 descriptors do not fit in 250 reads of the clock
    // Each look-up went on where the last stopped: every descriptor read once.
    EXPECT_EQ(index.descriptorsRead(), 2901);

    // A socket the index has seen costs one descriptor read, in a budget
    // far too small for anything else.
    const long before = index.descriptorsRead();
    EXPECT_EQ(find(FakeProc::socketOf(117, 50), 3us).pid, 117);
    EXPECT_EQ(index.descriptorsRead() - before, 1);
}

TEST_F(SocketOwnerIndexTest, AProcessNewSinceTheLastLookUpIsReadBeforeTheOldOnes) {
    for (pid_t pid = 100; pid < 130; ++pid) proc.addProcess(pid, 100);
    proc.setNewestPid(129);
    // The index has seen everything: a socket no one holds sends the
    // look-up through all of them.
    EXPECT_EQ(find(1, 1h).pid, 0);
    EXPECT_GE(index.descriptorsRead(), 3000);

    // A program starts and sends at once; the others are many and big, and
    // many pids have been handed out in between.
    proc.addProcess(40000, 20);
    proc.setNewestPid(40003);
    const long before = index.descriptorsRead();
    const SocketOwner owner = find(FakeProc::socketOf(40000, 10), 100us);
    EXPECT_EQ(owner.pid, 40000);
    EXPECT_EQ(owner.name, "prog40000");
    EXPECT_LE(index.descriptorsRead() - before, 20);  // its own, no one else's
    EXPECT_EQ(clock.readsPastDeadline, 0);
}

TEST_F(SocketOwnerIndexTest, WithoutTheNewestPidTheListingFindsANewProcess) {
    for (pid_t pid = 100; pid < 130; ++pid) proc.addProcess(pid, 100);
    EXPECT_EQ(find(1, 1h).pid, 0);
    clock.now += 1h;  // none of them young any more
    proc.addProcess(40000, 20);
    const long before = index.descriptorsRead();
    EXPECT_EQ(find(FakeProc::socketOf(40000, 10), 200us).pid, 40000);
    EXPECT_LE(index.descriptorsRead() - before, 20);
}

TEST_F(SocketOwnerIndexTest, AYoungProcessReadBeforeItOpenedTheSocketIsReadAgain) {
    for (pid_t pid = 100; pid < 130; ++pid) proc.addProcess(pid, 100);
    proc.setNewestPid(129);
    EXPECT_EQ(find(1, 1h).pid, 0);
    clock.now += 1h;

    // Three programs start and are read, by the look-up for another request,
    // before they have a socket; then the first opens one and sends.
    proc.addProcess(40000, 3);
    proc.addProcess(40001, 3);
    proc.addProcess(40002, 100);
    proc.setNewestPid(40002);
    for (pid_t pid : {40000, 40001, 40002}) proc.setDescriptor(pid, 0, "/dev/null");
    EXPECT_EQ(find(2, 1h).pid, 0);
    proc.setDescriptor(40000, 3, "socket:[4242]");
    const long before = index.descriptorsRead();
    EXPECT_EQ(find(4242, 20us).pid, 40000);
    EXPECT_LE(index.descriptorsRead() - before, 7);  // the two small young ones, no more

    // Near misses: the young one with many descriptors is left to the
    // listing and the round through all processes, which this budget does
    // not reach; so is a small one no longer young.
    proc.setDescriptor(40002, 100, "socket:[4444]");
    EXPECT_EQ(find(4444, 20us).pid, 0);
    EXPECT_EQ(find(4444, 1h).pid, 40002);
    clock.now += YoungProcessAge + 1s;
    proc.setDescriptor(40001, 4, "socket:[4343]");
    EXPECT_EQ(find(4343, 20us).pid, 0);
    EXPECT_EQ(find(4343, 1h).pid, 40001);
}

TEST_F(SocketOwnerIndexTest, TheFirstLookUpReadsTheNewestProcessesFirstThoughPidsHaveWrapped) {
    // Long-running programs under high pids; since then the pids have
    // wrapped, and the newest program has a low one.
    proc.setPidMax(32768);
    for (pid_t pid = 32000; pid < 32030; ++pid) proc.addProcess(pid, 100);
    proc.addProcess(40, 10);
    proc.addProcess(50, 10);
    proc.setNewestPid(52);
    EXPECT_EQ(find(FakeProc::socketOf(40, 0), 1h).pid, 40);
    EXPECT_LE(index.descriptorsRead(), 20);  // 50, then 40; none of the old ones
}

TEST_F(SocketOwnerIndexTest, AnOwnerFoundLastIsReadBeforeTheProcessesNeverReadToTheEnd) {
    for (pid_t pid = 100; pid < 130; ++pid) proc.addProcess(pid, 100);
    proc.addProcess(40000, 5);
    proc.setNewestPid(40000);
    // The first look-up finds the newest program at once and leaves the
    // others unread.
    EXPECT_EQ(find(FakeProc::socketOf(40000, 0), 1h).pid, 40000);
    EXPECT_LE(index.descriptorsRead(), 5);

    // Long after, the same program opens another socket.
    clock.now += 1h;
    proc.setDescriptor(40000, 6, "socket:[777]");
    const long before = index.descriptorsRead();
    EXPECT_EQ(find(777, 50us).pid, 40000);
    EXPECT_LE(index.descriptorsRead() - before, 7);
}

TEST_F(SocketOwnerIndexTest, AnOwnerFoundLastLeavesHalfTheTimeToTheOthers) {
    // A big program found once, so among the owners found last.
    proc.addProcess(100, 1000);
    proc.setNewestPid(100);
    EXPECT_EQ(find(FakeProc::socketOf(100, 0), 1h).pid, 100);
    EXPECT_EQ(find(1, 1h).pid, 0);  // and read to the end
    clock.now += 1h;

    // A new program sends; the big one is read first, but not for all the
    // time there is.
    proc.addProcess(40000, 5);
    proc.setNewestPid(40000);
    EXPECT_EQ(find(FakeProc::socketOf(40000, 0), 400us).pid, 40000);
    EXPECT_EQ(clock.readsPastDeadline, 0);
}

TEST_F(SocketOwnerIndexTest, AThreadIsNotTakenForTheProcess) {
    proc.addProcess(100, 10);
    proc.setNewestPid(100);
    EXPECT_EQ(find(1, 1h).pid, 0);
    // A new thread of a new process, newer than the process itself; both
    // directories show the same descriptors.
    proc.addProcess(200, 10);
    proc.addThread(201, 200, 10);
    for (pid_t pid : {200, 201}) proc.setDescriptor(pid, 5, "socket:[555]");
    proc.setNewestPid(201);
    const SocketOwner owner = find(555, 1h);
    EXPECT_EQ(owner.pid, 200);
    EXPECT_EQ(owner.name, "prog200");
}

TEST_F(SocketOwnerIndexTest, AnAnswerIsCheckedBeforeItIsGiven) {
    for (pid_t pid = 100; pid < 110; ++pid) proc.addProcess(pid, 100);
    const unsigned long moved = FakeProc::socketOf(103, 20);
    ASSERT_EQ(find(moved, 1h).pid, 103);

    // The socket has gone to another process (passed over a Unix socket,
    // or closed and its inode number given again), none of them young.
    clock.now += 1h;
    proc.setDescriptor(103, 20, "/dev/null");
    proc.setDescriptor(107, 95, "socket:[" + std::to_string(moved) + "]");
    EXPECT_EQ(find(moved, 1h).pid, 107);

    // Held by no one any more.
    proc.setDescriptor(107, 95, "/dev/null");
    EXPECT_EQ(find(moved, 1h).pid, 0);
}

TEST_F(SocketOwnerIndexTest, AnEndedProcessIsForgottenAndItsPidTakenAgainIsANewProcess) {
    for (pid_t pid = 100; pid < 110; ++pid) proc.addProcess(pid, 100);
    const unsigned long gone = FakeProc::socketOf(105, 30);
    ASSERT_EQ(find(gone, 1h).pid, 105);

    proc.removeProcess(105);
    EXPECT_EQ(find(gone, 1h).pid, 0);

    // The pid comes back for another program, with descriptors of its own
    // (its directory has another inode), and is read first as new.
    clock.now += 1h;
    proc.addProcess(105, 5);
    proc.setDescriptor(105, 4, "socket:[777]");
    const long before = index.descriptorsRead();
    EXPECT_EQ(find(777, 100us).pid, 105);
    EXPECT_LE(index.descriptorsRead() - before, 5);
}

TEST_F(SocketOwnerIndexTest, InodeZeroAndAPassedDeadlineReadNothing) {
    proc.addProcess(100, 10);
    EXPECT_EQ(find(0, 1h).pid, 0);
    EXPECT_EQ(find(FakeProc::socketOf(100, 0), 0us).pid, 0);
    EXPECT_EQ(index.descriptorsRead(), 0);
    // The near miss: the same look-up with time to spare.
    EXPECT_EQ(find(FakeProc::socketOf(100, 0), 1h).pid, 100);
}

// --- the real /proc ---------------------------------------------------------

unsigned long inodeOf(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? static_cast<unsigned long>(info.st_ino) : 0;
}

// A child that opens a socket of its own, reports its inode and waits.
struct SocketChild {
    SocketChild() {
        int report[2];
        EXPECT_EQ(::pipe(report), 0);
        pid = ::fork();
        if (pid == 0) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            unsigned long inode = inodeOf(fd);
            (void)!::write(report[1], &inode, sizeof inode);
            ::pause();
            ::_exit(0);
        }
        ::close(report[1]);
        EXPECT_EQ(::read(report[0], &inode, sizeof inode), static_cast<ssize_t>(sizeof inode));
        ::close(report[0]);
    }
    ~SocketChild() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    pid_t pid = 0;
    unsigned long inode = 0;
};

// Time enough for the whole machine: here the answer matters, not the speed.
TimePoint farAhead() { return std::chrono::steady_clock::now() + 60s; }

TEST(SocketOwner, TheProgramsFoundLastDoNotHideTheRealOwner) {
    SocketOwnerIndex index;
    int own = -1;
    {
        SocketChild first;
        SocketChild second;
        own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // after the forks: only this process holds it
        ASSERT_GE(own, 0);
        // Each found in turn, so both are among the recent owners.
        EXPECT_EQ(index.find(first.inode, farAhead()).pid, first.pid);
        EXPECT_EQ(index.find(second.inode, farAhead()).pid, second.pid);
        EXPECT_EQ(index.find(first.inode, farAhead()).pid, first.pid);
        // A socket none of them holds is found where it is.
        EXPECT_EQ(index.find(inodeOf(own), farAhead()).pid, ::getpid());
    }
    // The recent owners are gone: their sockets are no one's any more, and
    // the lookup still finds this process's.
    EXPECT_EQ(index.find(inodeOf(own), farAhead()).pid, ::getpid());
    const SocketChild third;
    EXPECT_EQ(index.find(third.inode, farAhead()).pid, third.pid);
    EXPECT_EQ(index.find(0, farAhead()).pid, 0);
    ::close(own);
}

TEST(SocketOwner, ASocketOpenedLaterInAProcessTheIndexHasReadIsFound) {
    SocketOwnerIndex index;
    const int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(index.find(inodeOf(first), farAhead()).pid, ::getpid());
    const int later = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(index.find(inodeOf(later), farAhead()).pid, ::getpid());
    ::close(first);
    ::close(later);
}

}  // namespace
}  // namespace tarnwick
