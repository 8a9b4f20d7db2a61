#include "filter/rule_set.h"
#include "filter/string_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

CustomHostList customList(std::initializer_list<const char*> entries) {
    CustomHostList list;
    for (const char* entry : entries) list.append(entry);
    return list;
}

SiteList siteList(std::string text) {
    SiteList list;
    list.assign(std::move(text));
    return list;
}

// ---- custom lists: whole names, any ASCII case, no wildcard step

struct CustomCase {
    const char* name;
    std::vector<const char*> entries;
    const char* host;
    bool matches;
};

void PrintTo(const CustomCase& c, std::ostream* os) { *os << c.name; }

class CustomListMatch : public testing::TestWithParam<CustomCase> {};

TEST_P(CustomListMatch, MatchesWholeNames) {
    CustomHostList list;
    for (const char* entry : GetParam().entries) list.append(entry);
    EXPECT_EQ(list.matchesHost(GetParam().host), GetParam().matches);
    // Entry by entry, as the lists are changed from a log row, the same.
    const bool anyEntry = std::any_of(GetParam().entries.begin(), GetParam().entries.end(),
                                      [](const char* entry) { return customEntryMatchesHost(entry, GetParam().host); });
    EXPECT_EQ(anyEntry, GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CustomListMatch,
    testing::Values(
        CustomCase{"EqualEntry", {"a.example", "ads.example.com"}, "ads.example.com", true},
        CustomCase{"SuffixOfEntry", {"ads.example.com"}, "example.com", false},
        CustomCase{"TailOfEntry", {"ads.example.com"}, "e.com", false},
        CustomCase{"RunsAcrossTwoEntries", {"foo.co", "m.example"}, "foo.com", false},
        CustomCase{"InsideAnotherName", {"netflix.com"}, "x.com", false},
        CustomCase{"PrefixOfEntry", {"accounts.google.com.evil"}, "google.com", false},
        CustomCase{"WildcardCoversItsDomain", {"*.example.com"}, "example.com", true},
        CustomCase{"NoWildcardStep", {"*.example.com"}, "img.example.com", false},
        CustomCase{"StarWithoutDot", {"*example.com"}, "example.com", false},
        CustomCase{"LeadingDotOnly", {".example.com"}, "example.com", false},
        CustomCase{"WildcardOfAnotherDomain", {"*.telecom.net"}, "com.net", false},
        CustomCase{"EntryCaseIgnored", {"Ads.Example.com"}, "ads.example.com", true},
        CustomCase{"WildcardEntryCaseIgnored", {"*.EXAMPLE.com"}, "example.com", true},
        CustomCase{"HostCaseIgnored", {"ads.example.com"}, "ADS.example.COM", true},
        CustomCase{"LowercasePartOfCapitalEntry", {"Ads.Example.com"}, "xample.com", false},
        CustomCase{"EmptyHost", {"", "a.example"}, "", false},
        CustomCase{"EmptyList", {}, "a.example", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CustomHostList, KeepsEntriesAsTypedAndCountsEachAppendAtOnce) {
    CustomHostList list;
    list.append("Ads.Example.com");
    EXPECT_TRUE(list.matchesHost("ads.example.com"));  // before the load is over
    list.append("b.example");
    EXPECT_EQ(list.text(), "Ads.Example.comb.example");
    EXPECT_EQ(list.size(), 2u);
    EXPECT_TRUE(list.matchesHost("b.example"));

    list.clear();
    EXPECT_EQ(list.text(), "");
    EXPECT_EQ(list.size(), 0u);
    EXPECT_FALSE(list.matchesHost("ads.example.com"));
    list.append("c.example");
    EXPECT_TRUE(list.matchesHost("c.example"));
    EXPECT_FALSE(list.matchesHost("b.example"));
}

TEST(CustomHostList, CopiesAreIndependent) {
    CustomHostList original = customList({"a.example"});
    CustomHostList copy = original;
    copy.append("b.example");
    original.append("c.example");
    EXPECT_TRUE(copy.matchesHost("b.example"));
    EXPECT_FALSE(copy.matchesHost("c.example"));
    EXPECT_TRUE(original.matchesHost("c.example"));
    EXPECT_FALSE(original.matchesHost("b.example"));
    EXPECT_TRUE(original.matchesHost("a.example"));
    EXPECT_EQ(copy.text(), "a.exampleb.example");

    CustomHostList moved = std::move(copy);
    EXPECT_TRUE(moved.matchesHost("a.example"));
    EXPECT_TRUE(moved.matchesHost("b.example"));
}

// ---- site list: the host, then the host's wildcard form

struct SiteCase {
    const char* name;
    const char* text;
    const char* host;
    std::optional<std::string> content;
};

void PrintTo(const SiteCase& c, std::ostream* os) { *os << c.name; }

class SiteListMatch : public testing::TestWithParam<SiteCase> {};

TEST_P(SiteListMatch, GivesRowContent) {
    EXPECT_EQ(siteList(GetParam().text).match(GetParam().host), GetParam().content);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SiteListMatch,
    testing::Values(
        SiteCase{"EqualEntry", "bad.example|*.ads.example|tracker.example|", "tracker.example", "tracker.example"},
        SiteCase{"WildcardStep", "bad.example|*.example.com|", "img.example.com", "*.example.com"},
        SiteCase{"WildcardCoversItsDomain", "bad.example|*.example.com|", "example.com", "example.com"},
        SiteCase{"OnlyFirstLabelDropped", "*.example.com|", "a.b.example.com", std::nullopt},
        SiteCase{"HostBeforeWildcard", "*.b.example|a.b.example|", "a.b.example", "a.b.example"},
        SiteCase{"TwoLabelWildcardIsWholeEntry", "*.company.example|", "shop.com", std::nullopt},
        SiteCase{"TwoLabelWildcardListed", "*.com|", "shop.com", "*.com"},
        SiteCase{"PartOfEntry", "bad.example|", "ad.example", std::nullopt},
        SiteCase{"PrefixOfEntry", "tracker.example|", "tracker.exam", std::nullopt},
        SiteCase{"AcrossBar", "foo.co|m.example|", "o|m.example", std::nullopt},
        SiteCase{"FinalEntryWithoutBar", "a.example|last.example", "last.example", "last.example"},
        SiteCase{"FinalWildcardWithoutBar", "a.example|*.last.example", "x.last.example", "*.last.example"},
        SiteCase{"ExactBytes", "Bad.example|", "bad.example", std::nullopt},
        SiteCase{"NoDotWildcard", "*.intranet|", "intranet", "intranet"},
        SiteCase{"EmptyHost", "a.example||b.example|", "", std::nullopt},
        SiteCase{"EmptyList", "", "a.example", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SiteList, CountsEntriesAndKeepsText) {
    const SiteList list = siteList("a.example||*.b.example|c.example");
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(list.text(), "a.example||*.b.example|c.example");
    EXPECT_TRUE(list.contains("*.b.example"));
    EXPECT_TRUE(list.contains("c.example"));
    EXPECT_FALSE(list.contains("b.example"));
    EXPECT_FALSE(list.contains(""));
}

TEST(SiteList, CopiesAndMovesStayValidWhenTheOriginalIsReplaced) {
    SiteList original = siteList("a.example|*.b.example|");
    SiteList copy = original;
    original.assign(std::string(1000, 'x') + "|");  // a different, larger text
    EXPECT_EQ(copy.match("a.example"), "a.example");
    EXPECT_EQ(copy.match("x.b.example"), "*.b.example");
    EXPECT_FALSE(original.match("a.example"));

    SiteList moved = std::move(copy);
    EXPECT_EQ(moved.match("x.b.example"), "*.b.example");
    original.clear();
    EXPECT_EQ(original.size(), 0u);
    EXPECT_EQ(original.text(), "");
    EXPECT_FALSE(original.match(std::string(1000, 'x')));
}

TEST(SiteList, LargeListFindsEveryEntry) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "host" + std::to_string(i) + ".example|";
    const SiteList list = siteList(std::move(text));
    EXPECT_EQ(list.size(), 20000u);
    for (int i = 0; i < 20000; i += 7) {
        const std::string host = "host" + std::to_string(i) + ".example";
        ASSERT_EQ(list.match(host), host);
    }
    EXPECT_FALSE(list.match("host20000.example"));
    EXPECT_FALSE(list.match("host1.exampl"));
}

TEST(SiteList, PlainAndWildcardEntriesOfTheSameNameAreBothListed) {
    const SiteList list = siteList("example.com|*.example.com|example.net|*.wild.net|ads.example|");
    EXPECT_TRUE(list.contains("example.com"));
    EXPECT_TRUE(list.contains("*.example.com"));
    EXPECT_TRUE(list.contains("example.net"));
    EXPECT_FALSE(list.contains("*.example.net"));  // a plain entry answers no wildcard
    EXPECT_FALSE(list.contains("wild.net"));       // nor a wildcard a plain entry
    EXPECT_TRUE(list.contains("*.wild.net"));
    EXPECT_FALSE(list.contains("ads.exampl"));     // an entry runs to its "|"
    EXPECT_FALSE(list.contains("ads.example|"));
    EXPECT_EQ(list.match("wild.net"), "wild.net");
    EXPECT_EQ(list.match("x.example.net"), std::nullopt);
    EXPECT_EQ(list.size(), 5u);
}

// The set keeps only fingerprints: it finds every member of its kind after
// building from thousands in any order with duplicates, and no member of
// the other kind, no neighbour and no cut piece.
TEST(FingerprintSet, FindsEveryMemberOfItsKindAndNothingElse) {
    using detail::FingerprintSet;
    std::vector<std::uint64_t> keys;
    for (int i = 4999; i >= 0; --i) {
        const std::string key = "h" + std::to_string(i) + ".example";
        keys.push_back(FingerprintSet::fingerprint(key, i % 2 ? FingerprintSet::Wildcard : FingerprintSet::Plain));
    }
    keys.push_back(keys.front());
    FingerprintSet set;
    set.assign(keys);
    EXPECT_EQ(set.size(), 5000u);
    for (int i = 0; i < 5000; ++i) {
        const std::string key = "h" + std::to_string(i) + ".example";
        const auto kind = i % 2 ? FingerprintSet::Wildcard : FingerprintSet::Plain;
        const auto other = i % 2 ? FingerprintSet::Plain : FingerprintSet::Wildcard;
        ASSERT_TRUE(set.contains(key, kind)) << key;
        ASSERT_FALSE(set.contains(key, other)) << key;
    }
    for (const char* absent : {"h5000.example", "h1.exampl", "h1.example.", "1.example", ""})
        EXPECT_FALSE(set.contains(absent, FingerprintSet::Wildcard)) << absent;

    FingerprintSet empty;
    EXPECT_FALSE(empty.contains("h0.example", FingerprintSet::Plain));
    empty.assign({});
    EXPECT_FALSE(empty.contains("h0.example", FingerprintSet::Plain));
}

// Names that differ in one byte, in their length only, or in a byte past
// the first eight give different fingerprints.
TEST(FingerprintSet, NamesThatDifferInOneByteDiffer) {
    using detail::FingerprintSet;
    const std::string base = "abcdefghijklmnopq.example";
    std::vector<std::uint64_t> seen{FingerprintSet::fingerprint(base, FingerprintSet::Plain)};
    for (std::size_t at = 0; at < base.size(); ++at) {
        std::string changed = base;
        changed[at] ^= 0x01;
        seen.push_back(FingerprintSet::fingerprint(changed, FingerprintSet::Plain));
    }
    seen.push_back(FingerprintSet::fingerprint(base + std::string(1, '\0'), FingerprintSet::Plain));
    seen.push_back(FingerprintSet::fingerprint(base.substr(0, 8), FingerprintSet::Plain));
    seen.push_back(FingerprintSet::fingerprint(base.substr(0, 16), FingerprintSet::Plain));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

// The program lets the text go once loaded; matching is unchanged.
TEST(SiteList, MatchesTheSameOnceItsTextIsReleased) {
    SiteList list = siteList("a.example|*.b.example|c.example|");
    SiteList copy = list;
    list.releaseText();
    EXPECT_EQ(list.text(), "");
    EXPECT_EQ(copy.text(), "a.example|*.b.example|c.example|");
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(list.match("a.example"), "a.example");
    EXPECT_EQ(list.match("x.b.example"), "*.b.example");
    EXPECT_EQ(list.match("b.example"), "b.example");
    EXPECT_EQ(list.match("d.example"), std::nullopt);
    EXPECT_TRUE(list.contains("c.example"));
    EXPECT_FALSE(list.contains("*.c.example"));
    EXPECT_LT(list.memoryBytes(), copy.memoryBytes());
}

// ---- ad patterns

TEST(AdPatternList, FirstInListOrderWins) {
    AdPatternList list;
    list.assign({"/banner", "/ads/", "ads"});
    EXPECT_EQ(list.firstMatch("/ads/banner.gif"), 0);  // earliest pattern, not earliest position
    EXPECT_EQ(list.firstMatch("/x/ads/y"), 1);
    EXPECT_EQ(list.firstMatch("/x/adsy"), 2);
    EXPECT_EQ(list.firstMatch("/x/y"), -1);
    EXPECT_EQ(list.firstMatch(""), -1);
    EXPECT_EQ(list.size(), 3u);
}

TEST(AdPatternList, EmptyAndCapitalPatternsNeverMatch) {
    AdPatternList list;
    list.assign({"", "/Ads/", "", "/ads/"});  // as split from "$/Ads/$$/ads/"
    EXPECT_EQ(list.firstMatch("/x/y"), -1);
    EXPECT_EQ(list.firstMatch("/ads/a.gif"), 3);
    EXPECT_EQ(list.patterns().size(), 4u);

    list.assign({""});
    EXPECT_EQ(list.firstMatch("/anything"), -1);
    list.clear();
    EXPECT_EQ(list.firstMatch("/ads/a.gif"), -1);
    EXPECT_TRUE(list.patterns().empty());
}

// Patterns meet paths whose escapes of unreserved characters are decoded, so
// such escapes in a pattern are decoded too; the list keeps them as given.
TEST(AdPatternList, PatternsMatchInTheirDecodedForm) {
    AdPatternList list;
    list.assign({"/%41d%2dframe.", "/ads%2f", "/x%2561"});
    EXPECT_EQ(list.firstMatch("/ad-frame.gif"), 0);
    EXPECT_EQ(list.firstMatch("/%41d%2dframe.gif"), -1);
    EXPECT_EQ(list.firstMatch("/ads%2fx"), 1);  // an escaped "/" stays escaped
    EXPECT_EQ(list.firstMatch("/ads/x"), -1);
    EXPECT_EQ(list.firstMatch("/x%2561"), 2);   // decoded once only
    EXPECT_EQ(list.firstMatch("/xa"), -1);
    EXPECT_EQ(list.patterns(), (std::vector<std::string>{"/%41d%2dframe.", "/ads%2f", "/x%2561"}));
}

TEST(AdPatternList, CopiesKeepTheirPatterns) {
    AdPatternList original;
    original.assign({"/ads/"});
    AdPatternList copy = original;
    original.assign({"/track/"});
    EXPECT_EQ(copy.firstMatch("/ads/a"), 0);
    EXPECT_EQ(copy.firstMatch("/track/a"), -1);
    EXPECT_EQ(original.firstMatch("/track/a"), 0);
}

std::int64_t plainFirstMatch(const std::vector<std::string>& patterns, const std::string& path) {
    for (std::size_t i = 0; i < patterns.size(); ++i)
        if (!patterns[i].empty() && path.find(patterns[i]) != std::string::npos)
            return static_cast<std::int64_t>(i);
    return -1;
}

// The one-pass matcher against trying the patterns in order, on random
// patterns and paths over small alphabets so that patterns overlap, nest
// and repeat.
TEST(AdPatternList, AgreesWithThePlainLoop) {
    const std::vector<std::string> alphabets = {"ab", "ab/.", "abcdefghijkl/."};
    std::mt19937 random(20260613);
    auto pick = [&random](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    auto word = [&](const std::string& alphabet, int length) {
        std::string out;
        for (int i = 0; i < length; ++i)
            out.push_back(alphabet[static_cast<std::size_t>(pick(0, static_cast<int>(alphabet.size()) - 1))]);
        return out;
    };

    int matched = 0;
    for (int round = 0; round < 600; ++round) {
        const std::string& alphabet = alphabets[static_cast<std::size_t>(round) % alphabets.size()];
        std::vector<std::string> patterns(static_cast<std::size_t>(pick(1, round % 10 == 0 ? 400 : 30)));
        for (auto& pattern : patterns) pattern = word(alphabet, pick(0, 6));
        AdPatternList list;
        list.assign(patterns);
        for (int probe = 0; probe < 10; ++probe) {
            const std::string path = word(alphabet, pick(0, 40));
            const std::int64_t expected = plainFirstMatch(patterns, path);
            ASSERT_EQ(list.firstMatch(path), expected) << "round " << round << " path '" << path << "'";
            matched += expected >= 0;
        }
    }
    // Both outcomes were exercised.
    EXPECT_GT(matched, 500);
    EXPECT_LT(matched, 5900);
}

}  // namespace
}  // namespace tarnwick
