#include "platform/packet/dns_answer.h"

#include <gtest/gtest.h>

#include <cctype>

#include "dns_builders.h"

namespace tarnwick {
namespace {

using namespace tarnwick::test;

// Bytes written as hexadecimal pairs; blanks are ignored.
std::string hex(std::string_view text) {
    std::string out;
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<char>(high * 16 + digit));
            high = -1;
        }
    }
    return out;
}

// The authority section every blocked answer ends with, but for the SOA
// record's class: owner (a pointer to the first question), type SOA, the
// class, TTL 60, data length 64; tarnwick.invalid., blocked.tarnwick.invalid.,
// serial 1, refresh 3600, retry 600, expire 86400, minimum 60.
std::string soaRecord(const char* classHex) {
    return hex("c0 0c 00 06") + hex(classHex) + hex("00 00 00 3c 00 40") +
           hex("08 74 61 72 6e 77 69 63 6b 07 69 6e 76 61 6c 69 64 00") +
           hex("07 62 6c 6f 63 6b 65 64 08 74 61 72 6e 77 69 63 6b 07 69 6e 76 61 6c 69 64 00") +
           hex("00 00 00 01 00 00 0e 10 00 00 02 58 00 01 51 80 00 00 00 3c");
}

TEST(BlockedDnsAnswer, EchoesTheQuestionAndGivesAnSoaAndAnOptOfItsOwn) {
    // "Ads.Example.COM" A, with an OPT record: payload 1200, DO set, a cookie.
    const std::string question = hex("03 41 64 73 07 45 78 61 6d 70 6c 65 03 43 4f 4d 00  00 01 00 01");
    const std::string query = hex("be ef 01 00 00 01 00 00 00 00 00 01") + question +
                              hex("00 00 29 04 b0 00 00 80 00 00 0c 00 0a 00 08 63 6f 6f 6b 69 65 21 21");
    const DnsMessage read = readDnsQuery(query);
    ASSERT_EQ(read.fault, DnsFault::None);

    const std::string expected =
        // id; QR RD RA, NOERROR; one question, no answer, one authority and
        // one additional record
        hex("be ef 81 80 00 01 00 00 00 01 00 01") + question + soaRecord("00 01") +
        // OPT: root, type 41, payload 1232, extended RCODE 0, version 0, DO, no options
        hex("00 00 29 04 d0 00 00 80 00 00 00");
    EXPECT_EQ(buildBlockedDnsAnswer(read), expected);
}

TEST(BlockedDnsAnswer, CarriesOverOnlyTheOpcodeRdAndCd) {
    // Every flag a query can set but QR and the opcode: RD, TC, AA, AD, CD, Z
    // and RCODE bits; no OPT record.
    const std::string question = dnsQuestion(dnsName({"ads", "example"}), 28);
    const DnsMessage read = readDnsQuery(dnsHeader(0x0102, 0x077f, 1) + question);
    ASSERT_EQ(read.fault, DnsFault::None);
    EXPECT_EQ(buildBlockedDnsAnswer(read), hex("01 02 81 90 00 01 00 00 00 01 00 00") + question + soaRecord("00 01"));

    // Without RD and CD: QR and RA only.
    const DnsMessage plain = readDnsQuery(dnsHeader(0x0102, 0, 1) + question);
    EXPECT_EQ(buildBlockedDnsAnswer(plain), hex("01 02 80 80 00 01 00 00 00 01 00 00") + question + soaRecord("00 01"));
}

TEST(BlockedDnsAnswer, EchoesEveryQuestionWithItsPointersAndTakesTheFirstQuestionsClass) {
    // Class ANY: the SOA record is IN. The second question points into the
    // first, at the same offset in the answer.
    const std::string section =
        dnsQuestion(dnsName({"ads", "example", "com"}), 1, 255) + dnsQuestion(u8(3) + "img" + dnsPointer(16), 28, 255);
    const DnsMessage any = readDnsQuery(dnsHeader(9, 0x0100, 2) + section);
    ASSERT_EQ(any.fault, DnsFault::None);
    EXPECT_EQ(buildBlockedDnsAnswer(any), hex("00 09 81 80 00 02 00 00 00 01 00 00") + section + soaRecord("00 01"));

    // Class CH stays CH.
    const std::string chaos = dnsQuestion(dnsName({"version", "bind"}), 16, 3);
    const DnsMessage ch = readDnsQuery(dnsHeader(9, 0x0100, 1) + chaos);
    EXPECT_EQ(buildBlockedDnsAnswer(ch), hex("00 09 81 80 00 01 00 00 00 01 00 00") + chaos + soaRecord("00 03"));
}

