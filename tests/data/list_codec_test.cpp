/*
 * Tests the codec that turns one list entry into a scrambled line and back. encode writes one
 * group per input byte, each holding one '@' and ending in '$', with digits replaced from
 * DigitSubstitutes. decode reads each piece up to '$', turns it into at most one byte, and stops
 * at the first malformed piece, keeping the bytes before it. The tests check round trips, the
 * alphabet and group lengths, the table, a stored form that must stay readable, decoding edge
 * cases, and how often the event callback runs.
 */
#include "data/list_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <ostream>
#include <string>

namespace tarnwick {
namespace {

// Replaces every digit by its substitute, as the encoder does.
std::string substituteDigits(std::string text) {
    for (char& c : text)
        if (c >= '0' && c <= '9') c = ListCodec::DigitSubstitutes[static_cast<std::size_t>(c - '0')];
    return text;
}

std::string randomText(std::mt19937& generator, std::size_t length) {
    // Bytes run from 1 to 255 so no text holds a zero byte.
    std::uniform_int_distribution<int> byte(1, 255);  // a text holds no zero byte
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char>(byte(generator)));
    return text;
}

TEST(ListCodec, DecodesEveryEncodingBackToTheText) {
    ListCodec codec;
    // A fixed seed gives the same texts on every run, so a failure repeats.
    std::mt19937 generator(12345);
    for (std::size_t length : {0u, 1u, 2u, 17u, 300u}) {
        for (int round = 0; round < 20; ++round) {
            const std::string text = randomText(generator, length);
            EXPECT_EQ(codec.decode(codec.encode(text)), text) << "length " << length;
        }
    }
    const std::string doubleByte = "\xD6\xD0\xCE\xC4.com \xE4\xB8\xAD\xE6\x96\x87";  // GBK and UTF-8
    EXPECT_EQ(codec.decode(codec.encode(doubleByte)), doubleByte);
    const std::string high = "\x80\x81\xFE\xFF";
    EXPECT_EQ(codec.decode(codec.encode(high)), high);
}

TEST(ListCodec, ScrambledFormHoldsOneGroupPerByteAndOnlyItsAlphabet) {
    ListCodec codec;
    std::mt19937 generator(777);
    const std::string text = randomText(generator, 2000) + "Hello\r\n";
    const std::string allowed = std::string(ListCodec::DigitSubstitutes) + "@$-";
    const std::string form = codec.encode(text);
    // One '@' and one '$' per input byte shows there is exactly one group per byte.
    EXPECT_EQ(std::count(form.begin(), form.end(), '@'), static_cast<long>(text.size()));
    EXPECT_EQ(std::count(form.begin(), form.end(), '$'), static_cast<long>(text.size()));
    for (char c : form) ASSERT_NE(allowed.find(c), std::string::npos) << "unexpected character " << int(c);
    // Groups are four to seven characters long.
    std::size_t start = 0;
    while (start < form.size()) {
        const std::size_t end = form.find('$', start);
        ASSERT_NE(end, std::string::npos);
        // The length counts the closing '$'.
        const std::size_t length = end - start + 1;
        EXPECT_GE(length, 4u);
        EXPECT_LE(length, 7u);
        start = end + 1;
    }
}

TEST(ListCodec, SubstitutionTableIsTenDistinctPunctuationCharacters) {
    const std::string_view table = ListCodec::DigitSubstitutes;
    ASSERT_EQ(table.size(), 10u);
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_TRUE(std::ispunct(static_cast<unsigned char>(table[i])));
        // The table shares no character with '@', '$' or '-', so no substituted digit reads as a
        // separator or sign.
        EXPECT_EQ(std::string_view("@$-").find(table[i]), std::string_view::npos);
        EXPECT_EQ(table.find(table[i], i + 1), std::string_view::npos);
    }
}

// Files written earlier must stay readable: this form of "ads.example.com"
// was written with the table the program ships with.
TEST(ListCodec, ReadsAFormWrittenByAnEarlierRun) {
    ListCodec codec;
    EXPECT_EQ(codec.decode(":@_+$=@_/$_@%~=$%@/:$^@_.$/@%%=$%@_=$.@%~=$+@%%~$=@%~+$^@_.$/@/+$]@_+$_@%~+$+@%~]$"),
              "ads.example.com");
}

struct DecodeCase {
    const char* name;
    std::string plainDigits;  // the form before the digits are substituted
    std::string expected;
    friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
};

class ListCodecDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(ListCodecDecode, GivesTheBytesDecodedBeforeAnyDamage) {
    ListCodec codec;
    const DecodeCase& c = GetParam();
    EXPECT_EQ(codec.decode(substituteDigits(c.plainDigits)), c.expected);
    // Plain digits decode the same as their substitutes.
    EXPECT_EQ(codec.decode(c.plainDigits), c.expected);
}

// A piece is two numbers around '@' and gives the low eight bits of their sum: 3 + 94 = 97 is "a",
// -1 is 0xFF, -128 is 0x80. A sum of 0 or 256 adds no byte but decoding goes on. A number holding
// any non-digit, such as "9x", reads as 0, so "3@9x" gives 3. A piece missing '@', with two, or
// empty ends decoding.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListCodecDecode,
    testing::ValuesIn(std::vector<DecodeCase>{
        {"Empty", "", ""},
        {"OneByte", "3@94$", "a"},
        {"NoFinalDollar", "3@94$3@95", "ab"},
        {"MinusOneIsFF", "3@-4$", "\xFF"},
        {"NegativeCodeForHighByte", "1@-129$", "\x80"},
        {"SumZeroAddsNothing", "1@-1$3@94$", "a"},
        {"Sum256AddsNothing", "200@56$3@94$", "a"},
        {"LowEightBitsOfLargeSum", "200@153$", "a"},  // 353 - 256 = 97
        {"PieceWithoutAtStops", "3@94$394$3@95$", "a"},
        {"PieceWithTwoAtsStops", "3@94$3@9@4$3@95$", "a"},
        {"EmptyPieceStops", "3@94$$3@95$", "a"},
        {"NonNumberReadsAsZero", "3@9x$@97$", "\x03" "a"},
        {"LoneMinusReadsAsZero", "97@-$", "a"},
        {"HugeNumbersWrapWithoutFailing", "1000000000000000000000000000000097@0$", "a"},
        {"HugeNegativeNumber", "-99999999999999999999999999999999@1$", "\x02"},
        {"DamageAtTheStart", "x$3@94$", ""},
    }),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(ListCodec, CallsProcessPendingEventsOncePerByteAndPerPiece) {
    ListCodec codec;
    int calls = 0;
    codec.processPendingEvents = [&] { ++calls; };
    const std::string form = codec.encode("abc\xE4\xB8\xAD");
    // Encoding three ASCII bytes and three more makes six calls; decoding its six pieces makes six
    // again.
    EXPECT_EQ(calls, 6);
    calls = 0;
    EXPECT_EQ(codec.decode(form), "abc\xE4\xB8\xAD");
    EXPECT_EQ(calls, 6);
    calls = 0;
    // The first piece sums to 0 and adds no byte, yet it still counts as one call.
    codec.decode(substituteDigits("1@-1$3@94$"));  // a piece that adds nothing is still a piece
    EXPECT_EQ(calls, 2);
    calls = 0;
    EXPECT_EQ(codec.encode(""), "");
    EXPECT_EQ(codec.decode(""), "");
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace tarnwick
