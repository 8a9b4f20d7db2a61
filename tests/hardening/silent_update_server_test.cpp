// The update check against servers that do not answer as they should: one
// that accepts the connection and never answers, and hostile ones whose
// answer is huge, never ends, or comes from a server the check cannot trust.
// The real HTTP GET of the Linux services, the real update check, and
// packets handled on the GUI thread all the while. The check gives up
// silently, reads no more than it may, and shows at most a short notice.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "filter/classify.h"
#include "platform/linux/linux_os_services.h"
#include "platform/memory/memory_toolkit.h"
#include "settings/update_checker.h"
#include "tls_loopback_server.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Accepts every connection on a loopback port and never sends a byte.
class SilentServer {
public:
    SilentServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int client = ::accept(listener_, nullptr, nullptr);
                if (client < 0) return;
                ++accepted;
                held_.push_back(client);
            }
        });
    }
    ~SilentServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
        for (int fd : held_) ::close(fd);
    }
    std::string site() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::atomic<int> accepted{0};

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::vector<int> held_;
};

class PostedQueue {
public:
    void post(std::function<void()> fn) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    int runPosted() {
        std::deque<std::function<void()>> taken;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            taken.swap(queue_);
        }
        for (auto& fn : taken) fn();
        return static_cast<int>(taken.size());
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};

class MemorySink : public BlockLogSink {
public:
    void appendRow(const BlockLogRow&) override { ++rows; }
    long rows = 0;
};

class FixedConnection : public InterceptedConnection {
public:
    std::string callerText() const override { return "client (1)"; }
};

class TextPacket : public InterceptedPacket {
public:
    explicit TextPacket(std::string text) : text_(std::move(text)) {}
    std::string_view packetText() const override { return text_; }

private:
    std::string text_;
};

TEST(SilentUpdateServer, PacketsKeepFlowingAndTheCheckGivesUpSilently) {
    SilentServer server;
    PostedQueue gui;
    LinuxOsServicesOptions options;
    options.postToGuiThread = [&gui](std::function<void()> fn) { gui.post(std::move(fn)); };
    LinuxOsServices os(std::move(options));
    MemoryToolkit toolkit;
    AppState state;
    state.dataDateText = "2026-04-01";
    state.rules.customBlackText.append("black.test");
    UpdateChecker checker(toolkit, os, server.site(), UpdateCheckState{state.updateTickCount, state.dataDateText});
    std::unique_ptr<Window> window = toolkit.loadWindow(FormSpec{}, FormEvents{});
    window->setTimerInterval(UpdateTimer, UpdateTimerInterval);

    for (int i = 0; i < UpdateTickLimit; ++i) checker.onTick(*window);
    const auto started = std::chrono::steady_clock::now();

    // The GUI thread handles packets while the fetch waits; the answer, when
    // it comes, is posted to it.
    MemorySink sink;
    FixedConnection connection;
    const TextPacket blocked("GET / HTTP/1.1\r\nHost: black.test\r\n\r\n");
    const TextPacket passed("GET /x HTTP/1.1\r\nHost: plain.test\r\n\r\n");
    const auto clock = [] { return LocalTime{2026, 5, 1, 9, 5, 3}; };
    long handled = 0;
    auto longestGap = std::chrono::steady_clock::duration::zero();
    auto last = std::chrono::steady_clock::now();
    int answers = 0;
    while (answers == 0 && std::chrono::steady_clock::now() - started < 60s) {
        ASSERT_EQ(onPacketIntercepted(state.rules, sink, clock, connection, blocked), Decision::Block);
        ASSERT_EQ(onPacketIntercepted(state.rules, sink, clock, connection, passed), Decision::Pass);
        handled += 2;
        answers += gui.runPosted();
        const auto now = std::chrono::steady_clock::now();
        longestGap = std::max(longestGap, now - last);
        last = now;
        if (handled % 1000 == 0) std::this_thread::sleep_for(1ms);
    }
    const auto waited = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(answers, 1);
    EXPECT_EQ(server.accepted.load(), 1);
    EXPECT_GE(waited, std::chrono::milliseconds(UpdateFetchTimeout) - 1s) << "gave up before its time";
    EXPECT_TRUE(toolkit.messages.empty()) << "a failed check shows nothing";
    EXPECT_EQ(sink.rows, handled / 2);
    // Never held up for long: the fetch does not wait on this thread.
    EXPECT_LT(longestGap, 1s);
    std::printf("silent server: gave up after %.1f s; %ld packets handled meanwhile, longest pause %.1f ms\n",
                std::chrono::duration<double>(waited).count(), handled,
                std::chrono::duration<double, std::milli>(longestGap).count());

    // The timer stays stopped: nothing is retried in this run.
    EXPECT_EQ(static_cast<MemoryWindow&>(*window).timerInterval(UpdateTimer), 0);
}

// The process's resident memory in KiB (field "VmRSS" or "VmHWM").
long memoryKib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return 0;
}

enum class Server { Trusted, OtherAuthority, PlainHttp };

struct HostileCase {
    const char* name;
    testing::LoopbackAnswer answer;
    Server server;
    std::string expectedNotice;  // empty: no box
};

std::string okAnswer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

