/*
 * Tests that DnsGate judges each question of a DNS query and answers with an empty answer, a drop,
 * a reset or a pass. Datagrams go to onDatagram together with a Decider that records every host it
 * is asked about. The DnsGateStream fixture feeds TCP segments to onSegment. It keeps a sequence
 * number for each local port and a clock that only the tests move, so resent, skipped, bounded and
 * expired connections can be set up on purpose.
 */
#include "platform/packet/dns_gate.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dns_builders.h"
#include "platform/packet/dns_answer.h"

namespace tarnwick {
namespace {

using namespace tarnwick::test;
using namespace std::chrono_literals;

using Kind = DnsVerdict::Kind;

FlowKey flow(std::uint8_t protocol, std::uint16_t localPort = 40000) {
    FlowKey key;
    key.family = 4;
    key.protocol = protocol;
    key.local[0] = 127, key.local[3] = 1;
    key.remote[0] = 127, key.remote[3] = 53;
    key.localPort = localPort;
    key.remotePort = DnsPort;
    return key;
}

// Flags 0x0100 set only the recursion-desired bit, so each message is a plain query; the
// additional count is 1 exactly when a record such as an OPT is appended.
std::string query(unsigned id, const std::vector<std::string>& wireNames, const std::string& additional = "") {
    std::string out = dnsHeader(id, 0x0100, static_cast<unsigned>(wireNames.size()), 0, 0, additional.empty() ? 0 : 1);
    for (const std::string& name : wireNames) out += dnsQuestion(name);
    return out + additional;
}

// "Listed" is written in mixed case, yet the decider is expected to see "ads.listed.test", so the
// gate hands it the name lowercased.
const std::string Listed = dnsName({"ads", "Listed", "test"});
const std::string White = dnsName({"white", "listed", "test"});
const std::string Plain = dnsName({"plain", "test"});

// Blocks every name ending in "listed.test" but "white.listed.test", and
// notes each name it is asked about.
struct Decider {
    // Hosts in the order they were judged; an empty list shows the message was passed without
    // being read.
    std::vector<std::string> asked;
    HostDecider function() {
        // The lambda captures this, so the Decider must outlive every gate call that uses the
        // returned function.
        return [this](const FlowKey&, std::string_view host) {
            asked.emplace_back(host);
            bool listed = host.ends_with("listed.test") && host != "white.listed.test";
            return listed ? Decision::Block : Decision::Pass;
        };
    }
};

// lengthAsSent defaults to the payload size; a larger value stands for a datagram that was
// captured only in part.
UdpDatagram datagram(const std::string& payload, std::size_t lengthAsSent = 0) {
    return {flow(FlowKey::Udp), payload, lengthAsSent ? lengthAsSent : payload.size()};
}

struct DatagramCase {
    const char* name;
    std::string payload;
    Kind kind;
    std::vector<std::string> asked;
};

// Makes gtest print the case name instead of the raw payload bytes.
void PrintTo(const DatagramCase& c, std::ostream* os) { *os << c.name; }

class DnsGateDatagrams : public testing::TestWithParam<DatagramCase> {};

TEST_P(DnsGateDatagrams, JudgeEveryNamedQuestionAndPassWhatCannotBeRead) {
    const DatagramCase& c = GetParam();
    Decider decider;
    DnsGate gate;
    EXPECT_EQ(gate.onDatagram(datagram(c.payload), decider.function()).kind, c.kind);
    EXPECT_EQ(decider.asked, c.asked);
}

// In CutInItsQuestion the message is cut at byte 20: 12 header bytes and "\x03ads" end at 16, so
// the cut falls inside the "listed" label. PointerLoop points at offset 12, its own start.
INSTANTIATE_TEST_SUITE_P(
    Cases, DnsGateDatagrams,
    testing::Values(
        DatagramCase{"Listed", query(7, {Listed}), Kind::Answer, {"ads.listed.test"}},
        DatagramCase{"WhiteListed", query(7, {White}), Kind::Pass, {"white.listed.test"}},
        DatagramCase{"Unlisted", query(7, {Plain}), Kind::Pass, {"plain.test"}},
        // Each question is a row; a blocked one blocks the message.
        DatagramCase{"SecondOfTwoListed", query(7, {Plain, Listed}), Kind::Answer, {"plain.test", "ads.listed.test"}},
        DatagramCase{"FirstOfTwoListed", query(7, {Listed, White}), Kind::Answer,
                     {"ads.listed.test", "white.listed.test"}},
        // A name that names no host is not judged.
        DatagramCase{"NameWithABlank", query(7, {dnsName({"ads listed", "test"})}), Kind::Pass, {}},
        DatagramCase{"CutInItsQuestion", query(7, {Listed}).substr(0, 20), Kind::Pass, {}},
        DatagramCase{"AResponse", dnsHeader(7, 0x8180, 1) + dnsQuestion(Listed), Kind::Pass, {}},
        DatagramCase{"PointerLoop", dnsHeader(7, 0x0100, 1) + dnsPointer(12) + u16(1) + u16(1), Kind::Pass, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DnsGate, AnswersABlockedDatagramFromItsServerWithTheEmptyAnswer) {
    Decider decider;
    DnsGate gate;
    // The query has id 0xbeef and an OPT record with a payload size of 1232 and the DO flag; the
    // reply payload must match what buildBlockedDnsAnswer makes from the same query.
    const std::string asked = query(0xbeef, {Listed}, optRecord(1232, 0x8000));
    DnsVerdict verdict = gate.onDatagram(datagram(asked), decider.function());
    ASSERT_EQ(verdict.kind, Kind::Answer);
    std::optional<UdpDatagram> reply = parseUdpDatagram(verdict.reply);
    ASSERT_TRUE(reply);
    // The reply comes from the server's address and port and goes back to the client's port 40000.
    EXPECT_EQ(reply->flow.local, flow(FlowKey::Udp).remote);
    EXPECT_EQ(reply->flow.localPort, DnsPort);
    EXPECT_EQ(reply->flow.remotePort, 40000);
    EXPECT_EQ(std::string(reply->payload), buildBlockedDnsAnswer(readDnsQuery(asked)));
}

TEST(DnsGate, DatagramCopiedOnlyInPartPassesUnread) {
    Decider decider;
    DnsGate gate;
    const std::string asked = query(7, {Listed});
    // A datagram whose captured bytes are 100 fewer than were sent is not read at all.
    EXPECT_EQ(gate.onDatagram(datagram(asked, asked.size() + 100), decider.function()).kind, Kind::Pass);
    EXPECT_TRUE(decider.asked.empty());
}

// Four questions of 196-byte names: the answer echoes them (over 800 bytes),
// more than a client without an OPT record takes.
TEST(DnsGate, BlockedQuestionWhoseAnswerTheAskerCannotTakeIsOnlyStopped) {
    // Each name is 3 × 61 + 7 + 5 + 1 = 196 bytes, so four questions of 200 bytes each echo 800
    // bytes. Without an OPT record, or with a payload size of 600, the answer is too large and the
    // query is dropped; with 1232 it is answered. All four names are still judged in every case.
    const std::string longName =
        dnsName({std::string(60, 'a'), std::string(60, 'b'), std::string(60, 'c'), "listed", "test"});
    const std::vector<std::string> names(4, longName);
    for (auto [optPayload, kind] : {std::pair{0u, Kind::Drop}, std::pair{600u, Kind::Drop},
                                    std::pair{1232u, Kind::Answer}}) {
        SCOPED_TRACE(optPayload);
        Decider decider;
        DnsGate gate;
        const std::string asked = query(7, names, optPayload ? optRecord(optPayload) : "");
        DnsVerdict verdict = gate.onDatagram(datagram(asked), decider.function());
        EXPECT_EQ(verdict.kind, kind);
        EXPECT_EQ(decider.asked.size(), 4u);
        if (kind == Kind::Drop) {
            EXPECT_TRUE(verdict.reply.empty());
        }
    }
}

// ---- TCP

std::string framed(const std::string& message) { return u16(static_cast<unsigned>(message.size())) + message; }

class DnsGateStream : public testing::Test {
protected:
    // Each send uses its port's current sequence number and then advances it by the payload
    // length, so consecutive sends are contiguous; tests move sequence[port] by hand to make
    // resends or gaps.
    DnsVerdict send(std::string_view bytes, std::uint16_t port = 40000, std::uint8_t flags = TcpAck | TcpPsh) {
        TcpSegment segment;
        segment.flow = flow(FlowKey::Tcp, port);
        segment.sequence = sequence[port];
        segment.payload = bytes;
        segment.payloadLength = bytes.size();
        segment.flags = flags;
        sequence[port] += static_cast<std::uint32_t>(bytes.size());
        return gate.onSegment(segment, now, decider.function());
    }

    std::map<std::uint16_t, std::uint32_t> sequence;
    Decider decider;
    // Allows two tracked connections, messages of up to 512 bytes, a 10 s idle timeout and four
    // stopped connections remembered.
    DnsGate gate{DnsGateLimits{.maxConnections = 2, .maxStreamMessageBytes = 512, .timeout = 10s,
                               .maxStoppedConnections = 4}};
    SteadyTime now{};
};

// A reset connection is forgotten, so the count drops back to zero.
TEST_F(DnsGateStream, PrefixInASegmentOfItsOwnThenABlockedQuestionResets) {
    const std::string first = framed(query(1, {Plain}));
    const std::string second = framed(query(2, {Listed}));
    EXPECT_EQ(send(first).kind, Kind::Pass);
    EXPECT_EQ(send(std::string_view(second).substr(0, 2)).kind, Kind::Pass);
    EXPECT_EQ(decider.asked, std::vector<std::string>{"plain.test"});
    EXPECT_EQ(send(std::string_view(second).substr(2)).kind, Kind::Reset);
    EXPECT_EQ(decider.asked, (std::vector<std::string>{"plain.test", "ads.listed.test"}));
    EXPECT_EQ(gate.connectionCount(), 0u);
}

TEST_F(DnsGateStream, CopyOfTheStoppedSegmentIsStoppedUnjudged) {
    const std::string blocked = framed(query(1, {Listed}));
    EXPECT_EQ(send(blocked).kind, Kind::Reset);
    // Rewinding the sequence resends the same bytes; these are dropped without being asked about
    // again.
    sequence[40000] -= static_cast<std::uint32_t>(blocked.size());
    EXPECT_EQ(send(blocked).kind, Kind::Drop);
    EXPECT_EQ(decider.asked.size(), 1u);
    // A new connection on the same ports, elsewhere in the sequence space,
    // is read anew.
    sequence[40000] += 0x40000000;
    EXPECT_EQ(send(framed(query(2, {White}))).kind, Kind::Pass);
    EXPECT_EQ(decider.asked.back(), "white.listed.test");
}

TEST_F(DnsGateStream, TwoQuestionsInOneSegmentAreBothJudged) {
    EXPECT_EQ(send(framed(query(1, {Listed})) + framed(query(2, {Plain}))).kind, Kind::Reset);
    EXPECT_EQ(decider.asked, (std::vector<std::string>{"ads.listed.test", "plain.test"}));
}

TEST_F(DnsGateStream, BrokenStreamPassesAndIsNotReadOn) {
    // Longer than the bound: the stream cannot be followed.
    EXPECT_EQ(send(u16(600) + std::string(100, 'x')).kind, Kind::Pass);
    EXPECT_EQ(send(framed(query(2, {Listed}))).kind, Kind::Pass);
    EXPECT_TRUE(decider.asked.empty());
}

// On loopback a port is used again at once, and the new connection's
// sequence numbers follow the old one's: a segment past the bytes seen
// begins a new stream, read from its start.
TEST_F(DnsGateStream, SegmentPastTheBytesSeenBeginsANewConnection) {
    // A jump of 5000 bytes past what was seen on the port starts a new stream instead of breaking
    // the old one.
    sequence[40001] = 100;
    EXPECT_EQ(send(framed(query(3, {Plain})), 40001).kind, Kind::Pass);
    sequence[40001] += 5000;
    EXPECT_EQ(send(framed(query(4, {Listed})), 40001).kind, Kind::Reset);
    EXPECT_EQ(decider.asked, (std::vector<std::string>{"plain.test", "ads.listed.test"}));
    // Also after a broken stream.
    EXPECT_EQ(send(u16(600) + std::string(100, 'x'), 40002).kind, Kind::Pass);
    sequence[40002] += 5000;
    EXPECT_EQ(send(framed(query(5, {Listed})), 40002).kind, Kind::Reset);
}

TEST_F(DnsGateStream, ConnectionsAreBoundedInNumberAndTime) {
    const std::string question = framed(query(1, {Listed}));
    const std::string_view prefix = std::string_view(question).substr(0, 2);
    const std::string_view rest = std::string_view(question).substr(2);
    // Ports 1, 2 and 3 start at 0 s, 1 s and 2 s; a third connection exceeds the limit of two, so
    // port 1 is dropped.
    send(prefix, 1);
    now += 1s;
    send(prefix, 2);
    now += 1s;
    send(prefix, 3);  // the oldest, 1, is forgotten
    EXPECT_EQ(gate.connectionCount(), 2u);
    EXPECT_EQ(send(rest, 2).kind, Kind::Reset);
    // The rest of the message begins with id 1, whose two bytes 0x00 0x01 are read as a length of
    // 1.
    EXPECT_EQ(send(rest, 1).kind, Kind::Pass);  // read as a stream begun mid-way: a length of its own
    // At 12 s both remaining connections have been idle for at least 10 s, and expire forgets
    // them.
    now += 10s;
    gate.expire(now);
    EXPECT_EQ(gate.connectionCount(), 0u);
    EXPECT_EQ(send(rest, 3).kind, Kind::Pass);
    EXPECT_EQ(decider.asked, std::vector<std::string>{"ads.listed.test"});
}

TEST_F(DnsGateStream, EmptySegmentsPassAndAFinForgetsTheConnection) {
    // An empty segment creates no connection, and a FIN leaves none behind even though it carries
    // a query.
    EXPECT_EQ(send("").kind, Kind::Pass);
    EXPECT_EQ(gate.connectionCount(), 0u);
    EXPECT_EQ(send(framed(query(1, {Plain})), 40000, TcpAck | TcpFin).kind, Kind::Pass);
    EXPECT_EQ(gate.connectionCount(), 0u);
}

}  // namespace
}  // namespace tarnwick
