// The packet engine without a backend: what it asks of the backend for each
// packet handed in, and in which order, under a filter without state that
// answers blocks itself (the packet driver's) and under rules with state that
// answer them (netfilter's).

#include "platform/packet/packet_engine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "platform/packet/client_hello.h"
#include "platform/packet/dns_answer.h"
#include "test_packets.h"

namespace tarnwick {
namespace {

using namespace tarnwick::test;
using std::chrono::milliseconds;

std::string describe(const FlowKey& flow) { return std::to_string(flow.localPort); }

using Log = std::vector<std::string>;

// The packet driver's: every segment to the web ports, other connections
// followed; a blocked segment replaced by a reset sent from here.
constexpr PacketMechanism Stateless{PacketMechanism::Filter::Stateless, PacketMechanism::Refusal::Answered};
// Netfilter's: connections marked by the rules, which answer what they get
// back refused.
constexpr PacketMechanism Stateful{PacketMechanism::Filter::Stateful, PacketMechanism::Refusal::ByTheRules};

// Records every action and decision in order, by packet id, as "pass 1",
// "judged 1" (passJudged), "drop 1", "refuse 1", "answer 1", "hold 1",
// "flush", "decide 50000", "follow 50000", "unfollow 50000". Under a
// stateless filter passJudged is the backend's pass, as in the driver's.
class Recorder : public PacketActions {
public:
    explicit Recorder(bool stateful = false) : stateful_(stateful) {}
    void pass(PacketId id) override { log.push_back("pass " + std::to_string(id)); }
    void passJudged(PacketId id) override {
        if (stateful_)
            log.push_back("judged " + std::to_string(id));
        else
            PacketActions::passJudged(id);
    }
    void drop(PacketId id) override { log.push_back("drop " + std::to_string(id)); }
    void refuse(PacketId id) override { log.push_back("refuse " + std::to_string(id)); }
    void answer(PacketId id, const std::string& reply) override {
        log.push_back("answer " + std::to_string(id));
        resets.push_back(reply);
    }
    void flush() override { log.push_back("flush"); }
    bool follow(const FlowKey& flow) override {
        log.push_back("follow " + describe(flow));
        return followSucceeds;
    }
    void unfollow(const FlowKey& flow) override { log.push_back("unfollow " + describe(flow)); }
    void hold(PacketId id) override { log.push_back("hold " + std::to_string(id)); }

    std::vector<std::string> log;
    std::vector<std::string> resets;  // the replies answered
    bool followSucceeds = true;

private:
    bool stateful_;
};

class Engine : public ::testing::Test {
protected:
    explicit Engine(PacketMechanism mechanism = Stateless)
        : recorder(mechanism.filter == PacketMechanism::Filter::Stateful),
          engine(mechanism, [this](const FlowKey& flow, std::string_view text) { return decide(flow, text); },
                 limits()) {}

    static PacketEngineLimits limits() {
        PacketEngineLimits l;
        l.reassembly.timeout = milliseconds(1000);
        l.maxFollowed = 2;
        return l;
    }

    Decision decide(const FlowKey& flow, std::string_view text) {
        recorder.log.push_back("decide " + describe(flow));
        texts.emplace_back(text);
        return blockedHosts.count(describe(flow)) ? Decision::Block : Decision::Pass;
    }

    // Hands the packets in as one batch at `at` after the start, numbered on
    // from the last batch's (the first is 1); returns the actions and clears
    // them.
    std::vector<std::string> batch(const std::vector<std::string>& packets, milliseconds at = milliseconds(0)) {
        std::vector<OutgoingPacket> handed;
        for (const std::string& p : packets) handed.push_back({++lastId, p});
        engine.handleBatch(handed, recorder, Start + at);
        std::vector<std::string> out;
        out.swap(recorder.log);
        return out;
    }

