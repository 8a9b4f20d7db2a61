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
#include "../../packet/test_packets.h"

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
    const std::string reset =
        expectedReset(v6(50002), 0x5000, 2000 + static_cast<std::uint32_t>(getHead("ads.test", "/x.gif").size()));
    script({"packet " + packetFile(passed) + " if=7.3", "await-wire 1", "packet " + packetFile(stopped) + " if=7.3",
            "await-inbound 1"});
    ASSERT_TRUE(start());
    ASSERT_TRUE(runScript());

    EXPECT_EQ(judged, (std::vector<std::string>{getHead("news.test"), getHead("ads.test", "/x.gif")}));
    EXPECT_EQ(logLines("wire "), std::vector<std::string>{"wire " + hex(passed)});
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
    const std::string reset =
        expectedReset(v4(50003, 8080), 0x40000000u, 3000 + static_cast<std::uint32_t>(getHead("ads.test").size()));
    EXPECT_EQ(logLines("send "), std::vector<std::string>{"send 1 out loopback=1 if=0.0 " + hex(reset)});
}

// To a port other than the web ports only a request's first piece is
// diverted: the connection is followed on a second handle. The second piece
// comes once the first has gone on, as from a sender that waits for the
// first to be acknowledged.
TEST_F(Component, AClientHelloInTwoSegmentsToAnotherPortIsFollowedOnASecondHandleAndJudgedWhole) {
    blocked.insert("tracker.test");
    const std::string hello = clientHello("tracker.test");
    const std::string first = tcpPacket(v4(50004, 8443), 7000, hello.substr(0, 30));
    const std::string second = tcpPacket(v4(50004, 8443), 7030, hello.substr(30));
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
              std::vector<std::string>{"inbound " + hex(expectedReset(v4(50004, 8443), 0x40000000u,
                                                                      7000 + static_cast<std::uint32_t>(hello.size())))});
    EXPECT_TRUE(logHas("close 2 queued=0")) << "the second handle is let go once the hello is whole";
    // Everything goes back through the main handle, below which no handle of
    // the component's sees it again.
    EXPECT_TRUE(logLines("sendex 2").empty());
}

struct BackToBackCase {
    const char* label;
    Endpoints endpoints;  // to a web port
    std::string request;
    std::size_t cut;  // the first piece's bytes: before the Host line or the server name
    bool listed;
    std::string judgedText;
};

void PrintTo(const BackToBackCase& c, std::ostream* os) { *os << c.label; }

// Where the first piece ends: before the Host line of getHead(), before
// the server name extension of clientHello().
std::size_t beforeHost() { return getHead("x").find("Host"); }
std::size_t beforeServerName(const std::string& name) { return clientHello(name).find(name) - 9; }

class BackToBack : public Component, public ::testing::WithParamInterface<BackToBackCase> {};

