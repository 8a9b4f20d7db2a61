#include "list_input.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tarnwick::db {
namespace {

using Kind = LineResult::Kind;

struct LineCase {
    const char* name;
    std::string line;
    Kind kind;
    std::vector<std::string> entries;
    friend void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
};

class SiteLine : public testing::TestWithParam<LineCase> {};

TEST_P(SiteLine, GivesItsEntries) {
    const LineCase& c = GetParam();
    const LineResult r = parseSiteLine(c.line);
    EXPECT_EQ(r.kind, c.kind) << r.error;
    EXPECT_EQ(r.entries, c.entries);
    if (c.kind == Kind::Error) {
        EXPECT_FALSE(r.error.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SiteLine,
    testing::ValuesIn(std::vector<LineCase>{
        {"Name", "ads.example.com", Kind::Entries, {"ads.example.com"}},
        {"NameLowercasedAndTrimmed", "  Ads.EXAMPLE.com\t\r", Kind::Entries, {"ads.example.com"}},
        {"Wildcard", "*.Example.com", Kind::Entries, {"*.example.com"}},
        {"HostsZero", "0.0.0.0 ads.example.com", Kind::Entries, {"ads.example.com"}},
        {"HostsLoopbackWithTabAndComment", "127.0.0.1\tTrack.net  # tracker", Kind::Entries, {"track.net"}},
        {"HostsSeveralNames", "0.0.0.0 a.com b.com", Kind::Entries, {"a.com", "b.com"}},
        {"HostsLocalNameSkipped", "127.0.0.1 localhost", Kind::Skip, {}},
        {"HostsIpv6LocalSkipped", "::1 localhost ip6-localhost", Kind::Skip, {}},
        {"Adblock", "||Ads.Example.com^", Kind::Entries, {"*.ads.example.com"}},
        {"HashComment", "# Title: list", Kind::Skip, {}},
        {"BangComment", "! Title: list", Kind::Skip, {}},
        {"Blank", " \t", Kind::Skip, {}},
        {"Empty", "", Kind::Skip, {}},
        {"Bar", "a|b.com", Kind::Error, {}},
        {"BarInHostsLine", "0.0.0.0 ok.com bad|.com", Kind::Error, {}},
        {"AdblockWithOptions", "||ads.example.com^$third-party", Kind::Error, {}},
        {"AdblockWithPath", "||example.com/ads^", Kind::Error, {}},
        {"AdblockUnterminated", "||example.com", Kind::Error, {}},
        {"TwoWordsNotHosts", "example.com other.com", Kind::Error, {}},
        {"AddressWithoutName", "0.0.0.0", Kind::Error, {}},
        {"ZeroByte", std::string("a\0b.com", 7), Kind::Error, {}},
    }),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

class PatternLine : public testing::TestWithParam<LineCase> {};

TEST_P(PatternLine, GivesItsPattern) {
    const LineCase& c = GetParam();
    const LineResult r = parsePatternLine(c.line);
    EXPECT_EQ(r.kind, c.kind) << r.error;
    EXPECT_EQ(r.entries, c.entries);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PatternLine,
    testing::ValuesIn(std::vector<LineCase>{
        {"Pattern", "/ads/", Kind::Entries, {"/ads/"}},
        {"Lowercased", "&Ads_DFP=\r", Kind::Entries, {"&ads_dfp="}},
        {"Comment", "! comment", Kind::Skip, {}},
        {"Blank", "", Kind::Skip, {}},
        {"Dollar", "&ad.vid=$~xmlhttprequest", Kind::Error, {}},
    }),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(SplitLines, DropsCrBeforeLfAndNoLastEmptyLine) {
    EXPECT_EQ(splitLines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
    EXPECT_EQ(splitLines("a\n"), (std::vector<std::string_view>{"a"}));
    EXPECT_TRUE(splitLines("").empty());
}

}  // namespace
}  // namespace tarnwick::db