TEST(BlockedDnsAnswer, IsEmptyForAnythingButAQueryReadWithoutFault) {
    const std::string question = dnsQuestion(dnsName({"example", "com"}));
    EXPECT_EQ(buildBlockedDnsAnswer(readDnsQuery(dnsHeader(1, 0x8180, 1) + question)), "");  // a response
    EXPECT_EQ(buildBlockedDnsAnswer(readDnsQuery((dnsHeader(1, 0x0100, 1) + question).substr(0, 20))), "");
    EXPECT_EQ(buildBlockedDnsAnswer(readDnsQuery(dnsHeader(1, 0x0100, 0))), "");
    // A response read as a message is still no query.
    EXPECT_EQ(buildBlockedDnsAnswer(readDnsMessage(dnsHeader(1, 0x8180, 1) + question)), "");
}

// The answer read back as a message says what a resolver's empty answer
// says, about the question that was asked.
TEST(BlockedDnsAnswer, ReadsBackAsAnEmptyAnswerToTheSameQuestion) {
    for (const char* file : {"dns_glibc_a.bin", "dns_glibc_aaaa.bin"}) {
        const std::string query = readFixture(file);
        const DnsMessage asked = readDnsQuery(query);
        ASSERT_EQ(asked.fault, DnsFault::None) << file;
        const std::string answer = buildBlockedDnsAnswer(asked);
        const DnsMessage read = readDnsMessage(answer);
        ASSERT_EQ(read.fault, DnsFault::None) << file;
        EXPECT_EQ(read.id, asked.id) << file;
        EXPECT_EQ(read.flags, DnsFlagResponse | DnsFlagRecursionDesired | DnsFlagRecursionAvailable) << file;
        EXPECT_EQ(read.questions, asked.questions) << file;
        EXPECT_EQ(read.questionSection, asked.questionSection) << file;
        EXPECT_EQ(read.answerCount, 0) << file;
        EXPECT_EQ(read.authorityCount, 1) << file;
        EXPECT_TRUE(read.hasOpt) << file;
        EXPECT_EQ(read.optFlags, 0) << file;  // the fixture asks without DO
    }
}

// ---- the datagram toward the asking socket

// The one's-complement sum of 16-bit words, folded: 0xffff over a header
// whose checksum is right. Written here on its own, not through the code
// under test.
unsigned onesSum(const std::string& bytes) {
    unsigned long sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        unsigned word = static_cast<unsigned char>(bytes[i]) << 8;
        if (i + 1 < bytes.size()) word |= static_cast<unsigned char>(bytes[i + 1]);
        sum += word;
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<unsigned>(sum);
}

const std::string AskerV4 = hex("c0 a8 01 07");    // 192.168.1.7
const std::string ServerV4 = hex("09 09 09 09");   // 9.9.9.9
const std::string AskerV6 = hex("20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 07");
const std::string ServerV6 = hex("26 20 00 fe 00 00 00 00 00 00 00 00 00 00 00 fe");

std::string udp(unsigned from, unsigned to, const std::string& payload) {
    return u16(from) + u16(to) + u16(static_cast<unsigned>(8 + payload.size())) + u16(0) + payload;
}

// A question from the asker's port 50123 to the server's port 53.
std::string askedPacket(int family, const std::string& payload) {
    const std::string datagram = udp(50123, 53, payload);
    if (family == 6)
        return hex("60 00 00 00") + u16(static_cast<unsigned>(datagram.size())) + u8(17) + u8(64) + AskerV6 + ServerV6 +
               datagram;
    return u8(0x45) + u8(0) + u16(static_cast<unsigned>(20 + datagram.size())) + u16(0x1234) + u16(0) + u8(64) +
           u8(17) + u16(0) + AskerV4 + ServerV4 + datagram;
}

// The UDP sum with its pseudo-header: 0xffff when the checksum is right.
unsigned udpSumWithPseudoHeader(const std::string& packet) {
    const bool v6 = (static_cast<unsigned char>(packet[0]) >> 4) == 6;
    const std::string datagram = packet.substr(v6 ? 40 : 20);
    const std::string length = u16(static_cast<unsigned>(datagram.size()));
    const std::string pseudo = v6 ? packet.substr(8, 32) + u16(0) + length + u16(0) + u16(17)
                                  : packet.substr(12, 8) + u16(17) + length;
    return onesSum(pseudo + datagram);
}

class DatagramToSender : public testing::TestWithParam<int> {};

