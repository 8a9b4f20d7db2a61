// Runs the interception component with the real classifier, without the
// desktop program: installs the rules when they are missing, binds the
// queue, prints each log row to standard output as
// time \t caller \t content \t status, and takes rule changes on standard
// input, one per line:
//   black <entry> | white <entry> | site <entry> | ad <pattern>
// Each change applies from the next packet on; "ok" answers it.
//
// Exit codes: 0 after SIGTERM or SIGINT, 2 when the rules
// cannot be installed, 3 when interception cannot start.

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

#include "filter/classify.h"
#include "platform/linux/netfilter/netfilter_interceptor.h"
#include "poll_toolkit.h"

namespace {

using namespace tarnwick;

class PrintingLog : public BlockLogSink {
public:
    void appendRow(const BlockLogRow& row) override {
        std::printf("%s\t%s\t%s\t%s\n", row.time.c_str(), row.caller.c_str(), row.content.c_str(),
                    row.status.c_str());
        std::fflush(stdout);
    }
};

LocalTime localNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct Rules {
    RuleSet set;
    std::string siteText;
    std::vector<std::string> adPatterns;

    // One change; false when the line is not understood.
    bool apply(const std::string& line) {
        auto space = line.find(' ');
        if (space == std::string::npos) return false;
        std::string kind = line.substr(0, space), value = line.substr(space + 1);
        if (kind == "black") {
            set.customBlackText.append(value);
        } else if (kind == "white") {
            set.customWhiteText.append(value);
        } else if (kind == "site") {
            siteText += value + "|";
            set.siteListText.assign(siteText);
        } else if (kind == "ad") {
            adPatterns.push_back(value);
            set.adPatterns.assign(adPatterns);
        } else if (kind == "site-file") {
            siteText += readFile(value);
            set.siteListText.assign(siteText);
        } else if (kind == "ad-file") {
            std::istringstream lines(readFile(value));
            for (std::string p; std::getline(lines, p);)
                if (!p.empty()) adPatterns.push_back(p);
            set.adPatterns.assign(adPatterns);
        } else {
            return false;
        }
        return true;
    }
};

int usage() {
    std::fprintf(stderr,
                 "usage: tarnwick-interception-driver --provider FILE [--rule \"black HOST\"]...\n"
                 "       rules: black|white|site ENTRY, ad PATTERN, site-file FILE, ad-file FILE\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    std::string provider;
    Rules rules;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--provider" && i + 1 < argc) {
            provider = argv[++i];
        } else if (arg == "--rule" && i + 1 < argc) {
            if (!rules.apply(argv[++i])) return usage();
        } else {
            return usage();
        }
    }
    if (provider.empty()) return usage();

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);

    PollToolkit toolkit;
    auto interceptor = createNetfilterInterceptor(toolkit, ".");
    if (!interceptor->isInstalled() && !interceptor->install(provider)) {
        std::fprintf(stderr, "the rules cannot be installed\n");
        return 2;
    }
    PrintingLog log;
    bool started = interceptor->start([&](const InterceptedConnection& c, const InterceptedPacket& p) {
        return onPacketIntercepted(rules.set, log, localNow, c, p);
    });
    if (!started) {
        std::fprintf(stderr, "interception cannot start\n");
        return 3;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    bool running = true;
    toolkit.watchReadable(signalFd, [&] { running = false; });
    std::string pending;
    toolkit.watchReadable(STDIN_FILENO, [&] {
        char buf[4096];
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            toolkit.unwatchReadable(STDIN_FILENO);  // no more changes; keep running
            return;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            std::printf("%s\n", rules.apply(line) ? "ok" : "?");
            std::fflush(stdout);
        }
    });
    while (running) toolkit.runOnce(1000);
    return 0;
}
