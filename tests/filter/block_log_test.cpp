#include "filter/block_log.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick {
namespace {

struct ShownCase {
    const char* name;
    std::string text;
    std::string shown;
};

void PrintTo(const ShownCase& c, std::ostream* os) { *os << c.name; }

class ShownText : public testing::TestWithParam<ShownCase> {};

TEST_P(ShownText, EscapesControlCharacters) { EXPECT_EQ(shownText(GetParam().text), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ShownText,
    testing::Values(
        ShownCase{"Plain", "/ads/banner.gif?id=7", "/ads/banner.gif?id=7"},
        ShownCase{"TerminalEscape", "/\x1b[2J\x1b]0;x\x07", "/\\x1b[2J\\x1b]0;x\\x07"},
        ShownCase{"TabAndLineBreaks", "a\tb\r\nc", "a\\x09b\\x0d\\x0ac"},
        ShownCase{"ZeroAndDelete", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        ShownCase{"BlankAndTildeStay", " ~", " ~"},
        ShownCase{"C1Control", "a\xc2\x9b" "1m", "a\\xc2\\x9b1m"},
        ShownCase{"FirstAfterC1Stays", "\xc2\xa0", "\xc2\xa0"},
        ShownCase{"ChineseStays", "广告文件", "广告文件"},
        ShownCase{"FourByteCharacterStays", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        ShownCase{"LoneContinuationByte", "a\x9b" "b", "a\\x9bb"},
        ShownCase{"CutCharacter", "a\xe5\xb9", "a\\xe5\\xb9"},
        ShownCase{"Overlong", "\xc0\xaf", "\\xc0\\xaf"},
        ShownCase{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        ShownCase{"AboveUnicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        ShownCase{"BackslashStays", "C:\\Apps\\x1b.exe", "C:\\Apps\\x1b.exe"},
        ShownCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the bounded content

const std::string kLabel = " 广告文件";  // 13 bytes

struct ContentCase {
    const char* name;
    std::string subject;
    std::string label;
    std::string content;
};

void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }

class RowContent : public testing::TestWithParam<ContentCase> {};

TEST_P(RowContent, KeepsAtMostTheLimit) {
    const std::string content = rowContent(GetParam().subject, GetParam().label);
    EXPECT_EQ(content, GetParam().content);
    EXPECT_LE(content.size(), MaxRowContentBytes);
}

std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RowContent,
    testing::Values(
        ContentCase{"Short", "/ads/x.gif", kLabel, "/ads/x.gif" + kLabel},
        ContentCase{"NoLabel", "bad.example", "", "bad.example"},
        ContentCase{"EmptySubject", "", kLabel, kLabel},
        ContentCase{"ExactlyFits", std::string(1024 - 13, 'a'), kLabel, std::string(1011, 'a') + kLabel},
        ContentCase{"OneByteOver", std::string(1024 - 12, 'a'), kLabel, std::string(1008, 'a') + "…" + kLabel},
        ContentCase{"ExactlyFitsWithoutLabel", std::string(1024, 'a'), "", std::string(1024, 'a')},
        ContentCase{"LongWithoutLabel", std::string(30000, 'a'), "", std::string(1021, 'a') + "…"},
        // 2-byte characters: 1,021 bytes of room before the mark hold 510.
        ContentCase{"CutBetweenCharacters", repeat("é", 600), "", repeat("é", 510) + "…"},
        // An escape is never cut apart: 255 of 4 bytes fit before the mark.
        ContentCase{"CutBetweenEscapes", std::string(300, '\x1b'), "", repeat("\\x1b", 255) + "…"},
        ContentCase{"EscapesCountTowardsTheLimit", std::string(253, '\x1b'), kLabel,
                    repeat("\\x1b", 252) + "…" + kLabel},
        ContentCase{"EscapesThatFit", std::string(252, '\x1b'), kLabel, repeat("\\x1b", 252) + kLabel}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick
