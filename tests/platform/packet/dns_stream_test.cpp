#include "platform/packet/dns_stream.h"

#include <gtest/gtest.h>

#include <vector>

#include "dns_builders.h"

namespace tarnwick {
namespace {

using namespace tarnwick::test;

using Kind = DnsStreamOutcome::Kind;

const std::string First = dnsHeader(1, 0x0100, 1) + dnsQuestion(dnsName({"ads", "example", "com"}), 1);
const std::string Second = dnsHeader(2, 0x0100, 1) + dnsQuestion(dnsName({"ads", "example", "com"}), 28);
const std::string Third = dnsHeader(3, 0x0100, 1, 0, 0, 1) + dnsQuestion(dnsName({"img", "example"}), 65) + optRecord();

std::string framed(const std::string& message) { return u16(static_cast<unsigned>(message.size())) + message; }

// The three messages as one program writes them on one connection.
const std::string Stream = framed(First) + framed(Second) + framed(Third);
const std::size_t SecondStarts = 2 + First.size();
const std::size_t ThirdStarts = SecondStarts + 2 + Second.size();

struct CutCase {
    const char* name;
    std::vector<std::size_t> cuts;  // where segments end, before the stream's end
    // The messages each segment completes, by their ids.
    std::vector<std::vector<int>> completed;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

int idOf(std::string_view message) {
    return message.size() < 2 ? -1 : (static_cast<unsigned char>(message[0]) << 8) | static_cast<unsigned char>(message[1]);
}

// The first message's bytes one segment each, then the rest of the stream.
CutCase byteByByteThroughTheFirst() {
    CutCase c{"ByteByByteThroughTheFirst", {}, {}};
    for (std::size_t at = 1; at < SecondStarts; ++at) {
        c.cuts.push_back(at);
        c.completed.push_back({});
    }
    c.completed.push_back({1, 2, 3});
    return c;
}

class DnsStreamCuts : public testing::TestWithParam<CutCase> {};

TEST_P(DnsStreamCuts, YieldsEachMessageWithTheSegmentThatEndsIt) {
    const CutCase& c = GetParam();
    const std::vector<std::string> messages = {First, Second, Third};
    DnsStreamReader reader;
    std::uint32_t sequence = 0xfffffff0u;  // the stream crosses the wrap of sequence numbers
    std::size_t from = 0;
    std::vector<std::size_t> ends = c.cuts;
    ends.push_back(Stream.size());
    ASSERT_EQ(ends.size(), c.completed.size());
    for (std::size_t i = 0; i < ends.size(); ++i) {
        const std::string segment = Stream.substr(from, ends[i] - from);  // its own buffer
        const DnsStreamOutcome out = reader.add(sequence, segment);
        std::vector<int> ids;
        for (std::string_view message : out.messages) {
            ids.push_back(idOf(message));
            EXPECT_EQ(message, messages.at(static_cast<std::size_t>(idOf(message) - 1))) << "segment " << i;
        }
        EXPECT_EQ(ids, c.completed[i]) << "segment " << i;
        EXPECT_EQ(out.kind, ids.empty() ? Kind::Unfinished : Kind::Messages) << "segment " << i;
        sequence += static_cast<std::uint32_t>(segment.size());
        from = ends[i];
    }
    EXPECT_EQ(reader.keptBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Segments, DnsStreamCuts,
    testing::Values(
        CutCase{"AllInOneSegment", {}, {{1, 2, 3}}},
        CutCase{"OneMessageEach", {SecondStarts, ThirdStarts}, {{1}, {2}, {3}}},
        CutCase{"PrefixInASegmentOfItsOwn", {2, SecondStarts, SecondStarts + 2}, {{}, {1}, {}, {2, 3}}},
        CutCase{"PrefixSplitInTwo", {1, 2}, {{}, {}, {1, 2, 3}}},
        CutCase{"PrefixSplitAcrossMessages", {SecondStarts + 1}, {{1}, {2, 3}}},
        CutCase{"MessageOverThreeSegments", {10, 20}, {{}, {}, {1, 2, 3}}},
        CutCase{"MessagesAndTheNextOnesBeginning", {SecondStarts + 5, ThirdStarts + 5}, {{1}, {2}, {3}}},
        byteByByteThroughTheFirst()),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DnsStreamReader, ReadsBytesSentAgainOnce) {
    DnsStreamReader reader;
    const std::uint32_t start = 1000;
    ASSERT_EQ(reader.add(start, Stream.substr(0, 10)).kind, Kind::Unfinished);
    // The same segment again: nothing new.
    EXPECT_EQ(reader.add(start, Stream.substr(0, 10)).kind, Kind::Repeat);
    // A longer copy: only what follows the bytes read counts.
    const std::string longerCopy = Stream.substr(0, SecondStarts);
    const DnsStreamOutcome longer = reader.add(start, longerCopy);
    ASSERT_EQ(longer.kind, Kind::Messages);
    ASSERT_EQ(longer.messages.size(), 1u);
    EXPECT_EQ(longer.messages[0], First);
    EXPECT_EQ(reader.add(start + 5, Stream.substr(5, 20)).kind, Kind::Repeat);
    EXPECT_EQ(reader.keptBytes(), 0u);
    // An empty segment (an acknowledgement) completes nothing.
    EXPECT_EQ(reader.add(start + static_cast<std::uint32_t>(SecondStarts), "").kind, Kind::Unfinished);
}

TEST(DnsStreamReader, BreaksOnMissingBytesAndReadsNothingAfter) {
    DnsStreamReader reader;
    ASSERT_EQ(reader.add(0, Stream.substr(0, 10)).kind, Kind::Unfinished);
    EXPECT_EQ(reader.add(11, Stream.substr(11, 10)).kind, Kind::Broken) << "byte 10 never came";
    EXPECT_TRUE(reader.broken());
    EXPECT_EQ(reader.keptBytes(), 0u);
    const DnsStreamOutcome after = reader.add(10, Stream.substr(10));
    EXPECT_EQ(after.kind, Kind::Broken);
    EXPECT_TRUE(after.messages.empty());
}

// A bound on the messages bounds what the reader keeps; a message announced
// beyond it breaks the stream, after the messages before it.
TEST(DnsStreamReader, KeepsAtMostItsBound) {
    const std::size_t bound = First.size();
    DnsStreamReader reader(bound);
    std::uint32_t sequence = 0;
    const std::string first = framed(First);
    for (std::size_t i = 0; i + 1 < first.size(); ++i) {
        ASSERT_EQ(reader.add(sequence++, first.substr(i, 1)).kind, Kind::Unfinished);
        EXPECT_LE(reader.keptBytes(), bound + 1);
    }
    const std::string lastByte = first.substr(first.size() - 1);
    const DnsStreamOutcome done = reader.add(sequence++, lastByte);
    ASSERT_EQ(done.messages.size(), 1u);
    EXPECT_EQ(done.messages[0], First);

    const std::string tooLong = std::string(bound + 1, 'x');
    const std::string segment = first + framed(tooLong);
    const DnsStreamOutcome out = reader.add(sequence, segment);
    EXPECT_EQ(out.kind, Kind::Broken);
    ASSERT_EQ(out.messages.size(), 1u) << "the message before the long one is still read";
    EXPECT_EQ(out.messages[0], First);
    EXPECT_EQ(reader.keptBytes(), 0u);

    // The same long prefix on its own, announced in a later segment.
    DnsStreamReader other(bound);
    EXPECT_EQ(other.add(0, u8(0)).kind, Kind::Unfinished);
    EXPECT_EQ(other.add(1, u8(static_cast<unsigned>(bound + 1))).kind, Kind::Broken);
}

// Messages that are no DNS at all are the question reader's to judge; the
// stream only frames them, an empty one included.
TEST(DnsStreamReader, FramesWhatEverTheMessagesHold) {
    DnsStreamReader reader;
    const std::string segment = u16(0) + u16(3) + "abc";
    const DnsStreamOutcome out = reader.add(0, segment);
    ASSERT_EQ(out.kind, Kind::Messages);
    ASSERT_EQ(out.messages.size(), 2u);
    EXPECT_EQ(out.messages[0], "");
    EXPECT_EQ(out.messages[1], "abc");
}

}  // namespace
}  // namespace tarnwick