// The pieces of a request to a web port sent back to back, the second one
// diverted before Tarnwick has read the first (the double holds both until
// both are diverted): both come on the main handle, in order, and a listed
// request is reset whatever the pieces' timing.
TEST_P(BackToBack, PiecesSentBeforeTheFirstIsReadAreDivertedInOrderAndJudgedWhole) {
    const BackToBackCase& c = GetParam();
    if (c.listed) blocked.insert("ads.test");
    const std::size_t cut = c.cut;
    ASSERT_LT(cut, c.request.size());
    const std::string first = tcpPacket(c.endpoints, 7000, c.request.substr(0, cut));
    const std::string second = tcpPacket(c.endpoints, 7000 + static_cast<std::uint32_t>(cut), c.request.substr(cut));
    std::vector<std::string> lines{"hold", "packet " + packetFile(first), "packet " + packetFile(second), "release"};
    lines.push_back(c.listed ? "await-inbound 1" : "await-wire 2");
    script(lines);
    ASSERT_TRUE(start());
    ASSERT_TRUE(runScript());

    EXPECT_EQ(logLines("divert "), (std::vector<std::string>{"divert 1 " + hex(first), "divert 1 " + hex(second)}));
    EXPECT_EQ(judged, std::vector<std::string>{c.judgedText});
    EXPECT_EQ(logLines("open ").size(), 1u) << "no connection is followed";
    if (c.listed) {
        EXPECT_EQ(logLines("wire "), std::vector<std::string>{"wire " + hex(first)});
        EXPECT_EQ(logLines("inbound "),
                  std::vector<std::string>{"inbound " + hex(expectedReset(c.endpoints, 0x40000000u,
                                                                          7000 + static_cast<std::uint32_t>(
                                                                                     c.request.size())))});
    } else {
        EXPECT_EQ(logLines("wire "), (std::vector<std::string>{"wire " + hex(first), "wire " + hex(second)}));
        EXPECT_TRUE(logLines("inbound ").empty());
    }
    EXPECT_TRUE(logLines("timeout").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, BackToBack,
    ::testing::Values(
        BackToBackCase{"head_v4_listed", v4(50040), getHead("ads.test"), beforeHost(), true, getHead("ads.test")},
        BackToBackCase{"head_v6_listed", v6(50041), getHead("ads.test"), beforeHost(), true, getHead("ads.test")},
        BackToBackCase{"head_v4_unlisted", v4(50042), getHead("news.test"), beforeHost(), false, getHead("news.test")},
        BackToBackCase{"head_v6_unlisted", v6(50043), getHead("news.test"), beforeHost(), false, getHead("news.test")},
        BackToBackCase{"hello_v4_listed", v4(50044, 443), clientHello("ads.test"), beforeServerName("ads.test"), true,
                       tlsRequestText("ads.test")},
        BackToBackCase{"hello_v6_listed", v6(50045, 443), clientHello("ads.test"), beforeServerName("ads.test"), true,
                       tlsRequestText("ads.test")},
        BackToBackCase{"hello_v4_unlisted", v4(50046, 443), clientHello("news.test"), beforeServerName("news.test"),
                       false, tlsRequestText("news.test")},
        BackToBackCase{"hello_v6_unlisted", v6(50047, 443), clientHello("news.test"), beforeServerName("news.test"),
                       false, tlsRequestText("news.test")}),
    [](const ::testing::TestParamInfo<BackToBackCase>& info) { return std::string(info.param.label); });

// A QUIC fixture of the shared packet reading.
std::string quicFixture(const std::string& name) {
    return testing::fileBytes(std::string(TARNWICK_TEST_DATA_DIR) + "/../../packet/fixtures/" + name);
}

// The client Initial of the published QUIC example (server name
// example.com).
std::string exampleInitial() { return quicFixture("quic_example_initial.bin"); }

TEST_F(Component, AQuicInitialIsHeldUntilJudgedThenGoesOnUnchangedOrIsDropped) {
    blocked.insert("example.com");
    const std::string stopped = udpPacket(v4(50030, 443), exampleInitial());
    const std::string passed = udpPacket(v6(50031, 443), exampleInitial());
    // The client's next Initial of each connection, once its server
    // answered: diverted as well, it follows its connection's decision.
    const std::string laterStopped = udpPacket(v4(50030, 443), quicFixture("quic_example_later_initial.bin"));
    const std::string laterPassed = udpPacket(v6(50031, 443), quicFixture("quic_example_later_initial.bin"));
    ASSERT_GT(stopped.size(), 1200u) << "the fixture is missing";
    script({"packet " + packetFile(stopped), "await-wire 0", "packet " + packetFile(passed), "await-wire 1",
            "packet " + packetFile(laterStopped), "packet " + packetFile(laterPassed), "await-wire 2"});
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
    EXPECT_EQ(logLines("wire "), (std::vector<std::string>{"wire " + hex(passed), "wire " + hex(laterPassed)}));
    EXPECT_EQ(logLines("divert ").size(), 4u);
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
    // The first of a QUIC hello's two datagrams, held for the second.
    const std::string heldDatagram = udpPacket(v4(50019, 443), quicFixture("quic_two_packets_1.bin"));
    const std::string piece = tcpPacket(v4(50020, 8080), 1, "GET /a HTTP/1.1\r\n");  // followed on handle 2
    const std::string waiting = tcpPacket(v4(50021), 1, getHead("news.test"));
    const std::string queued = tcpPacket(v4(50022), 1, getHead("more.test"));
    script({"packet " + packetFile(heldDatagram), "packet " + packetFile(piece), "await-open 2",
            "packet " + packetFile(waiting), "packet " + packetFile(queued)});
    ASSERT_TRUE(start());
    // Nobody answers: the worker waits for the first decision.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(logHas("script-end") && gui.postedCount() > 0) && std::chrono::steady_clock::now() < until) Sleep(5);
    ASSERT_TRUE(logHas("script-end"));
    interceptor.reset();
    EXPECT_EQ(gui.runPosted(), 1) << "the question posted before the end";
    EXPECT_TRUE(judged.empty()) << "is not asked after it";

    const std::vector<std::string> wire = logLines("wire ");
    EXPECT_EQ(wire, (std::vector<std::string>{"wire " + hex(piece), "wire " + hex(waiting), "wire " + hex(queued),
                                              "wire " + hex(heldDatagram)}));
    EXPECT_TRUE(logHas("close 1 queued=0"));
    EXPECT_TRUE(logHas("close 2 queued=0"));
}

}  // namespace
}  // namespace tarnwick
