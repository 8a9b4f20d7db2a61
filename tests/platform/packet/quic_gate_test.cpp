#include "platform/packet/quic_gate.h"

#include <gtest/gtest.h>

#include "quic_fixtures.h"

namespace tarnwick {
namespace {

using namespace tarnwick::test;
using std::chrono::milliseconds;

struct RecordingAnswers : QuicPacketAnswers {
    std::vector<std::string> log;
    void accept(PacketId id) override { log.push_back("accept " + std::to_string(id)); }
    void refuse(PacketId id) override { log.push_back("refuse " + std::to_string(id)); }
    void drop(PacketId id) override { log.push_back("drop " + std::to_string(id)); }
};

FlowKey flow(std::uint16_t localPort) {
    FlowKey key;
    key.family = 4;
    key.local = {127, 0, 0, 1};
    key.remote = {127, 0, 0, 1};
    key.localPort = localPort;
    key.remotePort = 443;
    return key;
}

std::string damaged(std::string packet) {
    packet.at(300) ^= 1;
    return packet;
}

struct Offer {
    std::uint16_t port;
    std::string datagram;
};

struct GateCase {
    const char* label;
    std::vector<Offer> offers;  // ids 1, 2, ...
    Decision decision;          // what the judge answers
    std::vector<std::string> judged;  // the texts it was asked about
    std::vector<std::string> answers;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.label; }

std::vector<GateCase> gateCases() {
    const std::string example = readFixture("quic_example_initial.bin");
    const std::string first = readFixture("quic_two_packets_1.bin");
    const std::string second = readFixture("quic_two_packets_2.bin");
    const std::string exampleText = "TLS\r\nHost: example.com\r\n\r\n";
    const std::string splitText = "TLS\r\nHost: ads.example.com\r\n\r\n";
    return {
        {"a passing name", {{1000, example}}, Decision::Pass, {exampleText}, {"accept 1"}},
        {"a blocked name", {{1000, example}}, Decision::Block, {exampleText}, {"refuse 1"}},
        {"a passing name over two packets", {{1000, first}, {1000, second}}, Decision::Pass, {splitText},
         {"accept 1", "accept 2"}},
        {"a blocked name over two packets", {{1000, first}, {1000, second}}, Decision::Block, {splitText},
         {"refuse 1", "drop 2"}},
        {"another connection decided in between", {{1000, first}, {2000, example}, {1000, second}},
         Decision::Block, {exampleText, splitText}, {"refuse 2", "refuse 1", "drop 3"}},
        {"a hello without a name", {{1000, readFixture("quic_no_server_name.bin")}}, Decision::Pass, {""},
         {"accept 1"}},
        {"an unreadable Initial", {{1000, damaged(example)}}, Decision::Pass, {}, {"refuse 1"}},
        {"an unreadable second packet", {{1000, first}, {1000, damaged(second)}}, Decision::Pass, {},
         {"refuse 1", "drop 2"}},
        {"no Initial", {{1000, "\x40" + example.substr(1)}}, Decision::Block, {}, {"accept 1"}},
    };
}

class QuicGateCases : public ::testing::TestWithParam<GateCase> {};

TEST_P(QuicGateCases, AnswersEveryDatagramOnce) {
    const GateCase& c = GetParam();
    RecordingAnswers answers;
    QuicGate gate(createQuicCrypto(), answers);
    std::vector<std::string> judged;
    auto judge = [&](const FlowKey&, std::string_view text) {
        judged.emplace_back(text);
        return c.decision;
    };
    QuicGate::PacketId id = 0;
    for (const Offer& offer : c.offers) gate.offer(flow(offer.port), offer.datagram, ++id, QuicGate::Time{}, judge);
    EXPECT_EQ(judged, c.judged);
    EXPECT_EQ(answers.log, c.answers);
    EXPECT_FALSE(gate.nextDeadline());
}

INSTANTIATE_TEST_SUITE_P(Datagrams, QuicGateCases, ::testing::ValuesIn(gateCases()));

class QuicGateHeld : public ::testing::Test {
protected:
    Decision judge(const FlowKey&, std::string_view) {
        ++judgements;
        return Decision::Pass;
    }
    QuicGate::Judge judgeFn = [this](const FlowKey& f, std::string_view t) { return judge(f, t); };

