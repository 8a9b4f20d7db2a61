#include "platform/packet/client_hello_reassembly.h"

#include <gtest/gtest.h>

#include "tls_builders.h"

namespace tarnwick {
namespace {

using namespace tarnwick::test;
using Kind = ReassemblyOutcome::Kind;
using std::chrono::milliseconds;

FlowKey flow(std::uint16_t localPort) {
    FlowKey key;
    key.family = 4;
    key.local = {127, 0, 0, 1};
    key.remote = {127, 0, 0, 1};
    key.localPort = localPort;
    key.remotePort = 443;
    return key;
}

class Reassembly : public ::testing::Test {
protected:
    // Sends `bytes` of `port`'s stream as a segment starting `offset` bytes
    // into it.
    ReassemblyOutcome send(std::uint16_t port, std::uint32_t offset, const std::string& bytes, PacketId id,
                           milliseconds at = milliseconds(0)) {
        kept.push_back(bytes);  // the reassembler copies, but keep the view valid anyway
        TcpSegment segment{flow(port), BaseSequence + offset, kept.back()};
        return reassembler.offer(segment, id, Start + at);
    }

    ClientHelloReassembler reassembler{ReassemblyLimits{2, 6, 4096, milliseconds(1000)}};
    const std::string hello = readFixture("client_hello_sni.bin");
    // Near the wrap of the sequence space: the stream crosses zero.
    static constexpr std::uint32_t BaseSequence = 0xffffff00u;
    const SteadyTime Start = SteadyTime(std::chrono::seconds(100));
    std::list<std::string> kept;
};

TEST_F(Reassembly, WholeHelloInOneSegmentIsDecidedAtOnce) {
    ReassemblyOutcome out = send(1000, 0, hello, 7);
    EXPECT_EQ(out.kind, Kind::Complete);
    EXPECT_EQ(out.serverName, "ads.example.com");
    EXPECT_EQ(out.packets, (std::vector<PacketId>{7}));
    EXPECT_EQ(reassembler.flowCount(), 0u);
}

TEST_F(Reassembly, SplitHelloIsHeldUntilWholeWithRetransmissionsAndAcks) {
    EXPECT_EQ(send(1000, 0, hello.substr(0, 100), 1).kind, Kind::Held);
    EXPECT_EQ(send(1000, 0, hello.substr(0, 100), 2).kind, Kind::Held);  // retransmitted
    EXPECT_EQ(send(1000, 100, "", 3).kind, Kind::Held);                 // bare acknowledgement
    EXPECT_EQ(send(1000, 100, hello.substr(100, 300), 4).kind, Kind::Held);
    ReassemblyOutcome out = send(1000, 400, hello.substr(400), 5);
    EXPECT_EQ(out.kind, Kind::Complete);
    EXPECT_EQ(out.serverName, "ads.example.com");
    EXPECT_EQ(out.packets, (std::vector<PacketId>{1, 2, 3, 4, 5}));
    EXPECT_FALSE(reassembler.nextDeadline());
}

TEST_F(Reassembly, ConnectionsAreKeptApart) {
    EXPECT_EQ(send(1000, 0, hello.substr(0, 50), 1).kind, Kind::Held);
    EXPECT_EQ(send(2000, 0, hello.substr(0, 60), 2).kind, Kind::Held);
    ReassemblyOutcome second = send(2000, 60, hello.substr(60), 3);
    EXPECT_EQ(second.kind, Kind::Complete);
    EXPECT_EQ(second.packets, (std::vector<PacketId>{2, 3}));
    EXPECT_EQ(send(1000, 50, hello.substr(50), 4).packets, (std::vector<PacketId>{1, 4}));
}

TEST_F(Reassembly, AnythingButAHelloIsNotTouched) {
    EXPECT_EQ(send(1000, 0, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 1).kind, Kind::NotHello);
    EXPECT_EQ(send(1000, 0, "", 2).kind, Kind::NotHello);
    EXPECT_EQ(reassembler.flowCount(), 0u);
}

// Every way of giving up lets all held packets go.
TEST_F(Reassembly, GapReleasesEverythingHeld) {
    send(1000, 0, hello.substr(0, 100), 1);
    ReassemblyOutcome out = send(1000, 150, hello.substr(150), 2);
    EXPECT_EQ(out.kind, Kind::Released);
    EXPECT_EQ(out.packets, (std::vector<PacketId>{1, 2}));
}

TEST_F(Reassembly, MalformedContinuationReleases) {
    send(1000, 0, hello.substr(0, 3), 1);
    EXPECT_EQ(send(1000, 3, std::string("\0\0", 2), 2).kind, Kind::Released);  // zero record length
}

TEST_F(Reassembly, TooManyPacketsReleases) {
    send(1000, 0, hello.substr(0, 10), 1);
    ReassemblyOutcome out;
    for (PacketId id = 2; id <= 7 && out.kind != Kind::Released; ++id) out = send(1000, 10, "", id);
    EXPECT_EQ(out.kind, Kind::Released);
    EXPECT_EQ(out.packets.size(), 7u);
}

TEST_F(Reassembly, TooManyBytesReleases) {
    std::string big = tlsRecord(clientHelloMessage(extension(0x0015, std::string(5000, '\0'))));
    EXPECT_EQ(send(1000, 0, big.substr(0, 3000), 1).kind, Kind::Held);
    EXPECT_EQ(send(1000, 3000, big.substr(3000, 1500), 2).kind, Kind::Released);
}

TEST_F(Reassembly, OldestConnectionMakesRoomForANewOne) {
    send(1000, 0, hello.substr(0, 10), 1);
    send(2000, 0, hello.substr(0, 10), 2);
    ReassemblyOutcome out = send(3000, 0, hello.substr(0, 10), 3);
    EXPECT_EQ(out.kind, Kind::Held);
    EXPECT_EQ(out.evicted, (std::vector<PacketId>{1}));
    EXPECT_EQ(reassembler.flowCount(), 2u);
}

TEST_F(Reassembly, IncompleteHelloTimesOutAndPasses) {
    send(1000, 0, hello.substr(0, 10), 1, milliseconds(0));
    send(2000, 0, hello.substr(0, 10), 2, milliseconds(600));
    EXPECT_EQ(reassembler.nextDeadline(), Start + milliseconds(1000));
    EXPECT_TRUE(reassembler.expire(Start + milliseconds(999)).empty());
    EXPECT_EQ(reassembler.expire(Start + milliseconds(1000)), (std::vector<PacketId>{1}));
    EXPECT_EQ(reassembler.nextDeadline(), Start + milliseconds(1600));
    EXPECT_EQ(reassembler.releaseAll(), (std::vector<PacketId>{2}));
    // Afterwards the rest of that stream is no hello of its own.
    EXPECT_EQ(send(1000, 10, hello.substr(10), 3).kind, Kind::NotHello);
}

}  // namespace
}  // namespace tarnwick
