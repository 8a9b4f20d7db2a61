// The owner of a socket is looked up among the programs found last before
// the whole system is scanned; the answer must still be the process that
// holds the socket now.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/netfilter/socket_owner.h"

namespace tarnwick {
namespace {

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

TEST(SocketOwner, TheProgramsFoundLastDoNotHideTheRealOwner) {
    int own = -1;
    {
        SocketChild first;
        SocketChild second;
        own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // after the forks: only this process holds it
        ASSERT_GE(own, 0);
        // Each found in turn, so both are among the recent owners.
        EXPECT_EQ(socketOwner(first.inode).pid, first.pid);
        EXPECT_EQ(socketOwner(second.inode).pid, second.pid);
        EXPECT_EQ(socketOwner(first.inode).pid, first.pid);
        // A socket none of them holds is found where it is.
        EXPECT_EQ(socketOwner(inodeOf(own)).pid, ::getpid());
    }
    // The recent owners are gone: their sockets are no one's any more, and
    // the lookup still finds this process's.
    EXPECT_EQ(socketOwner(inodeOf(own)).pid, ::getpid());
    const SocketChild third;
    EXPECT_EQ(socketOwner(third.inode).pid, third.pid);
    EXPECT_EQ(socketOwner(0).pid, 0);
    ::close(own);
}

}  // namespace
}  // namespace tarnwick
