#include "platform/packet/packet_headers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "tls_builders.h"

namespace tarnwick {
namespace {

using namespace tarnwick::test;

std::string tcpHeader(unsigned sourcePort, unsigned destinationPort, std::uint32_t sequence,
                      unsigned dataOffsetWords = 5, std::uint32_t acknowledgement = 0) {
    std::string h = u16(sourcePort) + u16(destinationPort) + u16(sequence >> 16) + u16(sequence) +
                    u16(acknowledgement >> 16) + u16(acknowledgement) + u8(dataOffsetWords << 4) + u8(0x18) +
                    u16(0xffff) + u16(0) + u16(0);
    h.resize(std::max<std::size_t>(h.size(), dataOffsetWords * 4), '\x01');  // options
    return h;
}

std::string ipv4(const std::string& transport, unsigned protocol = 6, unsigned fragment = 0,
                 int totalLengthDelta = 0) {
    unsigned total = static_cast<unsigned>(20 + transport.size() + totalLengthDelta);
    return u8(0x45) + u8(0) + u16(total) + u16(1) + u16(fragment) + u8(64) + u8(protocol) + u16(0) +
           std::string("\x0a\x00\x00\x01\x0a\x00\x00\x02", 8) + transport;
}

const std::string LocalV6 = std::string(15, '\0') + "\x01";
const std::string RemoteV6 = std::string("\xfd\x00", 2) + std::string(13, '\0') + "\x02";

std::string ipv6(const std::string& afterHeader, unsigned nextHeader) {
    return u8(0x60) + u8(0) + u16(0) + u16(static_cast<unsigned>(afterHeader.size())) + u8(nextHeader) + u8(64) +
           LocalV6 + RemoteV6 + afterHeader;
}

// An extension header of 8 bytes that hands on to `next`.
std::string optionsHeader(unsigned next) { return u8(next) + u8(0) + std::string(6, '\0'); }

TEST(PacketHeaders, ReadsIpv4Tcp) {
    std::string packet = ipv4(tcpHeader(40000, 80, 0x01020304, 8, 0xa1b2c3d4) + "GET / HTTP/1.1");
    auto segment = parseTcpSegment(packet);
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->flow.family, 4);
    EXPECT_EQ(segment->flow.local[0], 10);
    EXPECT_EQ(segment->flow.local[3], 1);
    EXPECT_EQ(segment->flow.remote[3], 2);
    EXPECT_EQ(segment->flow.localPort, 40000);
    EXPECT_EQ(segment->flow.remotePort, 80);
    EXPECT_EQ(segment->sequence, 0x01020304u);
    EXPECT_EQ(segment->acknowledgement, 0xa1b2c3d4u);
    EXPECT_EQ(segment->flags, TcpAck | TcpPsh);
    EXPECT_EQ(segment->payload, "GET / HTTP/1.1");
}

TEST(PacketHeaders, Ipv4PaddingBeyondTheTotalLengthIsNotPayload) {
    std::string packet = ipv4(tcpHeader(1, 2, 3) + "data") + "pad";
    auto segment = parseTcpSegment(packet);
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->payload, "data");
}

TEST(PacketHeaders, ReadsIpv6TcpThroughExtensionHeaders) {
    std::string tcp = tcpHeader(50000, 443, 7) + "hello";
    // hop-by-hop -> destination options -> first fragment -> TCP
    std::string chain = optionsHeader(60) + optionsHeader(44) + u8(6) + u8(0) + u16(0x0001) + u16(0) + u16(9) + tcp;
    for (const auto& [packet, label] : {std::pair{ipv6(tcp, 6), "plain"}, std::pair{ipv6(chain, 0), "chained"}}) {
        auto segment = parseTcpSegment(packet);
        ASSERT_TRUE(segment) << label;
        EXPECT_EQ(segment->flow.family, 6);
        EXPECT_EQ(segment->flow.local[15], 1);
        EXPECT_EQ(segment->flow.remote[0], 0xfd);
        EXPECT_EQ(segment->flow.remotePort, 443);
        EXPECT_EQ(segment->sequence, 7u);
        EXPECT_EQ(segment->payload, "hello") << label;
    }
}

struct LengthCase {
    const char* label;
    std::string packet;       // the bytes at hand
    std::size_t packetLength;  // as the queue tells it; 0 when the bytes are the whole packet
    std::string payload;
    std::size_t payloadLength;
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.label; }

class PacketHeadersLengths : public ::testing::TestWithParam<LengthCase> {};

