#include "platform/packet/request_reassembly.h"

#include <gtest/gtest.h>

#include <list>

#include "filter/http_request.h"
#include "platform/packet/client_hello.h"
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

// What a test expects of one outcome; the text is compared as a copy.
struct Seen {
    Kind kind;
    RequestKind request;
    bool whole;
    std::string text;

    bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
    *os << "{kind " << static_cast<int>(s.kind) << ", request " << static_cast<int>(s.request) << ", whole "
        << s.whole << ", text \"" << s.text.substr(0, 80) << "\" (" << s.text.size() << " bytes)}";
}

Seen seen(const ReassemblyOutcome& out) {
    return {out.kind, out.request, out.wholeInOneSegment, std::string(out.text)};
}

const Seen Unfinished = {Kind::Unfinished, RequestKind::Head, false, ""};
const Seen UnfinishedHello = {Kind::Unfinished, RequestKind::ClientHello, false, ""};
const Seen Passed = {Kind::Pass, RequestKind::Other, false, ""};
Seen judged(RequestKind request, std::string text, bool whole = false) {
    return {Kind::Judge, request, whole, std::move(text)};
}

const std::string HelloText = "TLS\r\nHost: ads.example.com\r\n\r\n";

class Reassembly : public ::testing::Test {
protected:
    // Offers `bytes` of `port`'s stream as a segment starting `offset` bytes
    // into it; `length` is the segment's length as sent when only its first
    // bytes are at hand.
    Seen send(std::uint16_t port, std::uint32_t offset, const std::string& bytes, milliseconds at = milliseconds(0),
              std::size_t length = 0) {
        kept.push_back(bytes);  // the segment's bytes live while the outcome is read
        TcpSegment segment{flow(port), BaseSequence + offset, kept.back(), length ? length : bytes.size()};
        return seen(reassembler.offer(segment, Start + at));
    }

    ReassemblyLimits limits{3, 4096, 6000, milliseconds(1000)};
    RequestReassembler reassembler{limits};
    const std::string hello = readFixture("client_hello_sni.bin");
    // Near the wrap of the sequence space: the streams cross zero.
    static constexpr std::uint32_t BaseSequence = 0xffffff00u;
    const SteadyTime Start = SteadyTime(std::chrono::seconds(100));
    std::list<std::string> kept;
};

const std::string WholeHead = "GET /a HTTP/1.1\r\nHost: a.test\r\n\r\n";

struct SingleCase {
    const char* label;
    std::string bytes;
    Seen expected;
};

void PrintTo(const SingleCase& c, std::ostream* os) { *os << c.label; }

class OneSegment : public Reassembly, public ::testing::WithParamInterface<SingleCase> {};

