// What a row's caller look-up costs when any local program can make it
// expensive: idle processes holding many files each (300 x 1,000 unless
// given), and requests sent by fresh processes, which no cache knows. Each
// kind of look-up runs both ways side by side, as the program makes them
// (socket diagnostics included): by the kernel's record of who made each
// socket, and by the /proc index alone (as on a kernel that refuses the
// record). Prints per kind and way the share answered right and the median
// and longest elapsed time, and the rows per second the median allows.
//
// Root: it loads the record and runs in a network namespace of its own
// (its senders connect on that namespace's loopback).
//
//     build/bench/platform/caller_lookup_harness [processes] [files]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/netfilter/run_program.h"
#include "platform/linux/callers/socket_owner.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarnwick::CallerLookup;
using tarnwick::FlowKey;

// A child that holds `files` descriptors of /dev/null and waits; it says
// when it has opened them all.
pid_t idleProcess(int files, int ready) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(files) + 16);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const int null = ::open("/dev/null", O_RDONLY);
    for (int i = 1; i < files; ++i) ::dup(null);
    (void)!::write(ready, "x", 1);
    ::pause();
    ::_exit(0);
}

FlowKey flowOf(int fd) {
    sockaddr_in local{}, remote{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    length = sizeof remote;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length);
    FlowKey flow;
    flow.family = 4;
    std::memcpy(flow.local.data(), &local.sin_addr, 4);
    std::memcpy(flow.remote.data(), &remote.sin_addr, 4);
    flow.localPort = ntohs(local.sin_port);
    flow.remotePort = ntohs(remote.sin_port);
    return flow;
}

// A fresh child that connects to the listener and sends a request; with
// closing, it closes the socket at once and ends. Its pid and the flow.
std::pair<pid_t, FlowKey> freshSender(const sockaddr_in& listener, bool closing) {
    int report[2];
    if (::pipe(report) != 0) return {0, {}};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&listener), sizeof listener);
        (void)!::write(fd, "GET / HTTP/1.1\r\n\r\n", 18);
        const FlowKey flow = flowOf(fd);
        if (closing) ::close(fd);
        (void)!::write(report[1], &flow, sizeof flow);
        if (closing) ::_exit(0);
        ::pause();
        ::_exit(0);
    }
    FlowKey flow;
    (void)!::read(report[0], &flow, sizeof flow);
    ::close(report[0]);
    ::close(report[1]);
    if (closing) ::waitpid(pid, nullptr, 0);
    return {pid, flow};
}

void end(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

struct Figures {
    std::vector<double> ms;
    int right = 0;

    std::string text() const {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        const double median = sorted[sorted.size() / 2];
        char out[160];
        std::snprintf(out, sizeof out, "%3d/%zu right, median %.3f ms, longest %.3f ms, %6.0f rows/s", right,
                      sorted.size(), median, sorted.back(), 1000.0 / median);
        return out;
    }
};

struct Way {
    const char* name;
    CallerLookup& callers;
};

void timed(CallerLookup& callers, Figures& figures, const FlowKey& flow, const std::string& expected) {
    const auto started = Clock::now();
    const CallerLookup::Answer answer = callers.find(flow);
    figures.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    figures.right += answer.text == expected;
}

std::string ownName() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    const std::string exe(path, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    return exe.substr(exe.rfind('/') + 1);
}

}  // namespace

int main(int argc, char** argv) {
    const int processes = argc > 1 ? std::atoi(argv[1]) : 300;
    const int files = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int lookUps = 200;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root: it loads the kernel's record and makes a network namespace\n");
        return 77;
    }
    if (::unshare(CLONE_NEWNET) != 0 ||
        tarnwick::runProgram(tarnwick::findSystemTool("ip"), {"link", "set", "lo", "up"}) != 0) {
        std::fprintf(stderr, "cannot make a network namespace: %s\n", std::strerror(errno));
        return 1;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener, 4096);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    int ready[2];
    if (::pipe(ready) != 0) return 1;
    std::vector<pid_t> idle;
    for (int i = 0; i < processes; ++i) idle.push_back(idleProcess(files, ready[1]));
    for (int i = 0; i < processes; ++i) {
        char c;
        (void)!::read(ready[0], &c, 1);
    }
    std::printf("%d idle processes holding %d files each\n", processes, files);

    // As the program has them: the record and the /proc index behind it,
    // and the /proc index alone.
    CallerLookup recorded(tarnwick::SocketCreators::load());
    CallerLookup procOnly(tarnwick::SocketCreators{});
    std::printf("record: %s\n", recorded.description().c_str());
    Way ways[] = {{"by the kernel's record", recorded}, {"by /proc alone", procOnly}};
    // Each index's first look-up, which reads the whole machine once.
    for (Way& way : ways) way.callers.find(FlowKey{});

    const char* kinds[] = {"a fresh process's socket", "the same socket again",
                           "a fresh process that closed it and ended"};
    Figures figures[3][2];
    const std::string name = ownName();
    for (int i = 0; i < lookUps; ++i) {
        // Alternating which way goes first, so neither gains from the other
        // having read /proc just before.
        const int first = i % 2;
        const auto [pid, flow] = freshSender(address, false);
        const std::string expected = name + " (" + std::to_string(pid) + ")";
        for (int w : {first, 1 - first}) timed(ways[w].callers, figures[0][w], flow, expected);
        for (int w : {first, 1 - first}) timed(ways[w].callers, figures[1][w], flow, expected);
        end(pid);

        // Gone before its row is written: only the record still knows it, by
        // the name the kernel had for it.
        const auto [gonePid, goneFlow] = freshSender(address, true);
        const std::string goneExpected = name.substr(0, 15) + " (" + std::to_string(gonePid) + ")";
        for (int w : {first, 1 - first}) timed(ways[w].callers, figures[2][w], goneFlow, goneExpected);
    }
    std::printf("%-42s | %-72s | %s\n", "look-up", ways[0].name, ways[1].name);
    for (int k = 0; k < 3; ++k)
        std::printf("%-42s | %-72s | %s\n", kinds[k], figures[k][0].text().c_str(), figures[k][1].text().c_str());

    for (pid_t pid : idle) end(pid);
    return 0;
}