    const SteadyTime Start{std::chrono::seconds(100)};
    Recorder recorder;
    PacketEngine engine;
    PacketId lastId = 0;
    std::vector<std::string> texts;
    std::map<std::string, bool> blockedHosts;  // by local port
};

TEST_F(Engine, AWholeRequestIsDecidedOnceAndPassedOrResetByItsDecision) {
    blockedHosts["50002"] = true;
    const std::string head = getHead("ads.test", "/x.gif");
    const std::string passed = tcpPacket(v4(50001), 1000, head);
    const std::string blocked = tcpPacket(v6(50002), 5000, head, 0x77770000u);

    EXPECT_EQ(batch({passed, blocked}), (Log{"flush", "decide 50001", "pass 1", "flush", "decide 50002", "answer 2",
                                             "flush"}));
    EXPECT_EQ(texts, (std::vector<std::string>{head, head}));
    ASSERT_EQ(recorder.resets.size(), 1u);
    EXPECT_EQ(recorder.resets[0], expectedReset(v6(50002), 0x77770000u, 5000 + static_cast<std::uint32_t>(head.size())));
    EXPECT_EQ(engine.counts().judged, 2u);
    EXPECT_EQ(engine.counts().reset, 1u);
}

TEST_F(Engine, WhatWentOnBeforeADecisionIsSentBeforeItsWait) {
    const std::string firstHalf = getHead("a.test").substr(0, 20);
    // A piece of one connection, then a whole request of another: the piece
    // is flushed before the second connection's decision is waited for.
    EXPECT_EQ(batch({tcpPacket(v4(50001), 1000, firstHalf), tcpPacket(v4(50002), 9000, getHead("b.test"))}),
              (Log{"pass 1", "flush", "decide 50002", "pass 2", "flush"}));
}

// The text the decider is given for a request.
std::string requestText(const std::string& request) {
    const auto hello = parseClientHello(request);
    return hello.status == ClientHelloStatus::Complete ? tlsRequestText(hello.serverName) : request;
}

struct SplitCase {
    const char* label;
    Endpoints endpoints;  // to a web port
    std::string request;
    std::size_t firstBytes;  // before its Host line or server name
    bool listed;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.label; }

// The first or second piece of the request, sent from `localPort`.
std::string piece(const SplitCase& c, int which, unsigned localPort) {
    Endpoints e = c.endpoints;
    e.localPort = localPort;
    return which == 1 ? tcpPacket(e, 1000, c.request.substr(0, c.firstBytes))
                       : tcpPacket(e, 1000 + static_cast<std::uint32_t>(c.firstBytes), c.request.substr(c.firstBytes));
}

class SplitRequest : public Engine, public ::testing::WithParamInterface<SplitCase> {};

// The pieces of a request to a web port come on the main handle in the
// order they were sent, however fast they follow each other: back to back
// in one batch, or one batch each. No connection is followed; the first
// piece goes on at once and the last one is judged on the whole request.
TEST_P(SplitRequest, IsReadInOrderFromTheMainHandleAndJudgedWholeOnItsLastPiece) {
    const SplitCase& c = GetParam();
    ASSERT_EQ(c.request.substr(0, c.firstBytes).find(c.listed ? "ads.test" : "news.test"), std::string::npos)
        << "the first piece names no host";
    ASSERT_TRUE(beginsLikeRequest(c.request.substr(0, c.firstBytes)));
    ASSERT_FALSE(beginsLikeRequest(c.request.substr(c.firstBytes))) << "the filter knows the second piece by port only";
    const unsigned together = c.endpoints.localPort;
    const unsigned apart = together + 1;
    if (c.listed) blockedHosts[std::to_string(together)] = blockedHosts[std::to_string(apart)] = true;
    const std::string last = c.listed ? "answer" : "pass";

    EXPECT_EQ(batch({piece(c, 1, together), piece(c, 2, together)}),
              (Log{"pass 1", "flush", "decide " + std::to_string(together), last + " 2", "flush"}));
    EXPECT_EQ(batch({piece(c, 1, apart)}), (Log{"pass 3", "flush"}));
    EXPECT_EQ(batch({piece(c, 2, apart)}), (Log{"flush", "decide " + std::to_string(apart), last + " 4", "flush"}));
    EXPECT_EQ(texts, (std::vector<std::string>{requestText(c.request), requestText(c.request)}));
    EXPECT_EQ(engine.followedCount(), 0u);

    if (c.listed) {
        ASSERT_EQ(recorder.resets.size(), 2u);
        auto reset = parseTcpSegment(recorder.resets[1]);
        ASSERT_TRUE(reset);
        EXPECT_EQ(reset->acknowledgement, 1000u + c.request.size()) << "it acknowledges the whole request";
        // The blocked piece sent again before the reset arrived: dropped unjudged.
        EXPECT_EQ(batch({piece(c, 2, apart)}), (Log{"drop 5", "flush"}));
        EXPECT_EQ(engine.counts().dropped, 1u);
    } else {
        EXPECT_TRUE(recorder.resets.empty());
    }
}

class SplitRequestUnderMarkingRules : public Engine, public ::testing::WithParamInterface<SplitCase> {
protected:
    SplitRequestUnderMarkingRules() : Engine(Stateful) {}
};

// Under rules that mark its connection, the same request's pieces come
// whatever the port (the rules hand over the marked connection's later
// segments); none is followed from here. The first piece goes on at once;
// the last is judged on the whole request and goes back judged, which
// clears the mark, or refused, which the rules answer with a reset.
TEST_P(SplitRequestUnderMarkingRules, IsJudgedWholeOnItsLastPieceAndEndsTheMark) {
    const SplitCase& c = GetParam();
    const unsigned together = c.endpoints.localPort;
    const unsigned apart = together + 1;
    if (c.listed) blockedHosts[std::to_string(together)] = blockedHosts[std::to_string(apart)] = true;
    const std::string last = c.listed ? "refuse" : "judged";

    EXPECT_EQ(batch({piece(c, 1, together), piece(c, 2, together)}),
              (Log{"pass 1", "flush", "decide " + std::to_string(together), last + " 2", "flush"}));
    EXPECT_EQ(batch({piece(c, 1, apart)}), (Log{"pass 3", "flush"}));
    EXPECT_EQ(batch({piece(c, 2, apart)}), (Log{"flush", "decide " + std::to_string(apart), last + " 4", "flush"}));
    EXPECT_EQ(texts, (std::vector<std::string>{requestText(c.request), requestText(c.request)}));
    EXPECT_TRUE(recorder.resets.empty()) << "the rules reset a blocked connection";
    if (c.listed) {
        EXPECT_EQ(batch({piece(c, 2, apart)}), (Log{"drop 5", "flush"}));
        EXPECT_EQ(engine.counts().reset, 2u);
    }
}

std::string helloFor(const std::string& name) { return clientHello(name); }
std::size_t beforeServerName(const std::string& hello, const std::string& name) {
    return hello.find(name) - 9;  // the extension's type and lengths come first
}

const auto SplitCases = ::testing::Values(
    SplitCase{"head_v4_listed", v4(50010), getHead("ads.test", "/banner.gif"),
              getHead("ads.test", "/banner.gif").find("Host"), true},
    SplitCase{"head_v6_listed", v6(50012), getHead("ads.test"), getHead("ads.test").find("Host"), true},
    SplitCase{"head_v4_unlisted", v4(50014), getHead("news.test"), getHead("news.test").find("Host"), false},
    SplitCase{"head_v6_unlisted", v6(50016), getHead("news.test"), getHead("news.test").find("Host"), false},
    SplitCase{"hello_v4_listed", v4(50018, 443), helloFor("ads.test"),
              beforeServerName(helloFor("ads.test"), "ads.test"), true},
    SplitCase{"hello_v6_listed", v6(50020, 443), helloFor("ads.test"),
              beforeServerName(helloFor("ads.test"), "ads.test"), true},
    SplitCase{"hello_v4_unlisted", v4(50022, 443), helloFor("news.test"),
              beforeServerName(helloFor("news.test"), "news.test"), false},
    SplitCase{"hello_v6_unlisted", v6(50024, 443), helloFor("news.test"),
              beforeServerName(helloFor("news.test"), "news.test"), false});
std::string splitLabel(const ::testing::TestParamInfo<SplitCase>& info) { return info.param.label; }
INSTANTIATE_TEST_SUITE_P(Requests, SplitRequest, SplitCases, splitLabel);
INSTANTIATE_TEST_SUITE_P(Requests, SplitRequestUnderMarkingRules, SplitCases, splitLabel);

TEST_F(Engine, SegmentsToAWebPortThatCarryNoRequestOnGoBackUnread) {
    // The rest of an upload after its judged request, and segments of a
    // connection that never sent a request here.
    const std::string head = getHead("news.test");
    const std::vector<std::string> upload = {
        tcpPacket(v4(50001), 1000, head),
        tcpPacket(v4(50001), 1000 + static_cast<std::uint32_t>(head.size()), std::string(1400, 'u')),
        tcpPacket(v4(50001), 2400 + static_cast<std::uint32_t>(head.size()), std::string(1400, 'v')),
        tcpPacket(v6(50002, 443), 7, u8(0x17) + u16(0x0303) + u16(1395) + std::string(1395, 'e')),
    };
    EXPECT_EQ(batch(upload), (Log{"flush", "decide 50001", "pass 1", "pass 2", "pass 3", "pass 4", "flush"}));
    EXPECT_EQ(engine.counts().judged, 1u);
    EXPECT_EQ(engine.counts().passed, 4u);
}

// To another port the filter knows only a request's first piece: the
// connection is followed from before that piece goes on, until its request
// is judged.
TEST_F(Engine, ASplitRequestToAnotherPortIsFollowedUntilItIsJudged) {
    blockedHosts["50030"] = true;
    const std::string head = getHead("ads.test");
    const std::size_t cut = head.find("Host");
    EXPECT_EQ(batch({tcpPacket(v4(50030, 8080), 1000, head.substr(0, cut))}), (Log{"follow 50030", "pass 1", "flush"}));
    EXPECT_EQ(engine.followedCount(), 1u);
    EXPECT_EQ(batch({tcpPacket(v4(50030, 8080), 1000 + static_cast<std::uint32_t>(cut), head.substr(cut))}),
              (Log{"unfollow 50030", "flush", "decide 50030", "answer 2", "flush"}));
    EXPECT_EQ(engine.followedCount(), 0u);
    EXPECT_EQ(texts, std::vector<std::string>{head});
}

TEST_F(Engine, TheConnectionHeardFromLeastRecentlyMakesRoomForANewOneToFollow) {
    const std::string piece = getHead("a.test").substr(0, 20);
    batch({tcpPacket(v4(50001, 8080), 1, piece), tcpPacket(v4(50002, 8080), 1, piece)});
    batch({tcpPacket(v4(50001, 8080), 1, piece)}, milliseconds(10));  // 50001 again: now the most recent
    EXPECT_EQ(batch({tcpPacket(v4(50003, 8080), 1, piece)}, milliseconds(20)),
              (Log{"unfollow 50002", "follow 50003", "pass 4", "flush"}));
    EXPECT_EQ(engine.followedCount(), 2u);
}

TEST_F(Engine, AFollowedConnectionThatFallsSilentIsLetGoAtItsDeadline) {
    batch({tcpPacket(v4(50001, 8080), 1, getHead("a.test").substr(0, 20))});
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
    EXPECT_EQ(batch({tcpPacket(v4(50001, 8080), 1, getHead("a.test").substr(0, 20))}),
              (Log{"follow 50001", "pass 1", "flush"}));
    EXPECT_EQ(engine.followedCount(), 0u);
    EXPECT_EQ(engine.nextExpiry(), SteadyTime::max());
}

TEST_F(Engine, PacketsThatBeginNoRequestGoOnUnjudged) {
    std::string icmp = ipPacket(v4(0), 1, u8(8) + u8(0) + u16(0) + u16(1) + u16(1), 2);
    EXPECT_EQ(batch({icmp, tcpPacket(v4(50002), 1, "")}), (Log{"pass 1", "pass 2", "flush"}));
    EXPECT_EQ(engine.counts().judged, 0u);
}

// A datagram of the shared packet reading's QUIC fixtures.
std::string quicFixture(const std::string& name) {
    std::ifstream in(std::string(TARNWICK_TEST_DATA_DIR) + "/fixtures/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The client Initial of the published QUIC example (server name
// example.com), and the client's next Initial of that connection, sent once
// the server answered: to the server's connection id, with the keys of the
// first, so that only the connection's own state could read it.
std::string exampleInitial() { return quicFixture("quic_example_initial.bin"); }
std::string exampleLaterInitial() { return quicFixture("quic_example_later_initial.bin"); }

struct QuicCase {
    const char* label;
    std::string datagram;
    bool blocked;
    std::vector<std::string> want;
};

class QuicDatagram : public Engine, public ::testing::WithParamInterface<QuicCase> {};

TEST_P(QuicDatagram, IsHeldUntilItsHelloIsReadAndGoesOnOrIsDroppedByTheDecision) {
    const QuicCase& c = GetParam();
    ASSERT_EQ(exampleInitial().size(), 1200u) << "the fixture is missing";
    if (c.blocked) blockedHosts["50001"] = true;
    EXPECT_EQ(batch({udpPacket(v4(50001, 443), c.datagram)}), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, QuicDatagram,
    ::testing::Values(
        QuicCase{"passed", exampleInitial(), false, {"hold 1", "flush", "decide 50001", "pass 1", "flush"}},
        QuicCase{"blocked", exampleInitial(), true, {"hold 1", "flush", "decide 50001", "drop 1", "flush"}},
        // A long header that cannot be read is not judged, and stopped: a
        // damaged Initial, another QUIC version, and a later Initial of a
        // connection whose first was never seen.
        QuicCase{"unreadable", quicInitial(), false, {"hold 1", "drop 1", "flush"}},
        QuicCase{"version_2", quicLongHeader(0xd3, QuicVersion2), false, {"hold 1", "drop 1", "flush"}},
        QuicCase{"unknown_version", quicLongHeader(0xc3, 0x0a1a2a3a), false, {"hold 1", "drop 1", "flush"}},
        QuicCase{"later_initial_alone", exampleLaterInitial(), false, {"hold 1", "drop 1", "flush"}}),
    [](const ::testing::TestParamInfo<QuicCase>& info) { return std::string(info.param.label); });

TEST_F(Engine, AQuicHelloIsJudgedAsARequestForItsServerName) {
    batch({udpPacket(v4(50001, 443), exampleInitial())});
    EXPECT_EQ(texts, std::vector<std::string>{tlsRequestText("example.com")});
}

// A hello in two Initial datagrams (a large key share): both are held until
// the second completes it, then both go on or both are dropped; whether
// they come in one batch or in two.
TEST_F(Engine, AQuicHelloOverTwoDatagramsIsJudgedOnceWithTheSecondInOneBatchOrTwo) {
    const std::string first = quicFixture("quic_two_packets_1.bin");
    const std::string second = quicFixture("quic_two_packets_2.bin");
    blockedHosts["50041"] = blockedHosts["50042"] = true;

    EXPECT_EQ(batch({udpPacket(v4(50041, 443), first), udpPacket(v4(50041, 443), second)}),
              (Log{"hold 1", "hold 2", "flush", "decide 50041", "drop 1", "drop 2", "flush"}));
    EXPECT_EQ(batch({udpPacket(v6(50042, 443), first)}), (Log{"hold 3", "flush"}));
    EXPECT_EQ(batch({udpPacket(v6(50042, 443), second)}),
              (Log{"hold 4", "flush", "decide 50042", "drop 3", "drop 4", "flush"}));
    EXPECT_EQ(batch({udpPacket(v4(50043, 443), first)}), (Log{"hold 5", "flush"}));
    EXPECT_EQ(batch({udpPacket(v4(50043, 443), second)}),
              (Log{"hold 6", "flush", "decide 50043", "pass 5", "pass 6", "flush"}));
    EXPECT_EQ(texts, std::vector<std::string>(3, tlsRequestText("ads.example.com")));
}

// A held Initial whose rest never comes is dropped at the QUIC reader's
// deadline, which nextExpiry() names, through the actions expire() is given.
TEST_F(Engine, AHeldQuicInitialWhoseRestNeverComesIsDroppedAtItsDeadline) {
    EXPECT_EQ(batch({udpPacket(v4(50051, 443), quicFixture("quic_two_packets_1.bin"))}), (Log{"hold 1", "flush"}));
    EXPECT_EQ(engine.nextExpiry(), Start + milliseconds(1000));
    Recorder atDeadline;
    engine.expire(atDeadline, Start + milliseconds(999));
    EXPECT_EQ(atDeadline.log, (Log{"flush"}));
    atDeadline.log.clear();
    engine.expire(atDeadline, Start + milliseconds(1000));
    EXPECT_EQ(atDeadline.log, (Log{"drop 1", "flush"}));
    EXPECT_EQ(engine.nextExpiry(), SteadyTime::max());
    EXPECT_TRUE(texts.empty()) << "nothing was judged";
}

TEST_F(Engine, AtTheEndHeldQuicDatagramsGoOnUndecided) {
    batch({udpPacket(v4(50061, 443), quicFixture("quic_two_packets_1.bin")),
           udpPacket(v6(50062, 443), quicFixture("quic_two_packets_1.bin"))});
    Recorder atEnd;
    engine.releaseHeld(atEnd, Decision::Pass);
    EXPECT_EQ(atEnd.log, (Log{"pass 1", "pass 2", "flush"}));
    EXPECT_EQ(engine.nextExpiry(), SteadyTime::max());
    EXPECT_TRUE(texts.empty());
}

// After the decision on a connection's hello, its later datagrams that the
// filter diverts (the hello sent again; the client's next Initial, which
// only the connection's own keys open; a packet of the version the server
// moved it to) follow the decision, without a second one.
TEST_F(Engine, LaterQuicDatagramsOfADecidedConnectionFollowItsDecision) {
    blockedHosts["50071"] = true;
    EXPECT_EQ(batch({udpPacket(v4(50071, 443), exampleInitial())}),
              (Log{"hold 1", "flush", "decide 50071", "drop 1", "flush"}));
    EXPECT_EQ(batch({udpPacket(v4(50071, 443), exampleInitial()), udpPacket(v4(50071, 443), exampleLaterInitial())}),
              (Log{"hold 2", "drop 2", "hold 3", "drop 3", "flush"}));

    EXPECT_EQ(batch({udpPacket(v4(50072, 443), exampleInitial())}),
              (Log{"hold 4", "flush", "decide 50072", "pass 4", "flush"}));
    EXPECT_EQ(batch({udpPacket(v4(50072, 443), exampleInitial()), udpPacket(v4(50072, 443), exampleLaterInitial()),
                     udpPacket(v4(50072, 443), quicLongHeader(0xd3, QuicVersion2))}),
              (Log{"hold 5", "pass 5", "hold 6", "pass 6", "hold 7", "pass 7", "flush"}));
    EXPECT_EQ(texts.size(), 2u);

    // The memory of a passed connection lasts its time, and a new hello on
    // its addresses that is blocked is not let through by it.
    EXPECT_EQ(batch({udpPacket(v4(50072, 443), exampleLaterInitial())}, milliseconds(30000)),
              (Log{"hold 8", "drop 8", "flush"}));
    batch({udpPacket(v4(50073, 443), quicFixture("quic_two_packets_1.bin")),
           udpPacket(v4(50073, 443), quicFixture("quic_two_packets_2.bin"))});  // passed: 9 and 10
    blockedHosts["50073"] = true;
    EXPECT_EQ(batch({udpPacket(v4(50073, 443), exampleInitial())}),
              (Log{"hold 11", "flush", "decide 50073", "drop 11", "flush"}));
}


// One packet on its own under each mechanism. What differs: how a block is
// carried out (a reset built here, or the rules' answer), whether a passed
// request's last piece goes back judged (ending the rules' mark on its
// connection), and whether a segment that begins no request is read as one
// (rules with state hand over only segments that may begin a request or
// carry a marked one on).
struct AloneCase {
    const char* label;
    std::string packet;
    bool listed;
    std::size_t copiedBytes;  // 0: all of it
    Log stateless;
    Log stateful;
};

void PrintTo(const AloneCase& c, std::ostream* os) { *os << c.label; }

Log handleAlone(const AloneCase& c, PacketMechanism mechanism) {
    Recorder recorder(mechanism.filter == PacketMechanism::Filter::Stateful);
    PacketEngine engine(mechanism, [&](const FlowKey& flow, std::string_view) {
        recorder.log.push_back("decide " + describe(flow));
        return c.listed ? Decision::Block : Decision::Pass;
    });
    const std::string_view bytes(c.packet);
    engine.handleBatch({{1, c.copiedBytes ? bytes.substr(0, c.copiedBytes) : bytes, c.copiedBytes ? bytes.size() : 0}},
                       recorder, SteadyTime(std::chrono::seconds(100)));
    return recorder.log;
}

class EachMechanism : public ::testing::TestWithParam<AloneCase> {};

TEST_P(EachMechanism, AnswersAPacketOnItsOwnInItsOwnWay) {
    EXPECT_EQ(handleAlone(GetParam(), Stateless), GetParam().stateless);
    EXPECT_EQ(handleAlone(GetParam(), Stateful), GetParam().stateful);
}

// A ClientHello whose server name lies beyond the first 200 bytes.
std::string longHello() { return tlsRecord(clientHelloMessage(extension(0x0015, std::string(1400, '\0')) + serverNameExtension("a.test"))); }

INSTANTIATE_TEST_SUITE_P(
    Packets, EachMechanism,
    ::testing::Values(
        AloneCase{"head", tcpPacket(v4(50001), 1, getHead("a.test")), false, 0,
                  {"flush", "decide 50001", "pass 1", "flush"}, {"flush", "decide 50001", "pass 1", "flush"}},
        AloneCase{"head_listed", tcpPacket(v4(50001), 1, getHead("a.test")), true, 0,
                  {"flush", "decide 50001", "answer 1", "flush"}, {"flush", "decide 50001", "refuse 1", "flush"}},
        AloneCase{"hello", tcpPacket(v4(50001, 443), 1, clientHello("a.test")), false, 0,
                  {"flush", "decide 50001", "pass 1", "flush"}, {"flush", "decide 50001", "judged 1", "flush"}},
        AloneCase{"hello_listed", tcpPacket(v4(50001, 443), 1, clientHello("a.test")), true, 0,
                  {"flush", "decide 50001", "answer 1", "flush"}, {"flush", "decide 50001", "refuse 1", "flush"}},
        // Longer than what was copied of the packet: it passes unread.
        AloneCase{"hello_longer_than_copied", tcpPacket(v4(50001, 443), 1, longHello()), true, 240,
                  {"pass 1", "flush"}, {"judged 1", "flush"}},
        AloneCase{"no_request_begins", tcpPacket(v4(50001), 1, std::string(100, 'u')), false, 0,
                  {"pass 1", "flush"}, {"flush", "decide 50001", "judged 1", "flush"}},
        AloneCase{"quic", udpPacket(v4(50001, 443), exampleInitial()), false, 0,
                  {"hold 1", "flush", "decide 50001", "pass 1", "flush"},
                  {"hold 1", "flush", "decide 50001", "pass 1", "flush"}},
        AloneCase{"quic_listed", udpPacket(v4(50001, 443), exampleInitial()), true, 0,
                  {"hold 1", "flush", "decide 50001", "drop 1", "flush"},
                  {"hold 1", "flush", "decide 50001", "refuse 1", "flush"}},
        AloneCase{"quic_version_2", udpPacket(v4(50001, 443), quicLongHeader(0xd3, QuicVersion2)), false, 0,
                  {"hold 1", "drop 1", "flush"}, {"hold 1", "refuse 1", "flush"}}),
    [](const ::testing::TestParamInfo<AloneCase>& info) { return std::string(info.param.label); });

class RulesEngine : public Engine {
protected:
    RulesEngine() : Engine(Stateful) {}
};

// Under rules with state, a refused QUIC connection's first held datagram
// goes back to the rules, which answer it with "port unreachable", and the
// rest are dropped: when its hello is judged, at its deadline, and at the
// end. The rules hand over no datagram of a connection its server has
// answered, so a passed one is not remembered: a later Initial on its
// addresses cannot be read, and is refused.
TEST_F(RulesEngine, ARefusedQuicConnectionIsAnsweredByTheRulesThroughItsFirstDatagram) {
    const std::string first = quicFixture("quic_two_packets_1.bin");
    const std::string second = quicFixture("quic_two_packets_2.bin");
    blockedHosts["50041"] = true;
    EXPECT_EQ(batch({udpPacket(v4(50041, 443), first), udpPacket(v4(50041, 443), second)}),
              (Log{"hold 1", "hold 2", "flush", "decide 50041", "refuse 1", "drop 2", "flush"}));

    EXPECT_EQ(batch({udpPacket(v4(50051, 443), first)}), (Log{"hold 3", "flush"}));
    engine.expire(recorder, Start + milliseconds(1000));
    EXPECT_EQ(recorder.log, (Log{"refuse 3", "flush"}));
    recorder.log.clear();

    batch({udpPacket(v6(50061, 443), first)}, milliseconds(1000));
    engine.releaseHeld(recorder, Decision::Block);
    EXPECT_EQ(recorder.log, (Log{"refuse 4", "flush"}));
    recorder.log.clear();

    EXPECT_EQ(batch({udpPacket(v4(50072, 443), exampleInitial())}, milliseconds(1000)),
              (Log{"hold 5", "flush", "decide 50072", "pass 5", "flush"}));
    EXPECT_EQ(batch({udpPacket(v4(50072, 443), exampleLaterInitial())}, milliseconds(1000)),
              (Log{"hold 6", "refuse 6", "flush"}));
    EXPECT_EQ(texts.size(), 2u);
}

// ---- DNS questions

// A DNS question as a resolver sends it, for the A records of `name`.
std::string dnsQuery(unsigned id, const std::string& name) {
    std::string wire;
    for (std::size_t at = 0; at <= name.size();) {
        const std::size_t end = std::min(name.find('.', at), name.size());
        wire += u8(static_cast<unsigned>(end - at)) + name.substr(at, end - at);
        at = end + 1;
    }
    return u16(id) + u16(0x0100) + u16(1) + u16(0) + u16(0) + u16(0) + wire + u8(0) + u16(1) + u16(1);
}

std::string framedDnsQuery(unsigned id, const std::string& name) {
    const std::string query = dnsQuery(id, name);
    return u16(static_cast<unsigned>(query.size())) + query;
}

// One packet to port 53 on its own under each mechanism: its question's name
// goes to the host decider (never the request decider); a blocked one over
// UDP is answered from here under both, over TCP reset as a blocked request
// is.
struct DnsCase {
    const char* label;
    std::string packet;
    bool listed;
    Log stateless;
    Log stateful;
};

void PrintTo(const DnsCase& c, std::ostream* os) { *os << c.label; }

Log handleDnsAlone(const DnsCase& c, PacketMechanism mechanism, std::vector<std::string>* replies = nullptr) {
    Recorder recorder(mechanism.filter == PacketMechanism::Filter::Stateful);
    PacketEngine engine(mechanism, [&](const FlowKey&, std::string_view) {
        recorder.log.push_back("request");
        return Decision::Block;
    });
    engine.decideHostsWith([&](const FlowKey&, std::string_view host) {
        recorder.log.push_back("host " + std::string(host));
        return c.listed ? Decision::Block : Decision::Pass;
    });
    engine.handleBatch({{1, c.packet}}, recorder, SteadyTime(std::chrono::seconds(100)));
    if (replies) *replies = recorder.resets;
    return recorder.log;
}

class DnsUnderEachMechanism : public ::testing::TestWithParam<DnsCase> {};

TEST_P(DnsUnderEachMechanism, GoesToTheHostDeciderAndIsAnsweredByItsDecision) {
    EXPECT_EQ(handleDnsAlone(GetParam(), Stateless), GetParam().stateless);
    EXPECT_EQ(handleDnsAlone(GetParam(), Stateful), GetParam().stateful);
}

const Log DecidedAndPassed{"flush", "host ads.test", "pass 1", "flush"};
const Log DecidedAndAnswered{"flush", "host ads.test", "answer 1", "flush"};

INSTANTIATE_TEST_SUITE_P(
    Packets, DnsUnderEachMechanism,
    ::testing::Values(
        DnsCase{"udp", udpPacket(v4(50001, 53), dnsQuery(1, "Ads.test")), false, DecidedAndPassed, DecidedAndPassed},
        DnsCase{"udp_listed", udpPacket(v6(50001, 53), dnsQuery(1, "ads.test")), true, DecidedAndAnswered,
                DecidedAndAnswered},
        DnsCase{"tcp", tcpPacket(v4(50001, 53), 1, framedDnsQuery(1, "ads.test")), false, DecidedAndPassed,
                DecidedAndPassed},
        DnsCase{"tcp_listed", tcpPacket(v4(50001, 53), 1, framedDnsQuery(1, "ads.test")), true, DecidedAndAnswered,
                {"flush", "host ads.test", "refuse 1", "flush"}},
        // The length prefix in a segment of its own: nothing to decide yet.
        DnsCase{"tcp_prefix_alone", tcpPacket(v4(50001, 53), 1, framedDnsQuery(1, "ads.test").substr(0, 2)), true,
                {"pass 1", "flush"}, {"pass 1", "flush"}},
        // Whatever cannot be read passes, a request to port 53 included.
        DnsCase{"udp_damaged", udpPacket(v4(50001, 53), dnsQuery(1, "ads.test").substr(0, 15)), true,
                {"pass 1", "flush"}, {"pass 1", "flush"}},
        DnsCase{"tcp_request_to_port_53", tcpPacket(v4(50001, 53), 1, getHead("ads.test")), true, {"pass 1", "flush"},
                {"pass 1", "flush"}}),
    [](const ::testing::TestParamInfo<DnsCase>& info) { return std::string(info.param.label); });

TEST(DnsQuestion, BlockedOverUdpIsAnsweredWithTheEmptyAnswerFromItsServer) {
    const DnsCase c{"udp_listed", udpPacket(v6(50001, 53), dnsQuery(0x4242, "ads.test")), true, {}, {}};
    std::vector<std::string> replies;
    handleDnsAlone(c, Stateful, &replies);
    const std::optional<UdpDatagram> question = parseUdpDatagram(c.packet);
    ASSERT_TRUE(question);
    EXPECT_EQ(replies, std::vector<std::string>{buildDatagramToSender(
                           *question, buildBlockedDnsAnswer(readDnsQuery(question->payload)))});
}

TEST(DnsQuestion, PassesUnreadWithoutAHostDecider) {
    Recorder recorder;
    PacketEngine engine(Stateless, [&](const FlowKey&, std::string_view) { return Decision::Block; });
    engine.handleBatch({{1, udpPacket(v4(50001, 53), dnsQuery(1, "ads.test"))},
                        {2, tcpPacket(v4(50002, 53), 1, framedDnsQuery(1, "ads.test"))}},
                       recorder, SteadyTime(std::chrono::seconds(100)));
    EXPECT_EQ(recorder.log, (Log{"pass 1", "pass 2", "flush"}));
}

}  // namespace
}  // namespace tarnwick