    RecordingAnswers answers;
    int judgements = 0;
    const std::string first = readFixture("quic_two_packets_1.bin");
    const QuicGate::Time Start = QuicGate::Time(std::chrono::seconds(50));
};

// A hello whose rest never comes is refused, never left to stall.
TEST_F(QuicGateHeld, HelloThatNeverCompletesIsRefusedAtItsDeadline) {
    QuicGate gate(createQuicCrypto(), answers, QuicReassemblyLimits{4, 4, 4096, milliseconds(500)});
    gate.offer(flow(1000), first, 1, Start, judgeFn);
    gate.offer(flow(1000), first, 2, Start + milliseconds(100), judgeFn);
    EXPECT_EQ(gate.nextDeadline(), Start + milliseconds(500));
    gate.expire(Start + milliseconds(499));
    EXPECT_TRUE(answers.log.empty());
    gate.expire(Start + milliseconds(500));
    EXPECT_EQ(answers.log, (std::vector<std::string>{"refuse 1", "drop 2"}));
    EXPECT_EQ(judgements, 0);
}

TEST_F(QuicGateHeld, ClosingRefusesEverythingHeld) {
    QuicGate gate(createQuicCrypto(), answers);
    gate.offer(flow(1000), first, 1, Start, judgeFn);
    gate.offer(flow(2000), first, 2, Start, judgeFn);
    gate.closeAll();
    EXPECT_EQ(answers.log, (std::vector<std::string>{"refuse 1", "refuse 2"}));
    EXPECT_FALSE(gate.nextDeadline());
}

TEST_F(QuicGateHeld, ConnectionPushedOutForRoomIsRefused) {
    QuicGate gate(createQuicCrypto(), answers, QuicReassemblyLimits{1, 4, 4096, milliseconds(500)});
    gate.offer(flow(1000), first, 1, Start, judgeFn);
    gate.offer(flow(2000), first, 2, Start, judgeFn);
    EXPECT_EQ(answers.log, (std::vector<std::string>{"refuse 1"}));
}

TEST_F(QuicGateHeld, WithoutPrimitivesEveryDatagramIsRefused) {
    QuicGate gate(nullptr, answers);
    gate.offer(flow(1000), readFixture("quic_example_initial.bin"), 1, Start, judgeFn);
    gate.offer(flow(1000), first, 2, Start, judgeFn);
    gate.expire(Start + std::chrono::seconds(10));
    gate.closeAll();
    EXPECT_EQ(answers.log, (std::vector<std::string>{"refuse 1", "refuse 2"}));
    EXPECT_EQ(judgements, 0);
}

// A client that ignores the refusal sends its hello again: the same answer,
// no second judgement, so no second row. Another connection, another
// attempt on the same one, or a late repeat is judged afresh.
TEST(QuicGate, TheSameAttemptAgainIsAnsweredAlikeWithoutAnotherJudgement) {
    RecordingAnswers answers;
    QuicGate gate(createQuicCrypto(), answers);
    std::vector<std::string> judged;
    Decision next = Decision::Block;
    auto judge = [&](const FlowKey&, std::string_view text) {
        judged.emplace_back(text);
        return next;
    };
    const std::string example = readFixture("quic_example_initial.bin");
    const std::string other = readFixture("quic_no_server_name.bin");
    const QuicGate::Time start(std::chrono::seconds(7));
    gate.offer(flow(1000), example, 1, start, judge);
    next = Decision::Pass;
    gate.offer(flow(1000), example, 2, start + std::chrono::seconds(1), judge);
    gate.offer(flow(1000), example, 3, start + QuicGate::RememberFor - milliseconds(1), judge);
    EXPECT_EQ(judged.size(), 1u);
    gate.offer(flow(2000), example, 4, start, judge);                  // another connection
    gate.offer(flow(1000), other, 5, start, judge);                    // another attempt
    gate.offer(flow(1000), example, 6, start + QuicGate::RememberFor, judge);  // late
    EXPECT_EQ(judged.size(), 4u);
    EXPECT_EQ(answers.log, (std::vector<std::string>{"refuse 1", "refuse 2", "refuse 3", "accept 4", "accept 5",
                                                     "accept 6"}));
}

TEST(QuicGate, RemembersABoundedNumberOfAttempts) {
    RecordingAnswers answers;
    QuicGate gate(createQuicCrypto(), answers);
    int judgements = 0;
    auto judge = [&](const FlowKey&, std::string_view) {
        ++judgements;
        return Decision::Pass;
    };
    const std::string example = readFixture("quic_example_initial.bin");
    const QuicGate::Time start(std::chrono::seconds(7));
    QuicGate::PacketId id = 0;
    for (std::uint16_t port = 0; port <= QuicGate::RememberedAttempts; ++port)
        gate.offer(flow(static_cast<std::uint16_t>(1000 + port)), example, ++id, start + milliseconds(port), judge);
    EXPECT_EQ(judgements, static_cast<int>(QuicGate::RememberedAttempts) + 1);
    gate.offer(flow(1000 + QuicGate::RememberedAttempts), example, ++id, start + std::chrono::seconds(1), judge);
    EXPECT_EQ(judgements, static_cast<int>(QuicGate::RememberedAttempts) + 1);  // the newest is kept
    gate.offer(flow(1000), example, ++id, start + std::chrono::seconds(1), judge);
    EXPECT_EQ(judgements, static_cast<int>(QuicGate::RememberedAttempts) + 2);  // the oldest made room
    EXPECT_EQ(answers.log.size(), id);
}

}  // namespace
}  // namespace tarnwick
