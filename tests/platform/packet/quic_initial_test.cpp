#include "platform/packet/quic_initial.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "quic_fixtures.h"

namespace tarnwick {
namespace {

using namespace tarnwick::test;

TEST(QuicInitialKeys, AreThoseOfThePublishedExample) {
    std::unique_ptr<QuicCrypto> crypto = createQuicCrypto();
    ASSERT_TRUE(crypto);
    std::optional<QuicInitialKeys> keys = clientInitialKeys(fromHex("8394c8f03e515708"), *crypto);
    ASSERT_TRUE(keys);
    EXPECT_EQ(toHex(keys->key), "1f369613dd76d5467730efcbe3b1a22d");
    EXPECT_EQ(toHex(keys->iv), "fa044b2f42a3fd3b46fb255c");
    EXPECT_EQ(toHex(keys->headerKey), "9f50449e04a0e810283a1e9933adedd2");
}

// Datagrams of one connection, offered in order, and the status after each.
struct ReaderCase {
    const char* label;
    std::vector<std::string> datagrams;
    std::vector<QuicHelloStatus> statuses;
    std::string serverName;  // when the last status is Complete
    std::size_t maxCryptoBytes = DefaultMaxQuicCryptoBytes;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.label; }

std::string withByte(std::string s, std::size_t at, unsigned value) {
    s.at(at) = static_cast<char>(value);
    return s;
}

std::string flipped(std::string s, std::size_t at) { return withByte(s, at, static_cast<std::uint8_t>(s.at(at)) ^ 0x01); }

constexpr auto NotInitial = QuicHelloStatus::NotInitial;
constexpr auto Unreadable = QuicHelloStatus::Unreadable;
constexpr auto Incomplete = QuicHelloStatus::Incomplete;
constexpr auto Complete = QuicHelloStatus::Complete;

std::vector<ReaderCase> readerCases() {
    const std::string example = readFixture("quic_example_initial.bin");
    const std::string first = readFixture("quic_two_packets_1.bin");
    const std::string second = readFixture("quic_two_packets_2.bin");
    // In the example: the first byte, the version at 1, the destination id's
    // length at 5 and the id at 6, the packet number at 18, the payload at 22.
    const std::size_t idAt = 6;
    const std::size_t payloadAt = 22;
    std::string longerId = example;
    longerId[5] = 21;
    std::string version2 = example;
    version2.replace(1, 4, fromHex("6b3343cf"));
    return {
        {"the published example", {example}, {Complete}, "example.com"},
        {"a hello over two packets, its frames out of order", {first, second}, {Incomplete, Complete},
         "ads.example.com"},
        {"the second packet first", {second, first}, {Incomplete, Complete}, "ads.example.com"},
        {"the first packet sent again", {first, first, second}, {Incomplete, Incomplete, Complete},
         "ads.example.com"},
        {"a packet number in one byte, read against the one before",
         {readFixture("quic_far_numbers_1.bin"), readFixture("quic_far_numbers_2.bin")}, {Incomplete, Complete},
         "ads.example.com"},
        {"two Initial packets and a 0-RTT packet in one datagram", {readFixture("quic_coalesced.bin")}, {Complete},
         "img.wild.test"},
        {"an ACK frame before the hello", {readFixture("quic_ack_first.bin")}, {Complete}, "img.wild.test"},
        {"a hello without a server name", {readFixture("quic_no_server_name.bin")}, {Complete}, ""},
        {"zero bytes after the packet", {example + std::string(30, '\0')}, {Complete}, "example.com"},
        {"bytes after the packet that no packet can begin with", {example + std::string(30, '\xff')}, {Complete},
         "example.com"},
        {"a repeat after the hello was read", {example, first}, {Complete, Complete}, "example.com"},
        {"the hello just within the crypto limit", {first, second}, {Incomplete, Complete}, "ads.example.com",
         TwoPacketHelloBytes},

        {"a STREAM frame", {readFixture("quic_stream_frame.bin")}, {Unreadable}, ""},
        {"a ServerHello", {readFixture("quic_server_hello.bin")}, {Unreadable}, ""},
        {"a CRYPTO frame far out", {readFixture("quic_crypto_far.bin")}, {Unreadable}, ""},
        {"reserved header bits set", {readFixture("quic_reserved_bits.bin")}, {Unreadable}, ""},
        {"a changed ciphertext byte", {flipped(example, payloadAt + 100)}, {Unreadable}, ""},
        {"a changed tag byte", {flipped(example, example.size() - 1)}, {Unreadable}, ""},
        {"a changed packet number", {flipped(example, 18)}, {Unreadable}, ""},
        {"a changed connection id", {flipped(example, idAt)}, {Unreadable}, ""},
        {"version 2", {version2}, {Unreadable}, ""},
        {"a connection id of 21 bytes", {longerId}, {Unreadable}, ""},
        {"a packet cut short", {example.substr(0, 600)}, {Unreadable}, ""},
        {"a header cut short", {example.substr(0, 12)}, {Unreadable}, ""},
        {"the second packet damaged", {first, flipped(second, 200)}, {Incomplete, Unreadable}, ""},
        {"a second packet of another connection", {first, readFixture("quic_no_server_name.bin")},
         {Incomplete, Unreadable}, ""},
        {"one crypto byte more than allowed", {first, second}, {Incomplete, Unreadable}, "",
         TwoPacketHelloBytes - 1},

        {"a short header packet", {withByte(example, 0, 0x40)}, {NotInitial}, ""},
        {"a Handshake packet", {withByte(example, 0, 0xe0)}, {NotInitial}, ""},
        {"an empty datagram", {""}, {NotInitial}, ""},
        {"a short header packet after a first Initial", {first, withByte(second, 0, 0x41), second},
         {Incomplete, NotInitial, Complete}, "ads.example.com"},
    };
}

class QuicReaderCases : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(QuicReaderCases, Reads) {
    const ReaderCase& c = GetParam();
    std::unique_ptr<QuicCrypto> crypto = createQuicCrypto();
    QuicClientHelloReader reader(*crypto, c.maxCryptoBytes);
    ASSERT_EQ(c.datagrams.size(), c.statuses.size());
    for (std::size_t i = 0; i < c.datagrams.size(); ++i)
        EXPECT_EQ(reader.add(c.datagrams[i]), c.statuses[i]) << "datagram " << i;
    EXPECT_EQ(reader.serverName(), c.serverName);
}

INSTANTIATE_TEST_SUITE_P(Initials, QuicReaderCases, ::testing::ValuesIn(readerCases()));

// Every cut of a packet is refused; never a read past the end.
TEST(QuicInitial, EveryCutOfThePacketIsUnreadable) {
    std::unique_ptr<QuicCrypto> crypto = createQuicCrypto();
    const std::string example = readFixture("quic_example_initial.bin");
    ASSERT_EQ(example.size(), 1200u);
    for (std::size_t n = 1; n < example.size(); n += 7) {
        std::string cut = example.substr(0, n);  // its own buffer, so ASan sees overreads
        QuicClientHelloReader reader(*crypto);
        EXPECT_EQ(reader.add(cut), QuicHelloStatus::Unreadable) << "cut at " << n;
    }
}

// A library that fails refuses the packet; nothing passes unread.
class FailingCrypto : public QuicCrypto {
public:
    enum class Fails { Hmac, Block, Open };
    explicit FailingCrypto(Fails fails) : fails_(fails) {}
    bool hmacSha256(std::string_view key, std::string_view data, Sha256Digest& out) const override {
        return fails_ != Fails::Hmac && real_->hmacSha256(key, data, out);
    }
    bool aes128Block(const Aes128Key& key, const AesBlock& in, AesBlock& out) const override {
        return fails_ != Fails::Block && real_->aes128Block(key, in, out);
    }
    bool aes128GcmOpen(const Aes128Key& key, const GcmNonce& nonce, std::string_view aad, std::string_view sealed,
                       std::string& plain) const override {
        return fails_ != Fails::Open && real_->aes128GcmOpen(key, nonce, aad, sealed, plain);
    }

private:
    Fails fails_;
    std::unique_ptr<QuicCrypto> real_ = createQuicCrypto();
};

TEST(QuicInitial, AFailingLibraryMakesThePacketUnreadable) {
    const std::string example = readFixture("quic_example_initial.bin");
    for (auto fails : {FailingCrypto::Fails::Hmac, FailingCrypto::Fails::Block, FailingCrypto::Fails::Open}) {
        FailingCrypto crypto(fails);
        QuicClientHelloReader reader(crypto);
        EXPECT_EQ(reader.add(example), QuicHelloStatus::Unreadable) << static_cast<int>(fails);
        EXPECT_EQ(reader.serverName(), "");
    }
}

struct FramesCase {
    const char* label;
    std::string payload;
    bool readable;
    std::vector<std::pair<std::uint64_t, std::string>> pieces;
};

void PrintTo(const FramesCase& c, std::ostream* os) { *os << c.label; }

std::vector<FramesCase> framesCases() {
    return {
        {"padding only", std::string(20, '\0'), true, {}},
        {"ping and two crypto frames", "\x01" + fromHex("060503616263") + fromHex("0640100178"), true,
         {{5, "abc"}, {16, "x"}}},
        {"ack with a second range", fromHex("02") + fromHex("0a000101") + fromHex("0203") + fromHex("060001") + "z",
         true, {{0, "z"}}},
        {"ack with ECN counts", fromHex("030500000001024003") + fromHex("060001") + "z", true, {{0, "z"}}},
        {"connection close with a reason", fromHex("1c0a0003") + "bye", true, {}},
        {"an empty payload", "", false, {}},
        {"an ack cut short", fromHex("0205000101"), false, {}},
        {"crypto data beyond the payload", fromHex("060005") + "abc", false, {}},
        {"a crypto frame ending past the largest offset", fromHex("06ffffffffffffffff01") + "a", false, {}},
        {"connection close reason beyond the payload", fromHex("1c0a0009") + "bye", false, {}},
        {"a STREAM frame", fromHex("08000178"), false, {}},
        {"a NEW_TOKEN frame", fromHex("070178"), false, {}},
        {"a HANDSHAKE_DONE frame", fromHex("1e"), false, {}},
        {"an application CONNECTION_CLOSE frame", fromHex("1d0a00"), false, {}},
    };
}

class QuicFramesCases : public ::testing::TestWithParam<FramesCase> {};

TEST_P(QuicFramesCases, Reads) {
    const FramesCase& c = GetParam();
    auto pieces = readInitialFrames(c.payload);
    ASSERT_EQ(pieces.has_value(), c.readable);
    if (!pieces) return;
    std::vector<std::pair<std::uint64_t, std::string>> got;
    for (const QuicCryptoPiece& p : *pieces) got.emplace_back(p.offset, std::string(p.bytes));
    EXPECT_EQ(got, c.pieces);
}

INSTANTIATE_TEST_SUITE_P(Frames, QuicFramesCases, ::testing::ValuesIn(framesCases()));

}  // namespace
}  // namespace tarnwick
