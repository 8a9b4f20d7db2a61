#include "platform/packet/quic_hello_reassembly.h"

#include <gtest/gtest.h>

#include "quic_fixtures.h"

namespace tarnwick {
namespace {

using namespace tarnwick::test;
using Kind = QuicHelloOutcome::Kind;
using Ids = std::vector<QuicHelloOutcome::PacketId>;
using std::chrono::milliseconds;

FlowKey flow(std::uint16_t localPort) {
    FlowKey key;
    key.family = 6;
    key.local[15] = 1;
    key.remote[15] = 1;
    key.localPort = localPort;
    key.remotePort = 443;
    return key;
}

class QuicReassembly : public ::testing::Test {
protected:
    QuicHelloOutcome send(std::uint16_t port, const std::string& datagram, QuicHelloOutcome::PacketId id,
                          milliseconds at = milliseconds(0)) {
        return reassembler.offer(flow(port), datagram, id, Start + at);
    }

    std::unique_ptr<QuicCrypto> crypto = createQuicCrypto();
    QuicHelloReassembler reassembler{*crypto, QuicReassemblyLimits{2, 3, 4096, milliseconds(1000)}};
    const std::string example = readFixture("quic_example_initial.bin");
    const std::string first = readFixture("quic_two_packets_1.bin");
    const std::string second = readFixture("quic_two_packets_2.bin");
    const QuicHelloReassembler::Time Start = QuicHelloReassembler::Time(std::chrono::seconds(100));
};

TEST_F(QuicReassembly, WholeHelloInOneDatagramIsDecidedAtOnce) {
    QuicHelloOutcome out = send(1000, example, 7);
    EXPECT_EQ(out.kind, Kind::Complete);
    EXPECT_EQ(out.serverName, "example.com");
    EXPECT_EQ(out.packets, (Ids{7}));
    EXPECT_EQ(reassembler.flowCount(), 0u);
}

TEST_F(QuicReassembly, HelloOverTwoPacketsIsHeldWhileOtherConnectionsGoOn) {
    EXPECT_EQ(send(1000, first, 1).kind, Kind::Held);
    QuicHelloOutcome other = send(2000, example, 2);
    EXPECT_EQ(other.kind, Kind::Complete);
    EXPECT_EQ(other.packets, (Ids{2}));
    QuicHelloOutcome out = send(1000, second, 3);
    EXPECT_EQ(out.kind, Kind::Complete);
    EXPECT_EQ(out.serverName, "ads.example.com");
    EXPECT_EQ(out.packets, (Ids{1, 3}));
    EXPECT_FALSE(reassembler.nextDeadline());
}

// What is no client Initial is let go on its own, and a held hello stays held.
TEST_F(QuicReassembly, DatagramsThatAreNoInitialAreNotTouched) {
    std::string shortHeader = "\x41" + second.substr(1);
    EXPECT_EQ(send(1000, shortHeader, 1).kind, Kind::NotInitial);
    EXPECT_EQ(reassembler.flowCount(), 0u);
    EXPECT_EQ(send(1000, first, 2).kind, Kind::Held);
    QuicHelloOutcome passing = send(1000, shortHeader, 3);
    EXPECT_EQ(passing.kind, Kind::NotInitial);
    EXPECT_TRUE(passing.packets.empty());
    EXPECT_EQ(send(1000, second, 4).packets, (Ids{2, 4}));
}

// Every way of giving up refuses all held packets of the connection.
TEST_F(QuicReassembly, UnreadableInitialIsRefusedWithWhatWasHeld) {
    std::string damaged = second;
    damaged[300] ^= 1;
    EXPECT_EQ(send(1000, first, 1).kind, Kind::Held);
    QuicHelloOutcome out = send(1000, damaged, 2);
    EXPECT_EQ(out.kind, Kind::Refused);
    EXPECT_EQ(out.packets, (Ids{1, 2}));
    EXPECT_EQ(reassembler.flowCount(), 0u);

    damaged = example;
    damaged[300] ^= 1;
    out = send(2000, damaged, 3);
    EXPECT_EQ(out.kind, Kind::Refused);
    EXPECT_EQ(out.packets, (Ids{3}));
}

TEST_F(QuicReassembly, TooManyPacketsAreRefused) {
    EXPECT_EQ(send(1000, first, 1).kind, Kind::Held);
    EXPECT_EQ(send(1000, first, 2).kind, Kind::Held);
    QuicHelloOutcome out = send(1000, first, 3);
    EXPECT_EQ(out.kind, Kind::Refused);
    EXPECT_EQ(out.packets, (Ids{1, 2, 3}));
}

TEST_F(QuicReassembly, TooManyCryptoBytesAreRefused) {
    QuicHelloReassembler small(*crypto, QuicReassemblyLimits{2, 3, TwoPacketHelloBytes - 1, milliseconds(1000)});
    EXPECT_EQ(small.offer(flow(1000), first, 1, Start).kind, Kind::Held);
    QuicHelloOutcome out = small.offer(flow(1000), second, 2, Start);
    EXPECT_EQ(out.kind, Kind::Refused);
    EXPECT_EQ(out.packets, (Ids{1, 2}));
}

TEST_F(QuicReassembly, OldestConnectionIsRefusedToMakeRoom) {
    send(1000, first, 1);
    send(2000, first, 2);
    QuicHelloOutcome out = send(3000, first, 3);
    EXPECT_EQ(out.kind, Kind::Held);
    EXPECT_EQ(out.evicted, (Ids{1}));
    EXPECT_EQ(reassembler.flowCount(), 2u);
    EXPECT_EQ(send(3000, second, 4).packets, (Ids{3, 4}));
}

TEST_F(QuicReassembly, IncompleteHelloTimesOutOneListPerConnection) {
    send(1000, first, 1, milliseconds(0));
    send(1000, first, 2, milliseconds(100));
    send(2000, first, 3, milliseconds(600));
    EXPECT_EQ(reassembler.nextDeadline(), Start + milliseconds(1000));
    EXPECT_TRUE(reassembler.expire(Start + milliseconds(999)).empty());
    EXPECT_EQ(reassembler.expire(Start + milliseconds(1000)), (std::vector<Ids>{{1, 2}}));
    EXPECT_EQ(reassembler.nextDeadline(), Start + milliseconds(1600));
    EXPECT_EQ(reassembler.releaseAll(), (std::vector<Ids>{{3}}));
    EXPECT_EQ(reassembler.flowCount(), 0u);
    // The connection's next Initial begins afresh.
    EXPECT_EQ(send(1000, second, 4).kind, Kind::Held);
}

TEST_F(QuicReassembly, NoRoomAtAllRefusesAtOnce) {
    QuicHelloReassembler none(*crypto, QuicReassemblyLimits{0, 3, 4096, milliseconds(1000)});
    QuicHelloOutcome out = none.offer(flow(1000), first, 1, Start);
    EXPECT_EQ(out.kind, Kind::Refused);
    EXPECT_EQ(out.packets, (Ids{1}));
    EXPECT_EQ(none.offer(flow(1000), example, 2, Start).kind, Kind::Complete);
}

}  // namespace
}  // namespace tarnwick