TEST_P(DatagramToSender, GoesFromTheServerToTheAskingSocketWithRightChecksums) {
    const int family = GetParam();
    const std::string query = readFixture("dns_glibc_a.bin");
    const std::string asked = askedPacket(family, query);
    const auto question = parseUdpDatagram(asked);
    ASSERT_TRUE(question);
    const std::string answer = buildBlockedDnsAnswer(readDnsQuery(question->payload));
    ASSERT_FALSE(answer.empty());

    const std::string reply = buildDatagramToSender(*question, answer);
    const std::size_t ipBytes = family == 6 ? 40 : 20;
    ASSERT_EQ(reply.size(), ipBytes + 8 + answer.size());
    if (family == 6) {
        EXPECT_EQ(reply.substr(0, 4), hex("60 00 00 00"));
        EXPECT_EQ(reply.substr(4, 2), u16(static_cast<unsigned>(8 + answer.size()))) << "payload length";
        EXPECT_EQ(reply.substr(6, 2), hex("11 40")) << "UDP, hop limit 64";
        EXPECT_EQ(reply.substr(8, 16), ServerV6) << "from the server";
        EXPECT_EQ(reply.substr(24, 16), AskerV6) << "to the asker";
    } else {
        EXPECT_EQ(reply.substr(0, 2), hex("45 00"));
        EXPECT_EQ(reply.substr(2, 2), u16(static_cast<unsigned>(reply.size()))) << "total length";
        EXPECT_EQ(reply.substr(6, 4), hex("40 00 40 11")) << "don't fragment, TTL 64, UDP";
        EXPECT_EQ(reply.substr(12, 4), ServerV4) << "from the server";
        EXPECT_EQ(reply.substr(16, 4), AskerV4) << "to the asker";
        EXPECT_EQ(onesSum(reply.substr(0, 20)), 0xffffu) << "IPv4 header checksum";
    }
    const std::string datagram = reply.substr(ipBytes);
    EXPECT_EQ(datagram.substr(0, 6), u16(53) + u16(50123) + u16(static_cast<unsigned>(8 + answer.size())));
    EXPECT_EQ(udpSumWithPseudoHeader(reply), 0xffffu) << "UDP checksum";
    EXPECT_EQ(datagram.substr(8), answer);

    // Read as the packet reader reads packets, it is the question's flow
    // turned round.
    const auto read = parseUdpDatagram(reply);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->flow.local, question->flow.remote);
    EXPECT_EQ(read->flow.remote, question->flow.local);
    EXPECT_EQ(read->flow.localPort, 53);
    EXPECT_EQ(read->flow.remotePort, 50123);
    EXPECT_EQ(read->payload, answer);
}

// UDP reserves a checksum field of zero for "none": a sum that comes out
// as zero goes as 0xffff, which the receiver's sum takes the same way.
TEST_P(DatagramToSender, SendsAZeroChecksumAsAllOnes) {
    const int family = GetParam();
    const auto question = parseUdpDatagram(askedPacket(family, "x"));
    ASSERT_TRUE(question);
    // Find the last two payload bytes that make the sum over everything else
    // all ones, so that the checksum computed is zero.
    std::string payload = "payload!";
    const std::string trial = buildDatagramToSender(*question, payload.substr(0, 6) + std::string(2, '\0'));
    const std::size_t checksumAt = (family == 6 ? 40 : 20) + 6;
    std::string withoutChecksum = trial;
    withoutChecksum[checksumAt] = withoutChecksum[checksumAt + 1] = 0;
    const unsigned rest = udpSumWithPseudoHeader(withoutChecksum);
    payload = payload.substr(0, 6) + u16(0xffff - rest);

    const std::string reply = buildDatagramToSender(*question, payload);
    EXPECT_EQ(reply.substr(checksumAt, 2), hex("ff ff"));
    EXPECT_EQ(udpSumWithPseudoHeader(reply), 0xffffu);
}

INSTANTIATE_TEST_SUITE_P(Families, DatagramToSender, testing::Values(4, 6),
                         [](const auto& info) { return "Ipv" + std::to_string(info.param); });

TEST(DatagramToSender, IsEmptyWhenThePayloadDoesNotFit) {
    for (int family : {4, 6}) {
        const auto question = parseUdpDatagram(askedPacket(family, "x"));
        ASSERT_TRUE(question);
        // IPv4 counts its header in its 16-bit total length; IPv6 does not.
        const std::size_t largest = family == 6 ? 0xffff - 8 : 0xffff - 28;
        EXPECT_EQ(buildDatagramToSender(*question, std::string(largest, 'a')).size(), largest + (family == 6 ? 48 : 28))
            << family;
        EXPECT_EQ(buildDatagramToSender(*question, std::string(largest + 1, 'a')), "") << family;
    }
}

}  // namespace
}  // namespace tarnwick