constexpr std::size_t TwentyMegabytes = 20u << 20;
const std::string NoticeStart = "2099-01-01@@";
// 20 MB is a whole number of these.
const std::string Filler(16384, 'x');

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostileUpdateServer : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileUpdateServer, NoMoreIsReadThanAllowedAndAtMostAShortNoticeIsShown) {
    const HostileCase& c = GetParam();
    testing::TestCertificateAuthority authority;
    testing::TestCertificateAuthority stranger("Some other CA");
    const testing::TestCertificate certificate =
        (c.server == Server::OtherAuthority ? stranger : authority).issue("IP:127.0.0.1");
    testing::TlsLoopbackServer server(c.server == Server::PlainHttp ? nullptr : &certificate, c.answer);

    PostedQueue gui;
    LinuxOsServicesOptions options;
    options.postToGuiThread = [&gui](std::function<void()> fn) { gui.post(std::move(fn)); };
    options.trustedCaFile = authority.pemFile();
    LinuxOsServices os(std::move(options));
    MemoryToolkit toolkit;
    AppState state;
    state.dataDateText = "2026-04-01";
    state.rules.customBlackText.append("black.test");
    // The site's address says http; the check asks over https all the same.
    UpdateChecker checker(toolkit, os, "http://127.0.0.1:" + std::to_string(server.port()), UpdateCheckState{state.updateTickCount, state.dataDateText});
    std::unique_ptr<Window> window = toolkit.loadWindow(FormSpec{}, FormEvents{});
    window->setTimerInterval(UpdateTimer, UpdateTimerInterval);
    const long rssBefore = memoryKib("VmRSS");

    for (int i = 0; i < UpdateTickLimit; ++i) checker.onTick(*window);
    const auto started = std::chrono::steady_clock::now();
    MemorySink sink;
    FixedConnection connection;
    const TextPacket blocked("GET / HTTP/1.1\r\nHost: black.test\r\n\r\n");
    const TextPacket passed("GET /x HTTP/1.1\r\nHost: plain.test\r\n\r\n");
    const auto clock = [] { return LocalTime{2026, 5, 1, 9, 5, 3}; };
    long handled = 0;
    int answers = 0;
    auto longestGap = std::chrono::steady_clock::duration::zero();
    auto last = started;
    while (answers == 0 && std::chrono::steady_clock::now() - started < 60s) {
        ASSERT_EQ(onPacketIntercepted(state.rules, sink, clock, connection, blocked), Decision::Block);
        ASSERT_EQ(onPacketIntercepted(state.rules, sink, clock, connection, passed), Decision::Pass);
        handled += 2;
        answers += gui.runPosted();
        const auto now = std::chrono::steady_clock::now();
        longestGap = std::max(longestGap, now - last);
        last = now;
        if (handled % 1000 == 0) std::this_thread::sleep_for(1ms);
    }
    const long rssAfter = memoryKib("VmRSS");

    EXPECT_EQ(answers, 1);
    EXPECT_EQ(sink.rows, handled / 2);
    EXPECT_EQ(server.accepted.load(), 1);
    // The socket buffers hold some more than the check reads, never the
    // whole of what the server offers.
    EXPECT_LT(server.bytesSent.load(), 24u << 20);
    if (c.expectedNotice.empty()) {
        EXPECT_TRUE(toolkit.messages.empty()) << toolkit.messages[0].text.size() << " bytes shown";
    } else {
        ASSERT_EQ(toolkit.messages.size(), 1u);
        EXPECT_EQ(toolkit.messages[0].text, c.expectedNotice);
    }
    std::printf("%s: answered after %.2f s; %ld packets handled meanwhile, longest pause %.1f ms; "
                "%zu bytes sent; RSS %+ld KiB\n",
                c.name, std::chrono::duration<double>(last - started).count(), handled,
                std::chrono::duration<double, std::milli>(longestGap).count(), server.bytesSent.load(),
                rssAfter - rssBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HostileUpdateServer,
    ::testing::Values(
        // A notice of 20 MB, announced as such: refused before its body.
        HostileCase{"TwentyMegabytesAnnounced",
                    testing::LoopbackAnswer::streamed(
                        "HTTP/1.1 200 OK\r\nContent-Length: " +
                            std::to_string(NoticeStart.size() + TwentyMegabytes + 3) + "\r\n\r\n" + NoticeStart,
                        Filler, TwentyMegabytes, "@@x"),
                    Server::Trusted, ""},
        // The same without a length: read up to the limit and dropped.
        HostileCase{"TwentyMegabytesUnannounced",
                    testing::LoopbackAnswer::streamed("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + NoticeStart,
                                                      Filler, TwentyMegabytes, "@@x"),
                    Server::Trusted, ""},
        // A body that never ends (64 MB, then the connection held open).
        HostileCase{"Endless",
                    testing::LoopbackAnswer::endless("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + NoticeStart,
                                                     Filler, 64u << 20),
                    Server::Trusted, ""},
        // Under the limit: shown, cut after 2,000 characters.
        HostileCase{"LongNotice", testing::LoopbackAnswer::whole(okAnswer(NoticeStart + repeated("新", 20000) + "@@x")),
                    Server::Trusted, repeated("新", 2000)},
        HostileCase{"OrdinaryNotice", testing::LoopbackAnswer::whole(okAnswer(NoticeStart + "新数据\r\n请更新@@x")),
                    Server::Trusted, "新数据\r\n请更新"},
        // Anyone on the path: a certificate the check does not trust, or
        // plain http.
        HostileCase{"OtherAuthority", testing::LoopbackAnswer::whole(okAnswer(NoticeStart + "fake@@x")),
                    Server::OtherAuthority, ""},
        HostileCase{"PlainHttp", testing::LoopbackAnswer::whole(okAnswer(NoticeStart + "fake@@x")), Server::PlainHttp,
                    ""}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick
