// The engine of the Windows interception component without the driver: what
// it asks of the driver layer for each diverted packet, and in which order.

#include "platform/win32/windivert/diversion_engine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "platform/packet/client_hello.h"
#include "test_packets.h"

namespace tarnwick {
namespace {

using namespace tarnwick::test;
using std::chrono::milliseconds;

std::string describe(const FlowKey& flow) { return std::to_string(flow.localPort); }

// Records every action and decision in order, as "pass 0", "flush",
// "decide 50000 <text>", "reset 1", "follow 50000", "unfollow 50000".
class Recorder : public DiversionActions {
public:
    void pass(std::size_t index) override { log.push_back("pass " + std::to_string(index)); }
    void flush() override { log.push_back("flush"); }
    void reset(std::size_t index, const std::string& resetPacket) override {
        log.push_back("reset " + std::to_string(index));
        resets.push_back(resetPacket);
    }
    bool follow(const FlowKey& flow) override {
        log.push_back("follow " + describe(flow));
        return followSucceeds;
    }
    void unfollow(const FlowKey& flow) override { log.push_back("unfollow " + describe(flow)); }
    void hold(std::size_t index, std::uint64_t id) override {
        log.push_back("hold " + std::to_string(index) + " as " + std::to_string(id));
    }
    void release(std::uint64_t id, bool goesOn) override {
        log.push_back("release " + std::to_string(id) + (goesOn ? " on" : " dropped"));
    }

    std::vector<std::string> log;
    std::vector<std::string> resets;
    bool followSucceeds = true;
};

class Engine : public ::testing::Test {
protected:
    Engine() : engine([this](const FlowKey& flow, std::string_view text) { return decide(flow, text); }, limits()) {}

    static DiversionLimits limits() {
        DiversionLimits l;
        l.reassembly.timeout = milliseconds(1000);
        l.maxFollowed = 2;
        return l;
    }

    Decision decide(const FlowKey& flow, std::string_view text) {
        recorder.log.push_back("decide " + describe(flow));
        texts.emplace_back(text);
        return blockedHosts.count(describe(flow)) ? Decision::Block : Decision::Pass;
    }

    // Hands the packets in as one batch at `at` after the start; returns the
    // actions and clears them.
    std::vector<std::string> batch(const std::vector<std::string>& packets, milliseconds at = milliseconds(0)) {
        std::vector<DivertedPacket> diverted;
        for (const std::string& p : packets) diverted.push_back({p});
        engine.handleBatch(diverted, recorder, Start + at);
        std::vector<std::string> out;
        out.swap(recorder.log);
        return out;
    }

    using Log = std::vector<std::string>;
    const SteadyTime Start{std::chrono::seconds(100)};
    Recorder recorder;
    DiversionEngine engine;
    std::vector<std::string> texts;
    std::map<std::string, bool> blockedHosts;  // by local port
};

TEST_F(Engine, AWholeRequestIsDecidedOnceAndPassedOrResetByItsDecision) {
    blockedHosts["50002"] = true;
    const std::string head = getHead("ads.test", "/x.gif");
    const std::string passed = tcpPacket(v4(50001), 1000, head);
    const std::string blocked = tcpPacket(v6(50002), 5000, head, 0x77770000u);

    EXPECT_EQ(batch({passed, blocked}), (Log{"flush", "decide 50001", "pass 0", "flush", "decide 50002", "reset 1",
                                             "flush"}));
    EXPECT_EQ(texts, (std::vector<std::string>{head, head}));
    ASSERT_EQ(recorder.resets.size(), 1u);
    EXPECT_EQ(recorder.resets[0], buildResetToSender(*parseTcpSegment(blocked)));
    EXPECT_EQ(engine.counts().judged, 2u);
    EXPECT_EQ(engine.counts().reset, 1u);
}

TEST_F(Engine, WhatWentOnBeforeADecisionIsSentBeforeItsWait) {
    const std::string firstHalf = getHead("a.test").substr(0, 20);
    // A piece of one connection, then a whole request of another: the piece
    // is flushed before the second connection's decision is waited for.
    EXPECT_EQ(batch({tcpPacket(v4(50001), 1000, firstHalf), tcpPacket(v4(50002), 9000, getHead("b.test"))}),
              (Log{"follow 50001", "pass 0", "flush", "decide 50002", "pass 1", "flush"}));
}

struct SplitCase {
    const char* label;
    Endpoints endpoints;
    std::string request;
    std::size_t firstBytes;
    std::string wantText;
};

class SplitRequest : public Engine, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitRequest, IsFollowedFromItsFirstPieceAndJudgedWholeOnItsLast) {
    const SplitCase& c = GetParam();
    blockedHosts[std::to_string(c.endpoints.localPort)] = true;
    const std::string first = tcpPacket(c.endpoints, 1000, c.request.substr(0, c.firstBytes));
    const std::string second =
        tcpPacket(c.endpoints, 1000 + static_cast<std::uint32_t>(c.firstBytes), c.request.substr(c.firstBytes));
    const std::string port = std::to_string(c.endpoints.localPort);