// A copy cut short still tells how many payload bytes the packet carried,
// so that the next segment's place in the stream is known.
TEST_P(PacketHeadersLengths, PayloadAtHandAndAsSent) {
    const LengthCase& c = GetParam();
    auto segment = parseTcpSegment(c.packet, c.packetLength);
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->payload, c.payload);
    EXPECT_EQ(segment->payloadLength, c.payloadLength);
    EXPECT_EQ(segment->cutShort(), c.payloadLength > c.payload.size());
}

const std::string V4Packet = ipv4(tcpHeader(1, 2, 3) + "payload");
const std::string V6Packet = ipv6(tcpHeader(1, 2, 3) + "payload", 6);

std::string withTotalLength(std::string packet, unsigned total) {
    packet[2] = static_cast<char>(total >> 8);
    packet[3] = static_cast<char>(total);
    return packet;
}

std::string withIpv6PayloadLength(std::string packet, unsigned length) {
    packet[4] = static_cast<char>(length >> 8);
    packet[5] = static_cast<char>(length);
    return packet;
}

INSTANTIATE_TEST_SUITE_P(
    Copies, PacketHeadersLengths,
    ::testing::ValuesIn(std::vector<LengthCase>{
        {"whole ipv4 packet", V4Packet, 0, "payload", 7},
        {"ipv4 copy cut short", V4Packet.substr(0, 45), 47, "paylo", 7},
        {"ipv4 total length beyond a whole packet", V4Packet.substr(0, 45), 0, "paylo", 5},
        {"ipv4 offloaded packet without a total length", withTotalLength(V4Packet, 0).substr(0, 45), 70000,
         "paylo", 70000 - 40},
        {"ipv4 padding after the total length", V4Packet + "pad", 50, "payload", 7},
        {"whole ipv6 packet", V6Packet, 0, "payload", 7},
        {"ipv6 copy cut short", V6Packet.substr(0, 62), 67, "pa", 7},
        {"ipv6 jumbogram", withIpv6PayloadLength(V6Packet, 0).substr(0, 62), 70000, "pa", 70000 - 60},
    }));

struct RejectCase {
    const char* label;
    std::string packet;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.label; }

class PacketHeadersRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(PacketHeadersRejects, GivesNothing) {
    EXPECT_FALSE(parseTcpSegment(GetParam().packet)) << GetParam().label;
}

INSTANTIATE_TEST_SUITE_P(
    Packets, PacketHeadersRejects,
    ::testing::ValuesIn(std::vector<RejectCase>{
        {"empty", ""},
        {"udp", ipv4(std::string(8, '\0') + "x", 17)},
        {"later ipv4 fragment", ipv4(tcpHeader(1, 2, 3) + "x", 6, 0x0010)},
        {"data offset below five words", ipv4(tcpHeader(1, 2, 3, 4))},
        {"data offset beyond the packet", ipv4(tcpHeader(1, 2, 3, 15)).substr(0, 40)},
        {"total length below the header", ipv4(tcpHeader(1, 2, 3), 6, 0, -30)},
        {"ipv4 header length beyond the packet", u8(0x4f) + std::string(30, '\0')},
        {"version 5", u8(0x55) + std::string(60, '\0')},
        {"later ipv6 fragment", ipv6(u8(6) + u8(0) + u16(0x0008) + u16(0) + u16(1) + tcpHeader(1, 2, 3), 44)},
        {"ipv6 esp", ipv6(std::string(40, '\0'), 50)},
        {"ipv6 extension header running past the end", ipv6(u8(6) + u8(200) + std::string(6, '\0'), 0)},
    }));

