// The interception component against the test double of the driver
// library (WinDivert.dll beside this test, driver_double.c): what it opens,
// sends back, injects and closes for scripted packets, with the packet
// event answered here in place of the GUI thread.

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "../win32_test_support.h"
#include "platform/packet/client_hello.h"
#include "platform/win32/windivert/connection_filter.h"
#include "platform/win32/windivert/provider_filter.h"
#include "platform/win32/windivert/windivert_interceptor.h"
#include "platform/win32/win32_files.h"
#include "driver_double_files.h"
#include "test_packets.h"

namespace tarnwick {
namespace {

using namespace tarnwick::test;
using testing::PostedQueue;
using testing::TempFolder;

std::string programDirectory() { return testing::folderOf(ownExecutablePath()); }

std::string shippedFilter() {
    return filterFromProviderText(Win32Files().readWholeFile(TARNWICK_PROVIDER_FILE));
}

// The folder comes before the double's files, which name it.
struct DivertFolder {
    TempFolder folder{"divert"};
};

class Component : public ::testing::Test, protected DivertFolder, protected DriverDoubleFiles {
protected:
    Component() : DriverDoubleFiles(folder.path()) { pointDoubleHere(); }
    ~Component() override {
        interceptor.reset();
        forgetDouble();
    }

    // Makes the component and starts it, answering its packet events here.
    bool start() {
        WinDivertOptions options;
        options.postToGuiThread = gui.poster();
        options.programDirectory = programDirectory();
        interceptor = createWinDivertInterceptor(options);
        if (!interceptor->install(TARNWICK_PROVIDER_FILE)) return false;
        return interceptor->start([this](const InterceptedConnection&, const InterceptedPacket& packet) {
            const std::string text(packet.packetText());
            judged.push_back(text);
            for (const std::string& host : blocked)
                if (text.find("Host: " + host + "\r\n") != std::string::npos ||
                    text.find("host: " + host + "\r\n") != std::string::npos)
                    return Decision::Block;
            return Decision::Pass;
        });
    }

    // Answers packet events until the script has ended (or 30 s).
    bool runScript() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            gui.runPosted();
            if (logHas("script-end")) return true;
            Sleep(5);
        }
        return false;
    }

    PostedQueue gui;
    std::unique_ptr<PacketInterceptor> interceptor;
    std::vector<std::string> judged;
    std::set<std::string> blocked;
};

TEST_F(Component, IsInstalledOnlyOnceTheProviderFilterCompilesAndOpensTheDriverWithIt) {
    script({});
    WinDivertOptions options;
    options.postToGuiThread = gui.poster();
    options.programDirectory = programDirectory();
    interceptor = createWinDivertInterceptor(options);
    EXPECT_FALSE(interceptor->isInstalled()) << "nothing stays installed between runs";
    EXPECT_FALSE(interceptor->start([](const InterceptedConnection&, const InterceptedPacket&) {
        return Decision::Pass;
    })) << "no start without the filter";
    ASSERT_TRUE(interceptor->install(TARNWICK_PROVIDER_FILE));
    EXPECT_TRUE(interceptor->isInstalled());
    ASSERT_TRUE(interceptor->start([](const InterceptedConnection&, const InterceptedPacket&) {
        return Decision::Pass;
    }));
    ASSERT_TRUE(runScript());
    interceptor.reset();
    EXPECT_EQ(log(), (std::vector<std::string>{"open 1 priority=7477 flags=0 filter=" + shippedFilter(),
                                               "script-end", "shutdown 1 1", "close 1 queued=0"}));
}

struct InstallCase {
    const char* label;
    std::vector<std::string> driverFiles;  // copied beside the program
    std::string providerText;              // "<none>": no provider file
    std::string libraryBytes = "";         // else: WinDivert.dll holds these
};

class Install : public ::testing::TestWithParam<InstallCase> {};

// The double beside a program compiles filters with the real library,
// which it finds beside itself.
void copyRealLibraryFor(TempFolder& program) {
    ASSERT_TRUE(CopyFileW(widen(programDirectory() + "\\WinDivertReal.dll").c_str(),
                          widen(program / "WinDivertReal.dll").c_str(), FALSE));
}

TEST_P(Install, FailsForAMissingOrDamagedFile) {
    const InstallCase& c = GetParam();
    TempFolder program("program");
    for (const std::string& file : c.driverFiles)
        ASSERT_TRUE(CopyFileW(widen(programDirectory() + "\\" + file).c_str(), widen(program / file).c_str(), FALSE));
    if (!c.libraryBytes.empty()) testing::putFile(program / "WinDivert.dll", c.libraryBytes);
    copyRealLibraryFor(program);
    if (c.providerText != "<none>") testing::putFile(program / "ESPI11.dll", c.providerText);
    PostedQueue gui;
    WinDivertOptions options;
    options.postToGuiThread = gui.poster();
    options.programDirectory = program.path();
    auto interceptor = createWinDivertInterceptor(options);
    EXPECT_FALSE(interceptor->install(program / "ESPI11.dll"));
    EXPECT_FALSE(interceptor->isInstalled());
}

