// tarnwickd: the service that filters, without a window. It holds the
// interception, the rules and the settings, and serves the windows of the
// desktop users over its Unix socket (/run/tarnwick/tarnwick.sock). It runs
// in the foreground, as systemd starts it or from a terminal, until SIGTERM,
// SIGINT or SIGHUP.

#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/startup.h"
#include "platform/linux/end_signals.h"
#include "platform/linux/netfilter/netfilter_interceptor.h"
#include "platform/linux/process_privileges.h"
#include "platform/linux/service/bounded_output.h"
#include "platform/linux/service/descriptor_loop.h"
#include "platform/linux/service/service_os_services.h"
#include "platform/linux/service/service_socket.h"
#include "platform/readable_watch.h"
#include "service/filter_service.h"
#include "service/service_hub.h"

namespace {

constexpr const char* Usage =
    "usage: tarnwickd [--print-rows]\n"
    "  Filters every program's outgoing requests and serves the windows of the\n"
    "  members of the group tarnwick. Runs in the foreground; rows go to standard\n"
    "  output, except into the journal, unless --print-rows is given.\n";

// The interception component's reads on the service's poll loop.
class LoopReadableWatch : public tarnwick::ReadableWatch {
public:
    explicit LoopReadableWatch(tarnwick::PollLoop& loop) : loop_(loop) {}
    void watchReadable(std::intptr_t handle, std::function<void()> onReadable) override {
        loop_.watchReadable(static_cast<int>(handle), std::move(onReadable));
    }
    void unwatchReadable(std::intptr_t handle) override { loop_.unwatchReadable(static_cast<int>(handle)); }

private:
    tarnwick::PollLoop& loop_;
};

tarnwick::LogRow wireRow(const tarnwick::BlockLogRow& row) {
    return tarnwick::LogRow{row.time, row.caller, row.content, row.status, row.host, row.byPath};
}

// Whether standard output is the journal's stream (systemd names it in
// JOURNAL_STREAM as "device:inode").
bool outputIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat info {};
    if (::fstat(STDOUT_FILENO, &info) != 0) return false;
    return info.st_dev == device && info.st_ino == inode;
}

// Tells systemd (Type=notify) that the socket listens.
void notifyReady() {
    const char* place = std::getenv("NOTIFY_SOCKET");
    if (!place || (place[0] != '/' && place[0] != '@')) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(place);
    if (length >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, place, length);
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const char message[] = "READY=1";
    ::sendto(fd, message, sizeof message - 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    // Nothing the service writes (its files, the socket's folder) may be
    // writable by others, whatever umask it was given.
    ::umask(::umask(0) | 022);
    // A window or a reader of standard output that is gone never ends it.
    ::signal(SIGPIPE, SIG_IGN);
    if (const std::string refusal = tarnwick::privilegeRefusal(tarnwick::currentProcessPrivileges());
        !refusal.empty()) {
        std::fprintf(stderr, "%s\n", refusal.c_str());
        return 1;
    }
    bool printRows = !outputIsJournal();
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--print-rows") {
            printRows = true;
        } else if (argument == "--help") {
            std::fputs(Usage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "tarnwickd: unknown argument %s\n%s", argument.c_str(), Usage);
            return 2;
        }
    }

    tarnwick::PollLoop loop;
    LoopReadableWatch readable(loop);
    tarnwick::ServiceOsServices os;
    const std::string programDirectory = os.programDirectory();
    tarnwick::FilterService service(os, [&readable, programDirectory] {
        return tarnwick::createNetfilterInterceptor(readable, programDirectory);
    });
    const tarnwick::ServiceStart started = service.start();
    if (started == tarnwick::ServiceStart::AlreadyRunning) {
        std::fprintf(stderr, "tarnwickd: %s\n", tarnwick::AlreadyRunningMessage);
        return 1;
    }
    // The database's file text and its decoded site list are gone once the
    // rules are built: the allocator gives their pages back to the system
    // rather than keep them for allocations that never come.
    ::malloc_trim(0);

    tarnwick::ListenOutcome listening = tarnwick::ServiceListener::open(tarnwick::ServiceSocketPlace{});
    if (!listening.listener) {
        std::fprintf(stderr, "tarnwickd: the windows' socket cannot be opened: %s\n", listening.reason.c_str());
        return 1;
    }
    if (!listening.listener->group())
        std::fprintf(stderr, "tarnwickd: there is no group %s: only root's windows can connect\n",
                     tarnwick::ServiceGroupName);

    tarnwick::ServiceHub hub(service);
    tarnwick::ServiceEndpoint endpoint(std::move(listening.listener), hub, loop);
    std::unique_ptr<tarnwick::BoundedOutput> rows;
    if (printRows) rows = std::make_unique<tarnwick::BoundedOutput>(STDOUT_FILENO);
    service.setRowReceiver([&hub, &rows](const tarnwick::BlockLogRow& row) {
        hub.publishRow(wireRow(row));
        if (rows) rows->writeLine(tarnwick::rowLine(row));
    });

    bool endAsked = false;
    const int endSignals = tarnwick::catchEndSignals();
    if (endSignals >= 0)
        loop.watchReadable(endSignals, [&endAsked, endSignals] {
            tarnwick::drainEndSignals(endSignals);
            endAsked = true;
        });
    notifyReady();
    while (!endAsked) loop.runOnce(-1);
    if (endSignals >= 0) loop.unwatchReadable(endSignals);
    service.setRowReceiver(nullptr);
    return 0;
}