TEST_P(OneSegment, IsJudgedAtOnceAndNothingIsKept) {
    std::string bytes = GetParam().bytes == "hello" ? hello : GetParam().bytes;
    EXPECT_EQ(send(1000, 0, bytes), GetParam().expected);
    EXPECT_EQ(reassembler.connectionCount(), 0u);
    EXPECT_EQ(reassembler.keptBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Segments, OneSegment,
    ::testing::ValuesIn(std::vector<SingleCase>{
        {"whole head", WholeHead, judged(RequestKind::Head, WholeHead, true)},
        {"whole head with a body up to a zero byte", WholeHead + std::string("a=1\0b", 5),
         judged(RequestKind::Head, WholeHead + "a=1", true)},
        {"whole hello", "hello", judged(RequestKind::ClientHello, HelloText, true)},
        {"no request", "SSH-2.0-client\r\n", judged(RequestKind::Other, "SSH-2.0-client\r\n")},
        {"a request line in lower case", "get /ads/ HTTP/1.1\r\nHost: a\r\n\r\n",
         judged(RequestKind::Other, "get /ads/ HTTP/1.1\r\nHost: a\r\n\r\n")},
        {"no payload", "", Passed},
    }),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(Reassembly, SplitHelloPiecesGoOnAtOnceAndTheLastIsJudged) {
    EXPECT_EQ(send(1000, 0, hello.substr(0, 100)), UnfinishedHello);
    EXPECT_EQ(send(1000, 0, hello.substr(0, 100)), UnfinishedHello);  // sent again
    EXPECT_EQ(send(1000, 100, ""), UnfinishedHello);                  // bare acknowledgement
    EXPECT_EQ(send(1000, 100, hello.substr(100, 300)), UnfinishedHello);
    EXPECT_EQ(reassembler.keptBytes(), 400u);
    EXPECT_EQ(send(1000, 400, hello.substr(400)), judged(RequestKind::ClientHello, HelloText));
    EXPECT_EQ(reassembler.connectionCount(), 0u);
    EXPECT_EQ(reassembler.keptBytes(), 0u);
    // The connection's next bytes are read afresh.
    EXPECT_EQ(send(1000, static_cast<std::uint32_t>(hello.size()), "\x17\x03\x03\x00\x01x"),
              judged(RequestKind::Other, "\x17\x03\x03"));
}

// A request line in one segment and the host header in a later one: neither
// alone is a whole head.
TEST_F(Reassembly, HeadSpanningSegmentsIsReadWhole) {
    std::string head = "GET /adframe.gif?q=" + std::string(3000, 'q') +
                       " HTTP/1.1\r\nHost: plain.test\r\nAccept: */*\r\n\r\n";
    EXPECT_EQ(send(1000, 0, head.substr(0, 1448)), Unfinished);
    EXPECT_EQ(send(1000, 1448, head.substr(1448, 1448)), Unfinished);
    Seen last = send(1000, 2896, head.substr(2896));
    EXPECT_EQ(last, judged(RequestKind::Head, head));
    EXPECT_EQ(extractHost(last.text), "plain.test");
    EXPECT_EQ(extractRequestPath(last.text), "/adframe.gif?q=" + std::string(3000, 'q'));
}

TEST_F(Reassembly, SegmentsOfTheHeadSentAgainAddOnlyTheirNewBytes) {
    std::string head = "POST /form HTTP/1.1\r\nHost: a.test\r\nContent-Length: 3\r\n\r\nabc";
    EXPECT_EQ(send(1000, 0, head.substr(0, 20)), Unfinished);
    EXPECT_EQ(send(1000, 10, head.substr(10, 20)), Unfinished);  // overlaps the kept bytes
    EXPECT_EQ(reassembler.keptBytes(), 30u);
    EXPECT_EQ(send(1000, 0, head.substr(0, 30)), Unfinished);  // nothing new
    EXPECT_EQ(send(1000, 25, head.substr(25)), judged(RequestKind::Head, head));
}

TEST_F(Reassembly, ConnectionsAreKeptApart) {
    std::string other = "HEAD /b HTTP/1.1\r\nHost: b.test\r\n\r\n";
    EXPECT_EQ(send(1000, 0, WholeHead.substr(0, 10)), Unfinished);
    EXPECT_EQ(send(2000, 0, hello.substr(0, 60)), UnfinishedHello);
    EXPECT_EQ(send(3000, 0, other.substr(0, 12)), Unfinished);
    EXPECT_EQ(send(2000, 60, hello.substr(60)), judged(RequestKind::ClientHello, HelloText));
    EXPECT_EQ(send(3000, 12, other.substr(12)), judged(RequestKind::Head, other));
    EXPECT_EQ(send(1000, 10, WholeHead.substr(10)), judged(RequestKind::Head, WholeHead));
}

// A piece that was never seen leaves what is kept unfinishable: the segment
// after the gap is read as a new start.
TEST_F(Reassembly, SegmentAfterAGapIsReadOnItsOwn) {
    EXPECT_EQ(send(1000, 0, WholeHead.substr(0, 10)), Unfinished);
    EXPECT_EQ(send(1000, 20, WholeHead), judged(RequestKind::Head, WholeHead, true));
    EXPECT_EQ(reassembler.connectionCount(), 0u);
    EXPECT_EQ(send(2000, 0, hello.substr(0, 60)), UnfinishedHello);
    EXPECT_EQ(send(2000, 70, hello.substr(70)), judged(RequestKind::Other, std::string(payloadText(hello.substr(70)))));
    EXPECT_EQ(reassembler.keptBytes(), 0u);
}

TEST_F(Reassembly, ContinuationThatEndsTheRequestLineBadlyIsReadOnItsOwn) {
    EXPECT_EQ(send(1000, 0, "GET /a"), Unfinished);
    EXPECT_EQ(send(1000, 6, "\x01\x02 host: x\r\n"), judged(RequestKind::Other, "\x01\x02 host: x\r\n"));
    EXPECT_EQ(reassembler.connectionCount(), 0u);
    EXPECT_EQ(send(2000, 0, hello.substr(0, 3)), UnfinishedHello);
    EXPECT_EQ(send(2000, 3, std::string("\0\0", 2)), Passed);  // zero record length
}

struct BoundCase {
    const char* label;
    std::vector<std::pair<std::uint32_t, std::size_t>> pieces;  // offset, bytes; the last one is checked
    std::size_t lengthOfTheLast;                                // as sent; 0: as at hand
    bool hello;
    Seen expected;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.label; }

class Bounds : public Reassembly, public ::testing::WithParamInterface<BoundCase> {};

// A request that cannot be seen whole: a head is judged on what is seen, a
// hello, which cannot be read in part, goes on unjudged.
TEST_P(Bounds, RequestBeyondWhatCanBeSeen) {
    const BoundCase& c = GetParam();
    std::string longHead = "GET /x?" + std::string(6000, 'x') + " HTTP/1.1\r\nHost: a.test\r\n\r\n";
    std::string longHello = tlsRecord(clientHelloMessage(extension(0x0015, std::string(5000, '\0')) +
                                                         serverNameExtension("a.test")));
    const std::string& stream = c.hello ? longHello : longHead;
    Seen last = Passed;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        auto [offset, bytes] = c.pieces[i];
        bool isLast = i + 1 == c.pieces.size();
        last = send(1000, offset, stream.substr(offset, bytes), milliseconds(0), isLast ? c.lengthOfTheLast : 0);
        if (!isLast) {
            EXPECT_EQ(last.kind, Kind::Unfinished) << "piece " << i;
        }
    }
    EXPECT_EQ(last, c.expected);
    EXPECT_EQ(reassembler.connectionCount(), 0u);
    EXPECT_EQ(reassembler.keptBytes(), 0u);
}

const std::string LongHeadStart = "GET /x?" + std::string(6000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Requests, Bounds,
    ::testing::ValuesIn(std::vector<BoundCase>{
        {"head growing beyond the bytes kept", {{0, 3000}, {3000, 2000}}, 0, false,
         judged(RequestKind::Head, LongHeadStart.substr(0, 4096))},
        {"head begun in a segment longer than the bytes kept", {{0, 5000}}, 0, false,
         judged(RequestKind::Head, LongHeadStart.substr(0, 4096))},
        {"head begun in a segment copied in part", {{0, 1000}}, 3000, false,
         judged(RequestKind::Head, LongHeadStart.substr(0, 1000))},
        {"head carried on by a segment copied in part", {{0, 1000}, {1000, 500}}, 2000, false,
         judged(RequestKind::Head, LongHeadStart.substr(0, 1500))},
        {"hello growing beyond the bytes kept", {{0, 3000}, {3000, 2000}}, 0, true, Passed},
        {"hello begun in a segment copied in part", {{0, 1000}}, 3000, true, Passed},
        {"hello carried on by a segment copied in part", {{0, 1000}, {1000, 500}}, 2000, true, Passed},
    }),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// A segment copied in part whose copied bytes hold the whole head is judged
// as a whole head.
TEST_F(Reassembly, SegmentCopiedInPartHoldingTheWholeHead) {
    EXPECT_EQ(send(1000, 0, WholeHead, milliseconds(0), 60000), judged(RequestKind::Head, WholeHead, true));
}

// When every place is taken, the connection heard from least recently makes
// room; its next piece is then read on its own.
TEST_F(Reassembly, LeastRecentlyHeardConnectionMakesRoom) {
    std::string head = "GET /ads/x.gif HTTP/1.1\r\nHost: a.test\r\n\r\n";
    EXPECT_EQ(send(1, 0, head.substr(0, 5)), Unfinished);
    EXPECT_EQ(send(2, 0, head.substr(0, 5)), Unfinished);
    EXPECT_EQ(send(3, 0, head.substr(0, 5)), Unfinished);
    EXPECT_EQ(send(1, 5, head.substr(5, 5)), Unfinished);  // 1 is heard from again: 2 is now the oldest
    EXPECT_EQ(send(4, 0, head.substr(0, 5)), Unfinished);
    EXPECT_EQ(reassembler.connectionCount(), 3u);
    EXPECT_EQ(send(2, 5, head.substr(5)), judged(RequestKind::Other, head.substr(5)));
    EXPECT_EQ(send(1, 10, head.substr(10)), judged(RequestKind::Head, head));
    EXPECT_EQ(send(3, 5, head.substr(5)), judged(RequestKind::Head, head));
    EXPECT_EQ(send(4, 5, head.substr(5)), judged(RequestKind::Head, head));
}

TEST_F(Reassembly, BytesKeptInAllAreBounded) {
    std::string head = "GET /" + std::string(5000, 'p') + " HTTP/1.1\r\nHost: a.test\r\n\r\n";
    EXPECT_EQ(send(1, 0, head.substr(0, 2500)), Unfinished);
    EXPECT_EQ(send(2, 0, head.substr(0, 2500)), Unfinished);
    EXPECT_EQ(reassembler.keptBytes(), 5000u);
    EXPECT_EQ(send(2, 2500, head.substr(2500, 1100)), Unfinished);  // over 6000 in all: 1 makes room
    EXPECT_EQ(reassembler.connectionCount(), 1u);
    EXPECT_EQ(reassembler.keptBytes(), 3600u);
    EXPECT_EQ(send(1, 2500, head.substr(2500)), judged(RequestKind::Other, head.substr(2500)));
}

TEST_F(Reassembly, SilentConnectionIsForgotten) {
    EXPECT_EQ(send(1, 0, WholeHead.substr(0, 10), milliseconds(0)), Unfinished);
    EXPECT_EQ(send(2, 0, WholeHead.substr(0, 10), milliseconds(500)), Unfinished);
    EXPECT_EQ(send(2, 10, WholeHead.substr(10, 5), milliseconds(1400)), Unfinished);  // heard from in time
    EXPECT_EQ(reassembler.connectionCount(), 1u);
    EXPECT_EQ(send(1, 10, WholeHead.substr(10), milliseconds(1400)), judged(RequestKind::Other, WholeHead.substr(10)));
    EXPECT_EQ(send(2, 15, WholeHead.substr(15), milliseconds(2399)), judged(RequestKind::Head, WholeHead));
}

// The kept-bytes count goes back to zero after every judged request, split
// heads and hellos one after another on one connection and on several, so
// that it never wraps round and pushes later requests out.
TEST_F(Reassembly, KeptBytesComeBackToZeroAfterEverySplitRequest) {
    const std::vector<std::string> heads = {
        "GET /one HTTP/1.1\r\nHost: a.test\r\n\r\n",
        "GET /second/longer HTTP/1.1\r\nHost: b.test\r\nAccept: */*\r\n\r\n",
        "POST /3 HTTP/1.1\r\nHost: c.test\r\n\r\n",
    };
    std::uint32_t offset = 0;
    for (int round = 0; round < 2; ++round)
        for (const std::string& head : heads) {
            EXPECT_EQ(send(1000, offset, head.substr(0, 12)), Unfinished);
            EXPECT_EQ(reassembler.keptBytes(), 12u);
            EXPECT_EQ(send(1000, offset + 12, head.substr(12)), judged(RequestKind::Head, head));
            EXPECT_EQ(reassembler.keptBytes(), 0u) << head;
            offset += static_cast<std::uint32_t>(head.size());
        }
    // A hello between two heads, on another connection.
    EXPECT_EQ(send(2000, 0, hello.substr(0, 100)), UnfinishedHello);
    EXPECT_EQ(send(2000, 100, hello.substr(100)), judged(RequestKind::ClientHello, HelloText));
    EXPECT_EQ(send(3000, 0, heads[1].substr(0, 20)), Unfinished);
    EXPECT_EQ(send(3000, 20, heads[1].substr(20)), judged(RequestKind::Head, heads[1]));
    EXPECT_EQ(reassembler.keptBytes(), 0u);
    // The room in all is still there: two heads of 2,500 bytes each fit.
    const std::string big = "GET /" + std::string(5000, 'p') + " HTTP/1.1\r\nHost: a.test\r\n\r\n";
    EXPECT_EQ(send(4, 0, big.substr(0, 2500)), Unfinished);
    EXPECT_EQ(send(5, 0, big.substr(0, 2500)), Unfinished);
    EXPECT_EQ(reassembler.connectionCount(), 2u);
    EXPECT_EQ(reassembler.keptBytes(), 5000u);
}

// A backend handed every segment of a connection offers those that begin no
// request as later pieces: they carry on a kept request, are stopped with a
// blocked one, and otherwise pass unread, never judged on their own.
TEST_F(Reassembly, LaterPiecesCarryOnAKeptRequestAndOtherwisePassUnread) {
    auto later = [&](std::uint16_t port, std::uint32_t offset, const std::string& bytes) {
        kept.push_back(bytes);
        return seen(reassembler.offerLaterPiece(TcpSegment{flow(port), BaseSequence + offset, kept.back(),
                                                           bytes.size()},
                                                Start));
    };
    const std::string upload(1400, 'u');
    EXPECT_EQ(later(1000, 0, upload), Passed) << "no request is kept for it";
    EXPECT_EQ(reassembler.connectionCount(), 0u);

    EXPECT_EQ(send(1000, 0, hello.substr(0, 100)), UnfinishedHello);
    EXPECT_EQ(later(1000, 100, hello.substr(100, 50)), UnfinishedHello);
    EXPECT_EQ(later(1000, 150, hello.substr(150)), judged(RequestKind::ClientHello, HelloText));
    EXPECT_EQ(later(1000, static_cast<std::uint32_t>(hello.size()), upload), Passed) << "judged: no longer kept";

    // After a gap the piece is not read as a new start: it passes.
    EXPECT_EQ(send(2000, 0, WholeHead.substr(0, 10)), Unfinished);
    EXPECT_EQ(later(2000, 20, upload), Passed);
    EXPECT_EQ(reassembler.connectionCount(), 0u);
    EXPECT_EQ(reassembler.keptBytes(), 0u);

    // A later piece of a blocked connection is stopped.
    EXPECT_EQ(send(3000, 0, WholeHead), judged(RequestKind::Head, WholeHead, true));
    reassembler.stopped(TcpSegment{flow(3000), BaseSequence, kept.back(), kept.back().size()}, Start);
    EXPECT_EQ(later(3000, static_cast<std::uint32_t>(WholeHead.size()), upload),
              (Seen{Kind::Stop, RequestKind::Other, false, ""}));
}

struct StartCase {
    const char* label;
    std::string payload;
    bool begins;
};

class RequestStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(RequestStart, IsKnownByTheFirstBytesAsThePacketFiltersKnowIt) {
    EXPECT_EQ(beginsLikeRequest(GetParam().payload), GetParam().begins);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, RequestStart,
    ::testing::ValuesIn(std::vector<StartCase>{
        {"get", "GET / HTTP/1.1\r\n", true},
        {"four_capitals", "POST", true},
        {"propfind", "PROPFIND /d", true},
        {"client_hello", std::string("\x16\x03\x01\x02\x00\x01", 6), true},
        {"client_hello_tls12_record", std::string("\x16\x03\x03\x07\xa0\x01\x00", 7), true},
        // Near misses.
        {"server_answer", "HTTP/1.1 200 OK\r\n", false},
        {"three_bytes", "GET", false},
        {"lower_case", "get / HTTP/1.1", false},
        {"capitals_then_digit", "ABC1", false},
        {"server_hello", std::string("\x16\x03\x03\x00\x5a\x02", 6), false},
        {"application_data", std::string("\x17\x03\x03\x00\x20\x01", 6), false},
        {"hello_cut_short", std::string("\x16\x03\x01\x02\x00", 5), false},
        {"empty", "", false},
    }),
    [](const auto& info) { return std::string(info.param.label); });

// A copy of a stopped segment sent again before the reset reached its
// sender, or a segment that followed it, is stopped too, without being judged
// on its own; other connections, a new connection on the same addresses
// (elsewhere in the sequence space) and anything after the timeout are read
// as usual.
TEST_F(Reassembly, SegmentsOfAStoppedConnectionAreStopped) {
    std::string head = "GET /ads/x.gif?" + std::string(100, 'q') + " HTTP/1.1\r\nHost: a.test\r\n\r\n";
    const Seen stop = {Kind::Stop, RequestKind::Other, false, ""};
    EXPECT_EQ(send(1, 0, head.substr(0, 50)), Unfinished);
    EXPECT_EQ(send(1, 50, head.substr(50)), judged(RequestKind::Head, head));
    reassembler.stopped(TcpSegment{flow(1), BaseSequence + 50, kept.back(), kept.back().size()}, Start);
    EXPECT_EQ(send(1, 50, head.substr(50)), stop);           // the stopped segment again
    EXPECT_EQ(send(1, 50 + 10, head.substr(60)), stop);      // part of it
    EXPECT_EQ(send(1, 2000, "GET / HTTP/1.1\r\n\r\n"), stop);  // what came after it
    EXPECT_EQ(send(2, 50, head.substr(50)), judged(RequestKind::Other, head.substr(50)));
    EXPECT_EQ(send(1, 0x80000000u, WholeHead), judged(RequestKind::Head, WholeHead, true));
    EXPECT_EQ(send(1, 50, head.substr(50), milliseconds(999)), stop);
    EXPECT_EQ(send(1, 50, head.substr(50), milliseconds(1000)), judged(RequestKind::Other, head.substr(50)));
}

TEST(StoppedConnections, AreBounded) {
    ReassemblyLimits limits;
    limits.maxStoppedConnections = 2;
    RequestReassembler reassembler(limits);
    const SteadyTime now{};
    const std::string head = "GET /a HTTP/1.1\r\nHost: a.test\r\n\r\n";
    for (std::uint16_t port : {1, 2, 3}) reassembler.stopped(TcpSegment{flow(port), 7, head, head.size()}, now);
    std::vector<Kind> kinds;
    for (std::uint16_t port : {1, 2, 3}) kinds.push_back(reassembler.offer(TcpSegment{flow(port), 7, head, head.size()}, now).kind);
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Judge, Kind::Stop, Kind::Stop}));
}

}  // namespace
}  // namespace tarnwick