    // The connection is followed before its first piece goes on.
    EXPECT_EQ(batch({first}), (Log{"follow " + port, "pass 0", "flush"}));
    EXPECT_EQ(engine.followedCount(), 1u);
    // The last piece completes it: no longer followed, judged whole, reset.
    EXPECT_EQ(batch({second}), (Log{"unfollow " + port, "flush", "decide " + port, "reset 0", "flush"}));
    EXPECT_EQ(texts, std::vector<std::string>{c.wantText});
    EXPECT_EQ(engine.followedCount(), 0u);
    ASSERT_EQ(recorder.resets.size(), 1u);
    auto reset = parseTcpSegment(recorder.resets[0]);
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->acknowledgement, 1000u + c.request.size()) << "it acknowledges the whole request";

    // The blocked piece sent again before the reset arrived: dropped unjudged.
    EXPECT_EQ(batch({second}), (Log{"flush"}));
    EXPECT_EQ(engine.counts().dropped, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SplitRequest,
    ::testing::Values(
        SplitCase{"head_v4", v4(50010), getHead("ads.test", "/banner.gif"), 17, getHead("ads.test", "/banner.gif")},
        SplitCase{"head_v6", v6(50011), getHead("ads.test"), 30, getHead("ads.test")},
        SplitCase{"hello_v4", v4(50012, 443), clientHello("tracker.test"), 40, tlsRequestText("tracker.test")},
        SplitCase{"hello_v6", v6(50013, 443), clientHello("tracker.test"), 9, tlsRequestText("tracker.test")}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.label); });

TEST_F(Engine, TheConnectionHeardFromLeastRecentlyMakesRoomForANewOneToFollow) {
    const std::string piece = getHead("a.test").substr(0, 20);
    batch({tcpPacket(v4(50001), 1, piece), tcpPacket(v4(50002), 1, piece)});
    batch({tcpPacket(v4(50001), 1, piece)}, milliseconds(10));  // 50001 again: now the most recent
    EXPECT_EQ(batch({tcpPacket(v4(50003), 1, piece)}, milliseconds(20)),
              (Log{"unfollow 50002", "follow 50003", "pass 0", "flush"}));
    EXPECT_EQ(engine.followedCount(), 2u);
}

TEST_F(Engine, AFollowedConnectionThatFallsSilentIsLetGoAtItsDeadline) {
    batch({tcpPacket(v4(50001), 1, getHead("a.test").substr(0, 20))});
    EXPECT_EQ(engine.nextExpiry(), Start + milliseconds(1000));
    engine.expire(recorder, Start + milliseconds(999));
    EXPECT_EQ(recorder.log, (Log{"flush"}));
    recorder.log.clear();
    engine.expire(recorder, Start + milliseconds(1000));
    EXPECT_EQ(recorder.log, (Log{"unfollow 50001", "flush"}));
    EXPECT_EQ(engine.nextExpiry(), SteadyTime::max());
}

TEST_F(Engine, AConnectionThatCannotBeFollowedStillGoesOnAndIsNeverLetGo) {
    recorder.followSucceeds = false;
    EXPECT_EQ(batch({tcpPacket(v4(50001), 1, getHead("a.test").substr(0, 20))}),
              (Log{"follow 50001", "pass 0", "flush"}));
    EXPECT_EQ(engine.followedCount(), 0u);
    EXPECT_EQ(engine.nextExpiry(), SteadyTime::max());
}

TEST_F(Engine, PacketsThatBeginNoRequestGoOnUnjudged) {
    std::string icmp = ipPacket(v4(0), 1, u8(8) + u8(0) + u16(0) + u16(1) + u16(1), 2);
    EXPECT_EQ(batch({icmp, tcpPacket(v4(50002), 1, "")}), (Log{"pass 0", "pass 1", "flush"}));
    EXPECT_EQ(engine.counts().judged, 0u);
}

// The client Initial of the published QUIC example (server name
// example.com), from the shared packet reading's fixtures.
std::string exampleInitial() {
    std::ifstream in(std::string(TARNWICK_TEST_DATA_DIR) + "/../../packet/fixtures/quic_example_initial.bin",
                     std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct QuicCase {
    const char* label;
    std::string datagram;
    bool blocked;
    std::vector<std::string> want;
};

class QuicDatagram : public Engine, public ::testing::WithParamInterface<QuicCase> {};

TEST_P(QuicDatagram, IsHeldUntilItsHelloIsReadAndGoesOnOrIsDroppedByTheDecision) {
    const QuicCase& c = GetParam();
    ASSERT_GT(exampleInitial().size(), 1000u) << "the fixture is missing";
    if (c.blocked) blockedHosts["50001"] = true;
    EXPECT_EQ(batch({udpPacket(v4(50001, 443), c.datagram)}), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, QuicDatagram,
    ::testing::Values(
        QuicCase{"passed", exampleInitial(), false, {"hold 0 as 1", "flush", "decide 50001", "release 1 on", "flush"}},
        QuicCase{"blocked", exampleInitial(), true,
                 {"hold 0 as 1", "flush", "decide 50001", "release 1 dropped", "flush"}},
        // A long header that cannot be read is not judged, and stopped.
        QuicCase{"unreadable", quicInitial(), false, {"hold 0 as 1", "release 1 dropped", "flush"}}),
    [](const ::testing::TestParamInfo<QuicCase>& info) { return std::string(info.param.label); });

TEST_F(Engine, AQuicHelloIsJudgedAsARequestForItsServerName) {
    batch({udpPacket(v4(50001, 443), exampleInitial())});
    EXPECT_EQ(texts, std::vector<std::string>{tlsRequestText("example.com")});
}

}  // namespace
}  // namespace tarnwick
