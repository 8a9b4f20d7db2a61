#include "platform/packet/dns_query.h"

#include <gtest/gtest.h>

#include <vector>

#include "dns_builders.h"
#include "filter/classify.h"

namespace tarnwick {
namespace {

using namespace tarnwick::test;

constexpr unsigned Rd = 0x0100;
constexpr unsigned A = 1, Aaaa = 28, Https = 65;

struct QueryCase {
    const char* name;
    std::string message;
    DnsFault fault;
    std::vector<DnsQuestion> questions = {};  // when read without fault
    bool hasOpt = false;
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class ReadDnsQuery : public testing::TestWithParam<QueryCase> {};

TEST_P(ReadDnsQuery, GivesTheQuestionsOrTheFault) {
    const QueryCase& c = GetParam();
    const DnsMessage read = readDnsQuery(c.message);
    EXPECT_EQ(dnsFaultName(read.fault), dnsFaultName(c.fault));
    if (c.fault != DnsFault::None) return;
    EXPECT_EQ(read.questions, c.questions);
    EXPECT_EQ(read.hasOpt, c.hasOpt);
}

const std::string ExampleCom = dnsName({"example", "com"});

// Two questions, the second's name a label before a pointer to the first's
// "example.com" (offset 12 + 4, after "\x03" "ads").
const std::string CompressedPair = dnsHeader(1, Rd, 2) + dnsQuestion(dnsName({"ads", "example", "com"}), A) +
                                   dnsQuestion(u8(3) + "img" + dnsPointer(16), Aaaa);

// A question of its own at the root, then a name of the longest form: four
// labels of 63, 63, 63 and 61 bytes take 255 bytes with their lengths and the
// root label.
std::string longestName(char fill) {
    return dnsName({std::string(63, fill), std::string(63, fill), std::string(63, fill), std::string(61, fill)});
}

INSTANTIATE_TEST_SUITE_P(
    Questions, ReadDnsQuery,
    testing::Values(
        QueryCase{"OneQuestion", dnsHeader(0x1234, Rd, 1) + dnsQuestion(ExampleCom), DnsFault::None,
                  {{"example.com", A, 1}}},
        // The root label ends every name on the wire: it is the trailing dot
        // of "example.com.", and the name reads without it, as a Host line
        // "example.com." does.
        QueryCase{"RootLabelIsTheTrailingDot", dnsHeader(1, Rd, 1) + dnsQuestion(dnsName({"ads", "example", "com"})),
                  DnsFault::None, {{"ads.example.com", A, 1}}},
        QueryCase{"MixedCaseIsLowercased", dnsHeader(1, Rd, 1) + dnsQuestion(dnsName({"WwW", "ExAmPle", "CoM"}), Aaaa),
                  DnsFault::None, {{"www.example.com", Aaaa, 1}}},
        QueryCase{"IdnInItsAsciiForm", dnsHeader(1, Rd, 1) + dnsQuestion(dnsName({"XN--bcher-kva", "Example"})),
                  DnsFault::None, {{"xn--bcher-kva.example", A, 1}}},
        QueryCase{"Utf8BytesStayAsTheyAre",
                  dnsHeader(1, Rd, 1) + dnsQuestion(dnsName({"B\xc3\xbc" "cher", "example"})), DnsFault::None,
                  {{"b\xc3\xbc" "cher.example", A, 1}}},
        QueryCase{"UnderscoreAndHyphen", dnsHeader(1, Rd, 1) + dnsQuestion(dnsName({"_dmarc", "ad-server", "test"}), 16),
                  DnsFault::None, {{"_dmarc.ad-server.test", 16, 1}}},
        // A dot inside a label is no host's dot ("ads.example" "com" is not
        // ads.example.com); neither are blanks, control bytes or "*".
        QueryCase{"DotInsideALabelNamesNoHost", dnsHeader(1, Rd, 1) + dnsQuestion(dnsName({"ads.example", "com"})),
                  DnsFault::None, {{"", A, 1}}},
        QueryCase{"BlankNamesNoHost", dnsHeader(1, Rd, 1) + dnsQuestion(dnsName({"ads example", "com"})),
                  DnsFault::None, {{"", A, 1}}},
        QueryCase{"ControlByteNamesNoHost", dnsHeader(1, Rd, 1) + dnsQuestion(dnsName({"ads\x1b", "com"})),
                  DnsFault::None, {{"", A, 1}}},
        QueryCase{"RootNamesNoHost", dnsHeader(1, Rd, 1) + dnsQuestion(u8(0), 2), DnsFault::None, {{"", 2, 1}}},
        QueryCase{"CompressedSecondQuestion", CompressedPair, DnsFault::None,
                  {{"ads.example.com", A, 1}, {"img.example.com", Aaaa, 1}}},
        // The third question points at the second, whose name points on
        // into the first.
        QueryCase{"PointerToANameThatPointsOn", dnsHeader(1, Rd, 3) + CompressedPair.substr(DnsHeaderBytes) +
                                                    dnsQuestion(dnsPointer(33), Https),
                  DnsFault::None,
                  {{"ads.example.com", A, 1}, {"img.example.com", Aaaa, 1}, {"img.example.com", Https, 1}}},
        QueryCase{"ThreeQuestions",
                  dnsHeader(1, Rd, 3) + dnsQuestion(ExampleCom, A) + dnsQuestion(dnsPointer(12), Aaaa) +
                      dnsQuestion(dnsPointer(12), Https),
                  DnsFault::None, {{"example.com", A, 1}, {"example.com", Aaaa, 1}, {"example.com", Https, 1}}},
        QueryCase{"OptRecord", dnsHeader(1, Rd, 1, 0, 0, 1) + dnsQuestion(ExampleCom) + optRecord(1232, 0x8000),
                  DnsFault::None, {{"example.com", A, 1}}, true},
        QueryCase{"OptRecordWithACookie",
                  dnsHeader(1, Rd, 1, 0, 0, 1) + dnsQuestion(ExampleCom) +
                      optRecord(4096, 0, u16(10) + u16(8) + "cookie!!"),
                  DnsFault::None, {{"example.com", A, 1}}, true},
        QueryCase{"LongestName", dnsHeader(1, Rd, 1) + dnsQuestion(longestName('a')), DnsFault::None,
                  {{std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') + "." +
                        std::string(61, 'a'),
                    A, 1}}},
        // What follows the last counted record is not read.
        QueryCase{"BytesAfterTheRecords", dnsHeader(1, Rd, 1) + dnsQuestion(ExampleCom) + "tail", DnsFault::None,
                  {{"example.com", A, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Faults, ReadDnsQuery,
    testing::Values(
        QueryCase{"HeaderCut", dnsHeader(1, Rd, 1).substr(0, 11), DnsFault::Truncated},
        QueryCase{"QuestionCutInALabel", (dnsHeader(1, Rd, 1) + dnsQuestion(ExampleCom)).substr(0, 17),
                  DnsFault::Truncated},
        QueryCase{"QuestionCutBeforeItsClass", (dnsHeader(1, Rd, 1) + dnsQuestion(ExampleCom)).substr(0, 27),
                  DnsFault::Truncated},
        QueryCase{"PointerCut", dnsHeader(1, Rd, 1) + u8(0xc0), DnsFault::Truncated},
        QueryCase{"SecondQuestionMissing", dnsHeader(1, Rd, 2) + dnsQuestion(ExampleCom), DnsFault::Truncated},
        QueryCase{"OptRecordCut",
                  (dnsHeader(1, Rd, 1, 0, 0, 1) + dnsQuestion(ExampleCom) + optRecord(1232, 0, "xxxx")).substr(0, 42),
                  DnsFault::Truncated},
        QueryCase{"Response", dnsHeader(1, 0x8180, 1) + dnsQuestion(ExampleCom), DnsFault::NotQuery},
        QueryCase{"Notify", dnsHeader(1, 4 << 11, 1) + dnsQuestion(ExampleCom, 6), DnsFault::NotQuery},
        QueryCase{"NoQuestion", dnsHeader(1, Rd, 0, 0, 0, 1) + optRecord(), DnsFault::NoQuestion},
        QueryCase{"SeventeenQuestions", dnsHeader(1, Rd, 17) + dnsQuestion(ExampleCom), DnsFault::TooManyQuestions},
        // A label of 0x40 bytes or more is an old extended label type.
        QueryCase{"ExtendedLabelType", dnsHeader(1, Rd, 1) + u8(0x41) + std::string(70, 'a') + u8(0) + u32(0x10001),
                  DnsFault::BadLabel},
        // The name points at its own start: a loop of one.
        QueryCase{"PointerToItself", dnsHeader(1, Rd, 1) + dnsPointer(12) + u32(0x10001),
                  DnsFault::PointerNotBackward},
        // A label, then a pointer back to that label: a loop of two steps.
        QueryCase{"PointerLoop", dnsHeader(1, Rd, 1) + u8(1) + "a" + dnsPointer(12) + u32(0x10001),
                  DnsFault::PointerNotBackward},
        // Two names that point at each other.
        QueryCase{"PointersToEachOther",
                  dnsHeader(1, Rd, 2) + dnsQuestion(u8(1) + "a" + dnsPointer(20)) +
                      dnsQuestion(u8(1) + "b" + dnsPointer(12)),
                  DnsFault::PointerNotBackward},
        QueryCase{"PointerForwardWithinTheMessage",
                  dnsHeader(1, Rd, 2) + dnsQuestion(dnsPointer(18)) + dnsQuestion(ExampleCom),
                  DnsFault::PointerNotBackward},
        // A pointer back into the first name's second byte, whose "label" of
        // 16 bytes runs on over the pointer itself: the bytes it spells out
        // lie beyond the question it came from.
        QueryCase{"PointerToLabelsRunningOnPastIt",
                  dnsHeader(1, Rd, 2) + dnsQuestion(u8(3) + u8(16) + "bc" + u8(0)) + dnsQuestion(dnsPointer(13)) +
                      std::string(4, '\0'),
                  DnsFault::PointerNotBackward},
        QueryCase{"PointerForwardOutOfRange", dnsHeader(1, Rd, 1) + u8(1) + "a" + dnsPointer(0x3fff) + u32(0x10001),
                  DnsFault::PointerOutOfRange},
        QueryCase{"PointerJustPastTheEnd", dnsHeader(1, Rd, 1) + u8(1) + "a" + dnsPointer(20) + u32(0x10001),
                  DnsFault::PointerOutOfRange},
        // The header is no name, and the answer's header differs from the
        // question's: a name there would change on the way back.
        QueryCase{"PointerIntoTheHeader", dnsHeader(1, Rd, 1) + u8(1) + "a" + dnsPointer(5) + u32(0x10001),
                  DnsFault::PointerOutOfRange},
        QueryCase{"NameOfTwoHundredFiftySixBytes",
                  dnsHeader(1, Rd, 1) + dnsQuestion(dnsName({std::string(63, 'a'), std::string(63, 'a'),
                                                             std::string(63, 'a'), std::string(62, 'a')})),
                  DnsFault::NameTooLong},
        // The limit holds for the name as its pointers spell it out.
        QueryCase{"NameTooLongThroughAPointer",
                  dnsHeader(1, Rd, 2) + dnsQuestion(longestName('a')) + dnsQuestion(u8(1) + "b" + dnsPointer(12)),
                  DnsFault::NameTooLong},
        QueryCase{"OptNotAtTheRoot",
                  dnsHeader(1, Rd, 1, 0, 0, 1) + dnsQuestion(ExampleCom) + dnsPointer(12) + optRecord().substr(1),
                  DnsFault::BadOpt},
        QueryCase{"TwoOptRecords", dnsHeader(1, Rd, 1, 0, 0, 2) + dnsQuestion(ExampleCom) + optRecord() + optRecord(),
                  DnsFault::BadOpt},
        QueryCase{"OptAmongTheAnswers", dnsHeader(1, Rd, 1, 1, 0, 0) + dnsQuestion(ExampleCom) + optRecord(),
                  DnsFault::BadOpt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadDnsQuery, KeepsTheHeaderTheOptFieldsAndTheQuestionSectionAsSent) {
    const std::string question = dnsQuestion(dnsName({"WwW", "ExAmPle", "CoM"}), Aaaa);
    const std::string message =
        dnsHeader(0xbeef, Rd | 0x0010, 1, 0, 0, 1) + question + optRecord(1400, 0x8000, u16(12) + u16(2) + "pp");
    const DnsMessage read = readDnsQuery(message);
    ASSERT_EQ(read.fault, DnsFault::None);
    EXPECT_EQ(read.id, 0xbeef);
    EXPECT_EQ(read.flags, Rd | 0x0010);
    EXPECT_EQ(read.questionSection, question);
    EXPECT_EQ(read.additionalCount, 1);
    EXPECT_TRUE(read.hasOpt);
    EXPECT_EQ(read.optPayloadSize, 1400);
    EXPECT_EQ(read.optFlags, DnsOptDnssecOk);

    // The pointers of a compressed question section stay as they were.
    const DnsMessage pair = readDnsQuery(CompressedPair);
    ASSERT_EQ(pair.fault, DnsFault::None);
    EXPECT_EQ(pair.questionSection, CompressedPair.substr(DnsHeaderBytes));
}

// What the C library's resolver sends for one name (the fixtures say how
// they were caught): an A and an AAAA question with an OPT record.
TEST(ReadDnsQuery, ReadsTheQuestionsTheCLibrarySends) {
    for (const auto& [file, type] : {std::pair{"dns_glibc_a.bin", A}, std::pair{"dns_glibc_aaaa.bin", Aaaa}}) {
        const std::string message = readFixture(file);
        ASSERT_FALSE(message.empty()) << file;
        const DnsMessage read = readDnsQuery(message);
        ASSERT_EQ(read.fault, DnsFault::None) << file;
        EXPECT_EQ(read.flags, Rd) << file;
        EXPECT_EQ(read.questions, (std::vector<DnsQuestion>{{"ads.example.com", static_cast<std::uint16_t>(type), 1}}))
            << file;
        EXPECT_EQ(read.questionSection, dnsName({"Ads", "Example", "COM"}) + u16(type) + u16(1)) << file;
        EXPECT_TRUE(read.hasOpt) << file;
        EXPECT_EQ(read.optPayloadSize, 1200) << file;
    }
}

// A question's name is judged as a request to that host would be: the same
// row, whatever its letter case on the wire.
TEST(ReadDnsQuery, TheNameReadIsTheHostTheRulesJudge) {
    RuleSet rules;
    rules.siteListText.assign("*.example.com|");
    rules.customBlackText.append("Tracker.Test");
    const auto judge = [&rules](const std::string& wireName) {
        const DnsMessage read = readDnsQuery(dnsHeader(7, Rd, 1) + dnsQuestion(wireName));
        EXPECT_EQ(read.fault, DnsFault::None);
        return read.questions.empty() ? Verdict{} : classifyHost(rules, read.questions.front().host);
    };
    EXPECT_EQ(judge(dnsName({"IMG", "Example", "COM"})).content, "*.example.com");
    EXPECT_EQ(judge(dnsName({"tracker", "TEST"})).content, "tracker.test自定义黑名单");
    EXPECT_FALSE(judge(dnsName({"img.example", "com"})).writesRow);  // a dot inside a label
    EXPECT_FALSE(judge(dnsName({"a", "b", "example", "com"})).writesRow);
}

}  // namespace
}  // namespace tarnwick
