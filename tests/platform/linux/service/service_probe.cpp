// A window's side of the service's socket, run by the socket tests as
// another user: connects, says hello, and prints what came of it, one line
// per event:
//
//   connect not-permitted | connect not-running | connect failed
//   refused <verdict> <message>
//   accepted
//   startup-fault <message>         (when the service's startup failed)
//   answer <request> <outcome>      (after "add")
//   black <entries joined by ",">   (the black list once the answer came)
//   closed                          (the service closed first)
//
//   service_probe SOCKET_PATH [add ENTRY]

#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/linux/service/service_socket.h"
#include "service/service_protocol.h"

using namespace tarnwick;

namespace {

constexpr int WaitMs = 60000;  // a generous bound on each wait; the test has its own

bool sendAll(int fd, const std::string& bytes) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, WaitMs) <= 0) return false;
        const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "add")) {
        std::fprintf(stderr, "usage: service_probe SOCKET_PATH [add ENTRY]\n");
        return 2;
    }
    const std::string entry = argc == 4 ? argv[3] : "";
    ConnectOutcome connection = connectToService(argv[1]);
    if (connection.fault != ConnectFault::None) {
        std::printf("connect %s\n", connection.fault == ConnectFault::NotPermitted ? "not-permitted"
                                    : connection.fault == ConnectFault::NotRunning ? "not-running"
                                                                                   : "failed");
        return 0;
    }
    const int fd = connection.fd.get();
    // A refusing service may have closed before the hello arrives: its
    // answer is still there to read.
    sendAll(fd, encodeMessage(Hello{}));

    MessageReader reader(Receiver::Window);
    std::vector<std::string> black;
    bool asked = false;
    char buffer[16384];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, WaitMs) <= 0) {
            std::printf("timeout\n");
            return 1;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) {
            std::printf("closed\n");
            return 0;
        }
        std::string_view input(buffer, static_cast<std::size_t>(got));
        for (;;) {
            ReadStep step = reader.read(input);
            if (step.fault != ReadFault::None) {
                std::printf("fault %d\n", static_cast<int>(step.fault));
                return 1;
            }
            if (!step.message) break;
            if (const auto* answer = std::get_if<HelloAnswer>(&*step.message)) {
                if (answer->verdict != HelloVerdict::Accepted) {
                    std::printf("refused %d %s\n", static_cast<int>(answer->verdict), answer->message.c_str());
                    return 0;
                }
                std::printf("accepted\n");
                std::fflush(stdout);
            } else if (const auto* state = std::get_if<ServiceState>(&*step.message)) {
                if (!state->startupFault.empty()) std::printf("startup-fault %s\n", state->startupFault.c_str());
                std::fflush(stdout);
            } else if (const auto* piece = std::get_if<ListContent>(&*step.message)) {
                if (piece->kind != ListKind::Black) continue;
                if (piece->first == 0) black.clear();
                black.insert(black.end(), piece->entries.begin(), piece->entries.end());
                if (black.size() < piece->total) continue;
                if (entry.empty()) return 0;  // greeted: enough
                if (!asked) {
                    asked = true;
                    sendAll(fd, encodeMessage(AddEntry{7, ListKind::Black, entry}));
                }
            } else if (const auto* answer = std::get_if<OperationAnswer>(&*step.message)) {
                std::string joined;
                for (const std::string& e : black) joined += (joined.empty() ? "" : ",") + e;
                std::printf("answer %u %d\nblack %s\n", answer->request, static_cast<int>(answer->outcome),
                            joined.c_str());
                return 0;
            }
        }
    }
}