// A packet cut inside its IP or TCP headers is rejected; cut after them, it
// gives the payload bytes that are there, and never reads past its end.
TEST(PacketHeaders, TruncatedPacketsAreRejectedUntilTheHeadersAreWhole) {
    const struct {
        const char* label;
        std::string whole;
        std::size_t headerBytes;  // IP and TCP headers together
    } packets[] = {
        {"ipv4 with tcp options", ipv4(tcpHeader(1, 2, 3, 15) + "payload"), 20 + 60},
        {"ipv6 through an extension header", ipv6(optionsHeader(6) + tcpHeader(1, 2, 3) + "payload", 0), 40 + 8 + 20},
    };
    for (const auto& p : packets) {
        ASSERT_EQ(p.whole.size(), p.headerBytes + 7) << p.label;
        for (std::size_t n = 0; n <= p.whole.size(); ++n) {
            // A copy of exactly n bytes, so that a read past them is caught
            // by the address sanitizer.
            const std::unique_ptr<char[]> bytes(new char[n]);
            std::copy_n(p.whole.data(), n, bytes.get());
            const auto segment = parseTcpSegment(std::string_view(bytes.get(), n));
            if (n < p.headerBytes) {
                EXPECT_FALSE(segment) << p.label << " cut to " << n;
            } else {
                ASSERT_TRUE(segment) << p.label << " cut to " << n;
                EXPECT_EQ(segment->payload, p.whole.substr(p.headerBytes, n - p.headerBytes)) << p.label;
                EXPECT_EQ(segment->flow.remotePort, 2) << p.label;
            }
        }
    }
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

using namespace tarnwick::test;

std::string udpHeader(unsigned sourcePort, unsigned destinationPort, std::size_t payloadBytes, int lengthDelta = 0) {
    return u16(sourcePort) + u16(destinationPort) + u16(static_cast<unsigned>(8 + payloadBytes + lengthDelta)) + u16(0);
}

struct UdpCase {
    const char* label;
    std::string packet;
    std::size_t packetLength;  // 0: the packet is whole
    bool read;
    std::string payload;
    std::size_t payloadLength;
};

void PrintTo(const UdpCase& c, std::ostream* os) { *os << c.label; }

std::vector<UdpCase> udpCases() {
    const std::string datagram = udpHeader(40000, 443, 4) + "quic";
    return {
        {"IPv4", ipv4(datagram, 17), 0, true, "quic", 4},
        {"IPv6 through an options header", ipv6(optionsHeader(17) + datagram, 0), 0, true, "quic", 4},
        {"padding after the datagram", ipv4(datagram + "pad", 17, 0, -3), 0, true, "quic", 4},
        {"a length beyond the packet", ipv4(udpHeader(40000, 443, 4, 10) + "quic", 17), 0, true, "quic", 4},
        {"a copy cut short", ipv4(udpHeader(40000, 443, 1200) + "quic", 17, 0, 1196), 20 + 8 + 1200, true, "quic",
         1200},
        {"a length below the header's", ipv4(udpHeader(40000, 443, 0, -1), 17), 0, false, "", 0},
        {"a header cut short", ipv4(datagram.substr(0, 7), 17), 0, false, "", 0},
        {"a later fragment", ipv4(datagram, 17, 0x0001), 0, false, "", 0},
        {"TCP", ipv4(tcpHeader(40000, 443, 1) + "quic"), 0, false, "", 0},
    };
}

class UdpDatagrams : public ::testing::TestWithParam<UdpCase> {};

TEST_P(UdpDatagrams, Read) {
    const UdpCase& c = GetParam();
    auto datagram = parseUdpDatagram(c.packet, c.packetLength);
    ASSERT_EQ(datagram.has_value(), c.read);
    if (!datagram) return;
    EXPECT_EQ(datagram->flow.protocol, FlowKey::Udp);
    EXPECT_EQ(datagram->flow.localPort, 40000);
    EXPECT_EQ(datagram->flow.remotePort, 443);
    EXPECT_EQ(datagram->payload, c.payload);
    EXPECT_EQ(datagram->payloadLength, c.payloadLength);
    // A UDP packet is no TCP segment.
    EXPECT_FALSE(parseTcpSegment(c.packet, c.packetLength));
}

INSTANTIATE_TEST_SUITE_P(Packets, UdpDatagrams, ::testing::ValuesIn(udpCases()));

// The caller look-up asks for the socket of the flow's own protocol: a UDP
// flow and a TCP connection between the same addresses and ports are two.
TEST(PacketHeaders, TheSameAddressesOverTcpAndUdpAreTwoFlows) {
    const auto segment = parseTcpSegment(ipv4(tcpHeader(40000, 443, 1) + "quic"));
    const auto datagram = parseUdpDatagram(ipv4(udpHeader(40000, 443, 4) + "quic", 17));
    ASSERT_TRUE(segment && datagram);
    EXPECT_EQ(segment->flow.protocol, FlowKey::Tcp);
    EXPECT_EQ(datagram->flow.protocol, FlowKey::Udp);
    EXPECT_NE(segment->flow, datagram->flow);
    FlowKey same = datagram->flow;
    same.protocol = FlowKey::Tcp;
    EXPECT_EQ(same, segment->flow);
}

}  // namespace
}  // namespace tarnwick