const std::string GoodProvider = "# the filter\noutbound and tcp.PayloadLength > 0\n";

INSTANTIATE_TEST_SUITE_P(
    Files, Install,
    ::testing::Values(InstallCase{"no_driver", {"WinDivert.dll"}, GoodProvider},
                      InstallCase{"no_library", {"WinDivert64.sys"}, GoodProvider},
                      InstallCase{"no_provider_file", {"WinDivert.dll", "WinDivert64.sys"}, "<none>"},
                      InstallCase{"empty_provider_file", {"WinDivert.dll", "WinDivert64.sys"}, ""},
                      InstallCase{"damaged_provider_file", {"WinDivert.dll", "WinDivert64.sys"},
                                  "outbound and (tcp.Payload[0] =="},
                      InstallCase{"damaged_library", {"WinDivert64.sys"}, GoodProvider, "MZ but no library\r\n"}),
    [](const ::testing::TestParamInfo<InstallCase>& info) { return std::string(info.param.label); });

TEST(InstallNearMiss, SucceedsWithEveryFileInPlace) {
    TempFolder program("program");
    for (const char* file : {"WinDivert.dll", "WinDivert64.sys"})
        ASSERT_TRUE(CopyFileW(widen(programDirectory() + "\\" + file).c_str(), widen(program / file).c_str(), FALSE));
    testing::putFile(program / "ESPI11.dll", GoodProvider);
    copyRealLibraryFor(program);
    PostedQueue gui;
    auto interceptor = createWinDivertInterceptor({gui.poster(), program.path()});
    EXPECT_TRUE(interceptor->install(program / "ESPI11.dll"));
}

TEST_F(Component, AnOpenRefusedForLackOfRightsFailsTheStart) {
    script({"refuse-open 5"});
    EXPECT_FALSE(start());
    EXPECT_EQ(log(), std::vector<std::string>{"open-refused 5"});
}

TEST_F(Component, APassedRequestGoesOnUnchangedAndABlockedOneIsResetOnItsInterface) {
    blocked.insert("ads.test");
    const std::string passed = tcpPacket(v4(50001), 1000, getHead("news.test"));
    const std::string stopped = tcpPacket(v6(50002), 2000, getHead("ads.test", "/x.gif"), 0x5000);
    script({"packet " + packetFile(passed) + " if=7.3", "await-wire 1", "packet " + packetFile(stopped) + " if=7.3",
            "await-inbound 1"});
    ASSERT_TRUE(start());
    ASSERT_TRUE(runScript());

    EXPECT_EQ(judged, (std::vector<std::string>{getHead("news.test"), getHead("ads.test", "/x.gif")}));
    EXPECT_EQ(logLines("wire "), std::vector<std::string>{"wire " + hex(passed)});
    const std::string reset = buildResetToSender(*parseTcpSegment(stopped));
    EXPECT_EQ(logLines("inbound "), std::vector<std::string>{"inbound " + hex(reset)});
    EXPECT_TRUE(logHas("send 1 in loopback=0 if=7.3 " + hex(reset))) << "toward the local socket, on its interface";
    EXPECT_TRUE(logLines("timeout").empty());
}

TEST_F(Component, ABlockedLoopbackRequestIsResetOnTheLoopbackPath) {
    blocked.insert("ads.test");
    const std::string stopped = tcpPacket(v4(50003, 8080), 3000, getHead("ads.test"));
    script({"packet " + packetFile(stopped) + " loopback", "await-wire 1"});
    ASSERT_TRUE(start());
    ASSERT_TRUE(runScript());
    const std::string reset = buildResetToSender(*parseTcpSegment(stopped));
    EXPECT_EQ(logLines("send "), std::vector<std::string>{"send 1 out loopback=1 if=0.0 " + hex(reset)});
}

TEST_F(Component, AClientHelloInTwoSegmentsIsFollowedOnASecondHandleAndJudgedWhole) {
    blocked.insert("tracker.test");
    const std::string hello = clientHello("tracker.test");
    const std::string first = tcpPacket(v4(50004, 443), 7000, hello.substr(0, 30));
    const std::string second = tcpPacket(v4(50004, 443), 7030, hello.substr(30));
    // The second piece is sent once the first has gone on, as a sender that
    // waits for the first to be acknowledged does.
    script({"packet " + packetFile(first), "await-wire 1", "packet " + packetFile(second), "await-inbound 1",
            "await-close 1"});
    ASSERT_TRUE(start());
    ASSERT_TRUE(runScript());

    const FlowKey flow = parseTcpSegment(first)->flow;
    EXPECT_TRUE(logHas("open 2 priority=7478 flags=0 filter=" + connectionFilter(flow)));
    EXPECT_EQ(logLines("divert "), (std::vector<std::string>{"divert 1 " + hex(first), "divert 2 " + hex(second)}));
    EXPECT_EQ(judged, std::vector<std::string>{tlsRequestText("tracker.test")});
    EXPECT_EQ(logLines("wire "), std::vector<std::string>{"wire " + hex(first)}) << "the first piece went on at once";
    EXPECT_EQ(logLines("inbound "),
              std::vector<std::string>{"inbound " + hex(buildResetToSender(*parseTcpSegment(second)))});
    EXPECT_TRUE(logHas("close 2 queued=0")) << "the second handle is let go once the hello is whole";
    // Everything goes back through the main handle, below which no handle of
    // the component's sees it again.
    EXPECT_TRUE(logLines("sendex 2").empty());
}

