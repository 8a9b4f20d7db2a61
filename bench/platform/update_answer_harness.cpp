// The update check against answers that could stall the program: a notice
// of 20 MB and a body that never ends, from a local https server (a CA made
// for the run, trusted through the client's setting), with an ordinary
// notice to compare. The real HTTP client, the real update check and the Qt
// toolkit; while the answer comes, requests keep going through the GUI
// thread's event loop (as the interception's packets do), one every 5 ms.
//
// Prints per answer: when the check ended, whether a box was shown (and how
// many characters), the requests answered meanwhile with their median and
// longest wait, and how much the resident memory rose at its peak.
//
//     build/bench/platform/update_answer_harness
//
// Runs under the offscreen platform unless QT_QPA_PLATFORM says otherwise.

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "filter/classify.h"
#include "platform/linux/linux_os_services.h"
#include "platform/qt/qt_toolkit.h"
#include "settings/update_checker.h"
#include "tls_loopback_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarnwick::testing::LoopbackAnswer;
long statusKib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    return 0;
}

// Sets the peak resident size back to the present one.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

class SinkCounter : public tarnwick::BlockLogSink {
public:
    void appendRow(const tarnwick::BlockLogRow&) override { ++rows; }
    long rows = 0;
};

class FixedConnection : public tarnwick::InterceptedConnection {
public:
    std::string callerText() const override { return "client (1)"; }
};

class TextPacket : public tarnwick::InterceptedPacket {
public:
    explicit TextPacket(std::string text) : text_(std::move(text)) {}
    std::string_view packetText() const override { return text_; }

private:
    std::string text_;
};

