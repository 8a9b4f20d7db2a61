#include "platform/packet/tcp_reset.h"

#include <gtest/gtest.h>

#include "tls_builders.h"

namespace tarnwick {
namespace {

using namespace tarnwick::test;

std::string tcpHeader(unsigned sourcePort, unsigned destinationPort, std::uint32_t sequence,
                      std::uint32_t acknowledgement, unsigned flags) {
    return u16(sourcePort) + u16(destinationPort) + u16(sequence >> 16) + u16(sequence) +
           u16(acknowledgement >> 16) + u16(acknowledgement) + u8(5 << 4) + u8(flags) + u16(0xffff) + u16(0) +
           u16(0);
}

const std::string LocalV4("\xc0\xa8\x01\x07", 4);   // 192.168.1.7
const std::string RemoteV4("\x5d\xb8\xd8\x22", 4);  // 93.184.216.34
const std::string LocalV6 = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x07";
const std::string RemoteV6 = std::string("\x26\x06\x28\x00", 4) + std::string(11, '\0') + "\x22";

// An outgoing packet from the local address to the remote one.
std::string outgoing(int family, const std::string& tcp) {
    if (family == 6)
        return u8(0x60) + u8(0) + u16(0) + u16(static_cast<unsigned>(tcp.size())) + u8(6) + u8(64) + LocalV6 +
               RemoteV6 + tcp;
    return u8(0x45) + u8(0) + u16(static_cast<unsigned>(20 + tcp.size())) + u16(0x1234) + u16(0x4000) + u8(128) +
           u8(6) + u16(0) + LocalV4 + RemoteV4 + tcp;
}

// Sums the TCP checksum with its pseudo-header: 0xffff when it is right.
std::uint16_t tcpSumWithPseudoHeader(const std::string& packet) {
    const bool v6 = (static_cast<std::uint8_t>(packet[0]) >> 4) == 6;
    const std::size_t ipBytes = v6 ? 40 : 20;
    const std::string tcp = packet.substr(ipBytes);
    std::string pseudo = v6 ? packet.substr(8, 32) + u16(0) + u16(static_cast<unsigned>(tcp.size())) + u16(0) + u16(6)
                            : packet.substr(12, 8) + u16(6) + u16(static_cast<unsigned>(tcp.size()));
    return static_cast<std::uint16_t>(~internetChecksum(pseudo + tcp));
}

TEST(InternetChecksum, MatchesTheWorkedExampleAndCountsAnOddLastByteAsTheHighHalf) {
    // 0001 + f203 + f4f5 + f6f7 = 2ddf0, folded ddf2, complemented 220d.
    EXPECT_EQ(internetChecksum(std::string("\x00\x01\xf2\x03\xf4\xf5\xf6\xf7", 8)), 0x220d);
    EXPECT_EQ(internetChecksum(std::string("\x00\x01\xf2", 3)), static_cast<std::uint16_t>(~(0x0001 + 0xf200)));
    // A partial sum carries on where it stopped.
    EXPECT_EQ(internetChecksum(std::string("\xf4\xf5\xf6\xf7", 4), 0x0001 + 0xf203), 0x220d);
}

// Bytes as hex, for messages that show where two packets differ.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct ResetCase {
    const char* label;
    int family;
    unsigned flags;  // of the blocked segment
    std::string payload;
    // The whole reset, worked out by hand: IPv4 with total length 40,
    // identification 0, "don't fragment", TTL 64, protocol 6 and its header
    // checksum, or IPv6 with payload length 20, next header 6 and hop limit
    // 64; from 93.184.216.34 (2606:2800::22) port 443 to 192.168.1.7
    // (2001:db8::7) port 50123; the sequence and acknowledgement numbers;
    // data offset 5, RST and ACK, window 0, the TCP checksum, no urgent
    // pointer, no payload.
    std::string wantHex;
};

class TcpReset : public ::testing::TestWithParam<ResetCase> {};

TEST_P(TcpReset, ComesFromTheRemoteEndWithTheNumbersTheLocalSocketTakes) {
    const ResetCase& c = GetParam();
    const std::string blocked = outgoing(c.family, tcpHeader(50123, 443, 1000, 777000, c.flags) + c.payload);
    auto segment = parseTcpSegment(blocked);
    ASSERT_TRUE(segment);

    const std::string reset = buildResetToSender(*segment);
    EXPECT_EQ(hex(reset), c.wantHex);
    // The checksums, summed here as a receiver sums them.
    EXPECT_EQ(tcpSumWithPseudoHeader(reset), 0xffff) << "TCP checksum";
    if (c.family == 4) {
        EXPECT_EQ(internetChecksum(reset.substr(0, 20)), 0) << "IPv4 header checksum";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Segments, TcpReset,
    ::testing::Values(
        // A request: the local socket expects 777000 (000bdb28) next; the
        // segment ends at 1000 + 16 (3f8).
        ResetCase{"v4_request", 4, TcpAck | TcpPsh, "GET / HTTP/1.1\r\n",
                  "4500002800004000400643465db8d822c0a80107"
                  "01bbc3cb000bdb28000003f85014000013940000"},
        ResetCase{"v6_request", 6, TcpAck | TcpPsh, "GET / HTTP/1.1\r\n",
                  "6000000000140640"
                  "26062800000000000000000000000022"
                  "20010db8000000000000000000000007"
                  "01bbc3cb000bdb28000003f8501400008f360000"},
        // FIN counts one in sequence space: 1000 + 9 + 1 (3f2).
        ResetCase{"v4_request_with_fin", 4, TcpAck | TcpFin, "GET /\r\n\r\n",
                  "4500002800004000400643465db8d822c0a80107"
                  "01bbc3cb000bdb28000003f250140000139a0000"},
        // Without ACK there is no number the socket expects: 0, and the
        // acknowledgement covers the SYN (3e9).
        ResetCase{"v4_syn", 4, TcpSyn, "",
                  "4500002800004000400643465db8d822c0a80107"
                  "01bbc3cb00000000000003e950140000eed60000"},
        ResetCase{"v6_syn", 6, TcpSyn, "",
                  "6000000000140640"
                  "26062800000000000000000000000022"
                  "20010db8000000000000000000000007"
                  "01bbc3cb00000000000003e9501400006a790000"}),
    [](const ::testing::TestParamInfo<ResetCase>& info) { return std::string(info.param.label); });

TEST(TcpReset, SequenceNumbersWrapAroundAtTwoToTheThirtyTwo) {
    const std::string blocked = outgoing(4, tcpHeader(50123, 80, 0xfffffff0u, 5, TcpAck) + std::string(32, 'x'));
    auto segment = parseTcpSegment(blocked);
    ASSERT_TRUE(segment);
    EXPECT_EQ(hex(buildResetToSender(*segment)),
              "4500002800004000400643465db8d822c0a80107"
              "0050c3cb000000050000001050140000f4150000");
}

}  // namespace
}  // namespace tarnwick