// The client Initial of the published QUIC example (server name
// example.com), from the shared packet reading's fixtures.
std::string exampleInitial() {
    return testing::fileBytes(std::string(TARNWICK_TEST_DATA_DIR) + "/../../packet/fixtures/quic_example_initial.bin");
}

TEST_F(Component, AQuicInitialIsHeldUntilJudgedThenGoesOnUnchangedOrIsDropped) {
    blocked.insert("example.com");
    const std::string stopped = udpPacket(v4(50030, 443), exampleInitial());
    const std::string passed = udpPacket(v6(50031, 443), exampleInitial());
    ASSERT_GT(stopped.size(), 1200u) << "the fixture is missing";
    script({"packet " + packetFile(stopped), "await-wire 0", "packet " + packetFile(passed), "await-wire 1"});
    // The second hello names the same server: this test's handler blocks
    // it only for the first connection's port.
    int asked = 0;
    WinDivertOptions options;
    options.postToGuiThread = gui.poster();
    options.programDirectory = programDirectory();
    interceptor = createWinDivertInterceptor(options);
    ASSERT_TRUE(interceptor->install(TARNWICK_PROVIDER_FILE));
    ASSERT_TRUE(interceptor->start([&](const InterceptedConnection&, const InterceptedPacket& packet) {
        judged.emplace_back(packet.packetText());
        return ++asked == 1 ? Decision::Block : Decision::Pass;
    }));
    ASSERT_TRUE(runScript());
    EXPECT_EQ(judged, (std::vector<std::string>{tlsRequestText("example.com"), tlsRequestText("example.com")}));
    EXPECT_EQ(logLines("wire "), std::vector<std::string>{"wire " + hex(passed)});
    EXPECT_TRUE(logLines("inbound ").empty()) << "no reset for a datagram";
    EXPECT_TRUE(logLines("timeout").empty());
}

TEST_F(Component, PacketsDivertedTogetherAreReadAndSentBackTogether) {
    // Three pieces of requests that need no decision yet.
    std::vector<std::string> pieces;
    std::vector<std::string> lines{"hold"};
    for (unsigned port : {50010u, 50011u, 50012u}) {
        pieces.push_back(tcpPacket(v4(port), 1, "GET /a HTTP/1.1\r\n"));
        lines.push_back("packet " + packetFile(pieces.back()));
    }
    lines.push_back("release");
    lines.push_back("await-wire 3");
    script(lines);
    ASSERT_TRUE(start());
    ASSERT_TRUE(runScript());
    EXPECT_EQ(logLines("sendex "), std::vector<std::string>{"sendex 1 packets=3"});
    EXPECT_EQ(logLines("wire "),
              (std::vector<std::string>{"wire " + hex(pieces[0]), "wire " + hex(pieces[1]), "wire " + hex(pieces[2])}));
    EXPECT_TRUE(judged.empty());
}

TEST_F(Component, AtItsEndWhatTheDriverHoldsGoesOnUndecidedAndEveryHandleCloses) {
    const std::string piece = tcpPacket(v4(50020), 1, "GET /a HTTP/1.1\r\n");  // followed on handle 2
    const std::string waiting = tcpPacket(v4(50021), 1, getHead("news.test"));
    const std::string queued = tcpPacket(v4(50022), 1, getHead("more.test"));
    script({"packet " + packetFile(piece), "await-open 2", "packet " + packetFile(waiting),
            "packet " + packetFile(queued)});
    ASSERT_TRUE(start());
    // Nobody answers: the worker waits for the first decision.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(logHas("script-end") && gui.postedCount() > 0) && std::chrono::steady_clock::now() < until) Sleep(5);
    ASSERT_TRUE(logHas("script-end"));
    interceptor.reset();
    EXPECT_EQ(gui.runPosted(), 1) << "the question posted before the end";
    EXPECT_TRUE(judged.empty()) << "is not asked after it";

    const std::vector<std::string> wire = logLines("wire ");
    EXPECT_EQ(wire, (std::vector<std::string>{"wire " + hex(piece), "wire " + hex(waiting), "wire " + hex(queued)}));
    EXPECT_TRUE(logHas("close 1 queued=0"));
    EXPECT_TRUE(logHas("close 2 queued=0"));
}

}  // namespace
}  // namespace tarnwick