// Sends a request every 5 ms over a socket pair whose other end the GUI
// thread watches, and notes how long each took to come back.
class RequestFeeder {
public:
    explicit RequestFeeder(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~RequestFeeder() { stop(); }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::vector<double> waitsMs() const { return waits_; }

private:
    void run() {
        while (!stopping_) {
            const auto sent = Clock::now();
            const char request = 'r';
            if (::send(fd_, &request, 1, MSG_NOSIGNAL) != 1) return;
            char answer = 0;
            // The GUI thread may be held up for minutes; the wait is what
            // is measured.
            while (!stopping_ && ::recv(fd_, &answer, 1, MSG_DONTWAIT) != 1) std::this_thread::sleep_for(200us);
            if (stopping_) return;
            waits_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            std::this_thread::sleep_for(5ms);
        }
    }

    int fd_;
    std::atomic<bool> stopping_{false};
    std::vector<double> waits_;
    std::thread thread_;
};

struct Scenario {
    const char* name;
    LoopbackAnswer answer;
};

std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

void run(const Scenario& scenario, tarnwick::QtToolkit& toolkit, const tarnwick::testing::TestCertificateAuthority& ca,
         const tarnwick::testing::TestCertificate& certificate) {
    tarnwick::testing::TlsLoopbackServer server(&certificate, scenario.answer);
    bool answered = false;
    tarnwick::LinuxOsServicesOptions options;
    options.postToGuiThread = [&toolkit, &answered](std::function<void()> fn) {
        toolkit.postToGuiThread([fn = std::move(fn), &answered] {
            fn();
            answered = true;
        });
    };
    options.trustedCaFile = ca.pemFile();
    tarnwick::LinuxOsServices os(std::move(options));
    tarnwick::AppState state;
    state.dataDateText = "2026-04-01";
    state.rules.customBlackText.append("black.test");
    tarnwick::UpdateChecker checker(toolkit, os, "http://127.0.0.1:" + std::to_string(server.port()), tarnwick::UpdateCheckState{state.updateTickCount, state.dataDateText});
    tarnwick::FormSpec form;
    form.name = "Harness";
    form.width = 300;
    form.height = 200;
    std::unique_ptr<tarnwick::Window> window = toolkit.loadWindow(form, tarnwick::FormEvents{});

    // The requests: each one a packet judged on the GUI thread.
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    SinkCounter sink;
    FixedConnection connection;
    const TextPacket passed("GET /index.html HTTP/1.1\r\nHost: plain.test\r\n\r\n");
    const auto localTime = [] { return tarnwick::LocalTime{2026, 5, 1, 9, 5, 3}; };
    toolkit.watchReadable(pair[0], [&] {
        char request = 0;
        while (::recv(pair[0], &request, 1, MSG_DONTWAIT) == 1) {
            tarnwick::onPacketIntercepted(state.rules, sink, localTime, connection, passed);
            ::send(pair[0], &request, 1, MSG_NOSIGNAL);
        }
    });

    // A box that appears is noted and closed.
    std::size_t boxCharacters = 0;
    bool boxShown = false;
    QTimer closer;
    closer.setInterval(50);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            boxShown = true;
            boxCharacters = static_cast<std::size_t>(box->text().size());
            box->done(0);
        }
    });
    closer.start();

    resetPeak();
    const long rssBefore = statusKib("VmRSS");
    RequestFeeder feeder(pair[1]);
    const auto warm = Clock::now();
    while (Clock::now() - warm < 100ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const auto started = Clock::now();
    checker.checkNow(*window);
    while (!answered && Clock::now() - started < 120s) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const double endedAfter = std::chrono::duration<double>(Clock::now() - started).count();
    const auto settle = Clock::now();
    while (Clock::now() - settle < 200ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    feeder.stop();
    const long peak = statusKib("VmHWM");
    toolkit.unwatchReadable(pair[0]);
    ::close(pair[0]);
    ::close(pair[1]);

    std::vector<double> waits = feeder.waitsMs();
    std::sort(waits.begin(), waits.end());
    const double median = waits.empty() ? 0 : waits[waits.size() / 2];
    const double longest = waits.empty() ? 0 : waits.back();
    std::printf("%-26s check ended after %6.2f s; box: %s", scenario.name, endedAfter, boxShown ? "shown" : "none");
    if (boxShown) std::printf(" (%zu characters)", boxCharacters);
    std::printf("; %zu requests answered meanwhile, median %.2f ms, longest %.1f ms; peak memory %+.1f MB; "
                "%.1f MB sent by the server\n",
                waits.size(), median, longest, (peak - rssBefore) / 1024.0, server.bytesSent / 1048576.0);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    tarnwick::QtToolkit toolkit;
    const tarnwick::testing::TestCertificateAuthority ca;
    const tarnwick::testing::TestCertificate certificate = ca.issue("IP:127.0.0.1");

    const std::string start = "2099-01-01@@";
    const std::string filler(16384, 'x');
    const std::size_t twentyMegabytes = 20u << 20;
    const std::string okHead = "HTTP/1.1 200 OK\r\nContent-Length: ";
    const std::string ordinary = start + "新数据\r\n请更新@@x";
    const std::string longNotice = start + repeated("新", 20000) + "@@x";
    const Scenario scenarios[] = {
        {"ordinary notice", LoopbackAnswer::whole(okHead + std::to_string(ordinary.size()) + "\r\n\r\n" + ordinary)},
        {"60 KB notice", LoopbackAnswer::whole(okHead + std::to_string(longNotice.size()) + "\r\n\r\n" + longNotice)},
        {"20 MB notice",
         LoopbackAnswer::streamed(okHead + std::to_string(start.size() + twentyMegabytes + 3) + "\r\n\r\n" + start,
                                  filler, twentyMegabytes, "@@x")},
        {"20 MB notice, no length",
         LoopbackAnswer::streamed("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + start, filler, twentyMegabytes,
                                  "@@x")},
        {"endless notice",
         LoopbackAnswer::endless("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + start, filler, std::size_t{1} << 40)},
    };
    for (const Scenario& scenario : scenarios) run(scenario, toolkit, ca, certificate);
    return 0;
}
