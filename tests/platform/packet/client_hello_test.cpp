#include "platform/packet/client_hello.h"

#include <gtest/gtest.h>

#include "filter/http_request.h"
#include "tls_builders.h"

namespace tarnwick {
namespace {

using namespace tarnwick::test;

TEST(ClientHello, ReadsTheServerNameOfRealHellos) {
    std::string withName = readFixture("client_hello_sni.bin");
    std::string withoutName = readFixture("client_hello_no_sni.bin");
    ASSERT_GT(withName.size(), 100u);

    ClientHelloInfo info = parseClientHello(withName);
    EXPECT_EQ(info.status, ClientHelloStatus::Complete);
    EXPECT_EQ(info.serverName, "ads.example.com");

    info = parseClientHello(withoutName);
    EXPECT_EQ(info.status, ClientHelloStatus::Complete);
    EXPECT_EQ(info.serverName, "");
}

// Every cut of a hello asks for more bytes; never a wrong answer, never a
// read past the end.
TEST(ClientHello, EveryPrefixIsIncomplete) {
    std::string hello = readFixture("client_hello_sni.bin");
    for (std::size_t n = 0; n < hello.size(); ++n) {
        std::string prefix = hello.substr(0, n);  // its own buffer, so ASan sees overreads
        EXPECT_EQ(parseClientHello(prefix).status, ClientHelloStatus::Incomplete) << "cut at " << n;
    }
}

TEST(ClientHello, HandshakeSplitOverSeveralRecords) {
    std::string message = clientHelloMessage(extension(0x000a, std::string(40, 'k')) +
                                             serverNameExtension("img.example.com"));
    std::string stream = tlsRecord(message.substr(0, 30)) + tlsRecord(message.substr(30, 25)) +
                         tlsRecord(message.substr(55));
    ClientHelloInfo info = parseClientHello(stream);
    EXPECT_EQ(info.status, ClientHelloStatus::Complete);
    EXPECT_EQ(info.serverName, "img.example.com");
    EXPECT_EQ(parseClientHello(stream.substr(0, stream.size() - 1)).status, ClientHelloStatus::Incomplete);
    // The bytes after the hello (the next records) change nothing.
    EXPECT_EQ(parseClientHello(stream + "\x17\x03\x03").serverName, "img.example.com");
}

struct HelloCase {
    const char* label;
    std::string bytes;
    ClientHelloStatus status;
    std::string serverName;
};

void PrintTo(const HelloCase& c, std::ostream* os) { *os << c.label; }

std::string withByte(std::string s, std::size_t at, unsigned value) {
    s[at] = static_cast<char>(value);
    return s;
}

std::vector<HelloCase> helloCases() {
    const std::string good = clientHelloMessage(serverNameExtension("ads.example.com"));
    const std::string record = tlsRecord(good);
    // Positions inside `record`: 5 record header, 4 handshake header, then
    // 2 version + 32 random + 1 session id + 2+2 suites + 1+1 compression.
    const std::size_t extensionsLength = 5 + 4 + 2 + 32 + 1 + 4 + 2;
    return {
        {"plain http", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", ClientHelloStatus::NotClientHello, ""},
        {"application data record", withByte(record, 0, 0x17), ClientHelloStatus::NotClientHello, ""},
        {"wrong major version", withByte(record, 1, 0x02), ClientHelloStatus::NotClientHello, ""},
        {"server hello", withByte(record, 5, 0x02), ClientHelloStatus::NotClientHello, ""},
        {"empty record", tlsRecord(""), ClientHelloStatus::NotClientHello, ""},
        {"oversized record", withByte(withByte(record, 3, 0xff), 4, 0xff), ClientHelloStatus::NotClientHello, ""},
        {"oversized hello", withByte(record, 6, 0x7f), ClientHelloStatus::NotClientHello, ""},
        {"extensions longer than the hello",
         withByte(record, extensionsLength, 0x7f), ClientHelloStatus::NotClientHello, ""},
        {"hello shorter than its fields",
         tlsRecord(u8(1) + u24(10) + std::string(10, '\0')), ClientHelloStatus::NotClientHello, ""},
        {"no extensions", tlsRecord(u8(1) + u24(41) + u16(0x0303) + std::string(32, 'r') + u8(0) + u16(2) +
                                    u16(0x1301) + u8(1) + u8(0)),
         ClientHelloStatus::Complete, ""},
        {"name after another extension",
         tlsRecord(clientHelloMessage(extension(0x0017, "") + serverNameExtension("x.test"))),
         ClientHelloStatus::Complete, "x.test"},
        {"name that would add a header line",
         tlsRecord(clientHelloMessage(serverNameExtension("a.test\r\nHost: b.test"))),
         ClientHelloStatus::Complete, ""},
        {"name with a zero byte",
         tlsRecord(clientHelloMessage(serverNameExtension(std::string("a\0b.test", 8)))),
         ClientHelloStatus::Complete, ""},
        {"name list longer than its extension",
         tlsRecord(clientHelloMessage(extension(0, u16(50) + u8(0) + u16(3) + "a.b"))),
         ClientHelloStatus::NotClientHello, ""},
    };
}

class ClientHelloCases : public ::testing::TestWithParam<HelloCase> {};

TEST_P(ClientHelloCases, Reads) {
    const HelloCase& c = GetParam();
    ClientHelloInfo info = parseClientHello(c.bytes);
    EXPECT_EQ(info.status, c.status) << c.label;
    EXPECT_EQ(info.serverName, c.serverName) << c.label;
}

INSTANTIATE_TEST_SUITE_P(Hellos, ClientHelloCases, ::testing::ValuesIn(helloCases()));

// The text made for a hello must read, to the classifier, as the host with
// no path.
TEST(ClientHello, RequestTextCarriesTheHostAndNoPath) {
    std::string text = tlsRequestText("Ads.Example.com");
    EXPECT_EQ(extractHost(text), "ads.example.com");
    EXPECT_EQ(extractRequestPath(text), "");
    EXPECT_EQ(tlsRequestText(""), "");
}

// The handshake stream without records, as QUIC carries it: the same
// reading, and a record header is no hello there.
TEST(ClientHello, BareHandshakeMessage) {
    const std::string message = clientHelloMessage(serverNameExtension("img.example.com"));
    ClientHelloInfo info = parseClientHelloMessage(message);
    EXPECT_EQ(info.status, ClientHelloStatus::Complete);
    EXPECT_EQ(info.serverName, "img.example.com");
    EXPECT_EQ(parseClientHelloMessage(message + "\x14\x00\x00\x20").serverName, "img.example.com");
    for (std::size_t n = 0; n < message.size(); ++n) {
        std::string prefix = message.substr(0, n);
        EXPECT_EQ(parseClientHelloMessage(prefix).status, ClientHelloStatus::Incomplete) << "cut at " << n;
    }
    EXPECT_EQ(parseClientHelloMessage(tlsRecord(message)).status, ClientHelloStatus::NotClientHello);
    EXPECT_EQ(parseClientHelloMessage(withByte(message, 0, 0x02)).status, ClientHelloStatus::NotClientHello);
    EXPECT_EQ(parseClientHelloMessage(withByte(message, 1, 0x01)).status, ClientHelloStatus::NotClientHello);
    EXPECT_EQ(parseClientHelloMessage(u8(1) + u24(10) + std::string(10, '\0')).status,
              ClientHelloStatus::NotClientHello);
}

TEST(ClientHello, PayloadTextEndsAtTheFirstZeroByte) {
    EXPECT_EQ(payloadText(std::string_view("GET / HTTP/1.1\0tail", 19)), "GET / HTTP/1.1");
    EXPECT_EQ(payloadText("no zero"), "no zero");
    EXPECT_EQ(payloadText(std::string_view("\0x", 2)), "");
}

}  // namespace
}  // namespace tarnwick
