// What a row's caller look-up costs when any local program can make it
// expensive: idle processes holding many files each (300 x 1,000 unless
// given), and requests sent by fresh processes, which no cache knows. Prints
// per kind of look-up the share answered right and the median and longest
// elapsed time, and the rows per second the median allows.
//
//     build/bench/platform/caller_lookup_harness [processes] [files]

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/linux/netfilter/socket_owner.h"

namespace {

using Clock = std::chrono::steady_clock;

unsigned long inodeOf(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? static_cast<unsigned long>(info.st_ino) : 0;
}

// A child that holds `files` descriptors of /dev/null and waits.
pid_t idleProcess(int files) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(files) + 16);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const int null = ::open("/dev/null", O_RDONLY);
    for (int i = 1; i < files; ++i) ::dup(null);
    ::pause();
    ::_exit(0);
}

// A fresh child with a socket: its pid and the socket's inode.
std::pair<pid_t, unsigned long> freshSender() {
    int report[2];
    if (::pipe(report) != 0) return {0, 0};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const unsigned long inode = inodeOf(::socket(AF_INET, SOCK_STREAM, 0));
        (void)!::write(report[1], &inode, sizeof inode);
        ::pause();
        ::_exit(0);
    }
    unsigned long inode = 0;
    (void)!::read(report[0], &inode, sizeof inode);
    ::close(report[0]);
    ::close(report[1]);
    return {pid, inode};
}

void end(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

struct Figures {
    std::vector<double> ms;
    int found = 0;
};

void print(const char* kind, Figures f) {
    std::sort(f.ms.begin(), f.ms.end());
    const double median = f.ms[f.ms.size() / 2];
    std::printf("%-46s %3d/%zu answered right; median %.3f ms, longest %.3f ms; %.0f rows per second at the median\n", kind,
                f.found, f.ms.size(), median, f.ms.back(), 1000.0 / median);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int processes = argc > 1 ? std::atoi(argv[1]) : 300;
    const int files = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int lookUps = 200;
    std::vector<pid_t> idle;
    for (int i = 0; i < processes; ++i) idle.push_back(idleProcess(files));
    ::usleep(500000);  // all of them have opened their files
    std::printf("%d idle processes holding %d files each\n", processes, files);

    // Deadlines as the program reads them: the thread's processor time, or
    // a fiftieth of the elapsed time on a busy machine.
    tarnwick::SocketOwnerIndex index;
    tarnwick::LookUpClock lookUpClock;
    index.setBudgetClock([&lookUpClock] { return lookUpClock(); });
    // The first look-up reads the whole machine once.
    index.find(1, Clock::time_point{} + std::chrono::seconds(60));

    const auto timed = [&](Figures& f, unsigned long inode, pid_t expected, Clock::duration budget) {
        const auto started = Clock::now();
        lookUpClock = tarnwick::LookUpClock();
        const tarnwick::SocketOwner owner = index.find(inode, Clock::time_point{} + budget);
        f.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        f.found += owner.pid == expected;
    };

    Figures fresh, known, unheld;
    for (int i = 0; i < lookUps; ++i) {
        const auto [pid, inode] = freshSender();
        timed(fresh, inode, pid, tarnwick::CallerLookupBudget);
        timed(known, inode, pid, tarnwick::CallerLookupBudget);
        end(pid);
        timed(unheld, 1, 0, tarnwick::CallerLookupBudget);  // no one holds it: the whole budget
    }
    print("a fresh process's socket", fresh);
    print("the same socket again (in the index)", known);
    print("a socket no one holds (the budget spent)", unheld);

    for (pid_t pid : idle) end(pid);
    return 0;
}
