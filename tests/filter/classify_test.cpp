#include "filter/classify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick {
namespace {

std::string get(const std::string& path, const std::string& host) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n";
}

struct Rules {
    std::vector<const char*> black = {};
    std::vector<const char*> white = {};
    std::string site = {};
    std::vector<std::string> patterns = {};

    RuleSet build() const {
        RuleSet rules;
        for (const char* entry : black) rules.customBlackText.append(entry);
        for (const char* entry : white) rules.customWhiteText.append(entry);
        rules.siteListText.assign(site);
        rules.adPatterns.assign(patterns);
        return rules;
    }
};

// A rule set in which every rule has something to say.
const Rules kFull{{"black.example", "both.example"},
                  {"white.example", "both.example", "listed.example"},
                  "bad.example|listed.example|*.example.com|*.company.example|final.example",
                  {"/ads/", "/Track/"}};

struct ClassifyCase {
    const char* name;
    Rules rules;
    std::string packet;
    Decision decision;
    bool writesRow;
    std::string content;
};

void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.name; }

class Classify : public testing::TestWithParam<ClassifyCase> {};

TEST_P(Classify, DecidesAndSaysTheRow) {
    const ClassifyCase& c = GetParam();
    const Verdict verdict = classifyPacket(c.rules.build(), c.packet);
    EXPECT_EQ(verdict.decision, c.decision);
    EXPECT_EQ(verdict.writesRow, c.writesRow);
    EXPECT_EQ(verdict.content, c.content);
}

constexpr Decision Pass = Decision::Pass;
constexpr Decision Block = Decision::Block;

INSTANTIATE_TEST_SUITE_P(
    RulesAndOrder, Classify,
    testing::Values(
        ClassifyCase{"EmptyPacket", kFull, "", Pass, false, ""},
        ClassifyCase{"NoHostEvenWithAdPath", kFull, "GET /ads/a.gif HTTP/1.1\r\n\r\n", Pass, false, ""},
        ClassifyCase{"EmptyRuleSet", Rules{}, get("/ads/a.gif", "black.example"), Pass, false, ""},
        ClassifyCase{"BlackList", kFull, get("/", "black.example"), Block, true, "black.example自定义黑名单"},
        ClassifyCase{"BlackBeforeWhite", kFull, get("/", "both.example"), Block, true, "both.example自定义黑名单"},
        ClassifyCase{"WhiteList", kFull, get("/", "white.example"), Pass, true, "white.example自定义白名单"},
        ClassifyCase{"WhiteBeforeSiteList", kFull, get("/", "listed.example"), Pass, true, "listed.example自定义白名单"},
        ClassifyCase{"WhiteBeforeAdPatterns", kFull, get("/ads/a.gif", "white.example"), Pass, true,
                     "white.example自定义白名单"},
        ClassifyCase{"SiteListHost", kFull, get("/", "bad.example"), Block, true, "bad.example"},
        ClassifyCase{"SiteListBeforeAdPatterns", kFull, get("/ads/a.gif", "bad.example"), Block, true, "bad.example"},
        ClassifyCase{"SiteListWildcard", kFull, get("/", "img.example.com"), Block, true, "*.example.com"},
        ClassifyCase{"SiteListWildcardOwnDomain", kFull, get("/", "example.com"), Block, true, "example.com"},
        ClassifyCase{"SiteListOneLabelOnly", kFull, get("/", "a.b.example.com"), Pass, false, ""},
        ClassifyCase{"SiteListFinalEntryWithoutBar", kFull, get("/", "final.example"), Block, true, "final.example"},
        ClassifyCase{"AdPattern", kFull, get("/ads/banner.gif", "news.example"), Block, true,
                     "/ads/banner.gif 广告文件"},
        ClassifyCase{"AdPatternOnLowercasedPath", kFull, get("/ADS/Banner.gif", "news.example"), Block, true,
                     "/ads/banner.gif 广告文件"},
        ClassifyCase{"PostHasNoPath", kFull,
                     "POST /ads/banner.gif HTTP/1.1\r\nHost: news.example\r\n\r\n", Pass, false, ""},
        ClassifyCase{"CapitalPatternNeverMatches", kFull, get("/track/x", "news.example"), Pass, false, ""},
        ClassifyCase{"NothingMatches", kFull, get("/index.html", "news.example"), Pass, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Hosts that are only a part of a listed name, or run across two entries,
// pass; entries match in any ASCII case; empty patterns match nothing.
INSTANTIATE_TEST_SUITE_P(
    WholeNames, Classify,
    testing::Values(
        ClassifyCase{"PartOfBlackEntry", Rules{{"ads.example.com"}}, get("/", "e.com"), Pass, false, ""},
        ClassifyCase{"DomainOfBlackEntry", Rules{{"ads.example.com"}}, get("/", "example.com"), Pass, false, ""},
        ClassifyCase{"AcrossBlackEntries", Rules{{"foo.co", "m.example"}}, get("/", "foo.com"), Pass, false, ""},
        ClassifyCase{"InsideBlackEntry", Rules{{"netflix.com"}}, get("/", "x.com"), Pass, false, ""},
        ClassifyCase{"PrefixOfBlackEntry", Rules{{"accounts.google.com.evil"}}, get("/", "google.com"), Pass, false,
                     ""},
        ClassifyCase{"PartOfWhiteEntry", Rules{{}, {"ads.example.com"}}, get("/", "example.com"), Pass, false, ""},
        ClassifyCase{"WildcardFormInsideSiteEntry", Rules{{}, {}, "*.company.example|"}, get("/", "shop.com"), Pass,
                     false, ""},
        ClassifyCase{"PartOfSiteEntry", Rules{{}, {}, "tracker.example|"}, get("/", "racker.example"), Pass, false,
                     ""},
        ClassifyCase{"BlackWildcardCoversDomain", Rules{{"*.example.com"}}, get("/", "example.com"), Block, true,
                     "example.com自定义黑名单"},
        ClassifyCase{"BlackHasNoWildcardStep", Rules{{"*.example.com"}}, get("/", "img.example.com"), Pass, false, ""},
        ClassifyCase{"BlackEntryAnyCase", Rules{{"Ads.Example.com"}}, get("/", "ads.example.com"), Block, true,
                     "ads.example.com自定义黑名单"},
        ClassifyCase{"WhiteEntryAnyCase", Rules{{}, {"*.Example.COM"}}, get("/", "Example.com"), Pass, true,
                     "example.com自定义白名单"},
        ClassifyCase{"EmptyPatternsMatchNothing", Rules{{}, {}, "", {"", "/zz/", ""}}, get("/a", "news.example"),
                     Pass, false, ""},
        ClassifyCase{"PatternAfterEmptyOnes", Rules{{}, {}, "", {"", "/zz/", ""}}, get("/zz/a", "news.example"),
                     Block, true, "/zz/a 广告文件"}),
    [](const auto& info) { return std::string(info.param.name); });

// The host comes from the line named "host" only, and the lists see it
// without its port and without the trailing dot of a fully qualified name.
INSTANTIATE_TEST_SUITE_P(
    HostHeader, Classify,
    testing::Values(
        ClassifyCase{"ForwardedHostBeforeListedHost", kFull,
                     "GET / HTTP/1.1\r\nX-Forwarded-Host: news.example\r\nHost: bad.example\r\n\r\n", Block, true,
                     "bad.example"},
        ClassifyCase{"ForwardedListedHostIsNotTheHost", kFull,
                     "GET / HTTP/1.1\r\nX-Forwarded-Host: bad.example\r\nHost: news.example\r\n\r\n", Pass, false,
                     ""},
        ClassifyCase{"NoBlankAfterColon", kFull, "GET / HTTP/1.1\r\nHost:bad.example\r\n\r\n", Block, true,
                     "bad.example"},
        ClassifyCase{"SiteListWithPort", kFull, get("/", "bad.example:8080"), Block, true, "bad.example"},
        ClassifyCase{"WildcardWithPort", kFull, get("/", "img.example.com:8080"), Block, true, "*.example.com"},
        ClassifyCase{"BlackListWithPort", kFull, get("/", "Black.Example:81"), Block, true, "black.example自定义黑名单"},
        ClassifyCase{"WhiteListWithPort", kFull, get("/ads/a.gif", "white.example:80"), Pass, true,
                     "white.example自定义白名单"},
        ClassifyCase{"SiteListTrailingDot", kFull, get("/x.png", "bad.example."), Block, true, "bad.example"},
        ClassifyCase{"WildcardTrailingDot", kFull, get("/x.png", "ad.example.com."), Block, true, "*.example.com"},
        ClassifyCase{"BlackListTrailingDotAndPort", kFull, get("/", "black.example.:8080"), Block, true,
                     "black.example自定义黑名单"},
        ClassifyCase{"ServerNameTrailingDot", kFull, "TLS\r\nHost: ad.example.com.\r\n\r\n", Block, true,
                     "*.example.com"},
        ClassifyCase{"TwoTrailingDots", kFull, get("/", "bad.example.."), Pass, false, ""},
        ClassifyCase{"ListedNameInsidePort", kFull, get("/", "news.example:bad.example"), Pass, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The patterns see the path with escapes of unreserved characters decoded;
// the row shows the path as it was sent.
INSTANTIATE_TEST_SUITE_P(
    EscapedPath, Classify,
    testing::Values(
        ClassifyCase{"EscapedLetter", kFull, get("/%61ds/frame.gif", "news.example"), Block, true,
                     "/%61ds/frame.gif 广告文件"},
        ClassifyCase{"EscapedCapitalLetter", kFull, get("/%41DS/frame.gif", "news.example"), Block, true,
                     "/%41ds/frame.gif 广告文件"},
        ClassifyCase{"EscapedSlashStaysEncoded", kFull, get("/ads%2fframe.gif", "news.example"), Pass, false, ""},
        ClassifyCase{"EscapedPercentNotDecodedTwice", kFull, get("/%2561ds/frame.gif", "news.example"), Pass,
                     false, ""},
        ClassifyCase{"EscapedPattern", Rules{{}, {}, "", {"/%61d_%46rame."}}, get("/ad_frame.gif", "news.example"),
                     Block, true, "/ad_frame.gif 广告文件"},
        ClassifyCase{"EscapedPatternAndPath", Rules{{}, {}, "", {"/%61d_frame."}},
                     get("/a%64_frame.gif", "news.example"), Block, true, "/a%64_frame.gif 广告文件"}),
    [](const auto& info) { return std::string(info.param.name); });

// The row keeps the host as the rules judged it, whichever rule decided,
// and says when the path decided; a silent pass keeps none.
struct RowHostCase {
    const char* name;
    std::string packet;
    std::string host;
    bool byPath;
};

void PrintTo(const RowHostCase& c, std::ostream* os) { *os << c.name; }

class RowHost : public testing::TestWithParam<RowHostCase> {};

TEST_P(RowHost, IsTheJudgedHost) {
    const Verdict verdict = classifyPacket(kFull.build(), GetParam().packet);
    EXPECT_EQ(verdict.host, GetParam().host);
    EXPECT_EQ(verdict.byPath, GetParam().byPath);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RowHost,
    testing::Values(RowHostCase{"BlackListWithPortAndDot", get("/", "Black.Example.:8080"), "black.example", false},
                    RowHostCase{"WhiteList", get("/ads/a.gif", "white.example"), "white.example", false},
                    RowHostCase{"SiteListWildcardShowsTheEntry", get("/", "img.example.com"), "img.example.com", false},
                    RowHostCase{"AdPathShowsThePath", get("/ads/banner.gif", "news.example:81"), "news.example", true},
                    RowHostCase{"ServerName", "TLS\r\nHost: ad.example.com.\r\n\r\n", "ad.example.com", false},
                    RowHostCase{"SilentPass", get("/index.html", "news.example"), "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- time text

struct TimeCase {
    int hour, minute, second;
    const char* expected;
};

TEST(FormatLogTime, NoLeadingZeros) {
    const TimeCase cases[] = {{9, 5, 3, "9点5分3秒"},
                              {0, 0, 0, "0点0分0秒"},
                              {23, 59, 0, "23点59分0秒"},
                              {12, 10, 59, "12点10分59秒"}};
    for (const TimeCase& c : cases)
        EXPECT_EQ(formatLogTime(c.hour, c.minute, c.second), c.expected) << c.expected;
}

// ---- the packet event

class FakePacket : public InterceptedPacket {
public:
    explicit FakePacket(std::string text, bool hostOnly = false) : text_(std::move(text)), hostOnly_(hostOnly) {}
    std::string_view packetText() const override {
        ++reads;
        return text_;
    }
    bool namesHostOnly() const override { return hostOnly_; }
    mutable int reads = 0;

private:
    std::string text_;
    bool hostOnly_;
};

class FakeConnection : public InterceptedConnection {
public:
    std::string callerText() const override {
        ++reads;
        return text;
    }
    std::string text = "C:\\Apps\\browser.exe";
    mutable int reads = 0;
};

class PacketEvent : public testing::Test {
protected:
    Decision handle(const std::string& text, bool hostOnly = false) {
        FakePacket packet(text, hostOnly);
        const Decision decision = onPacketIntercepted(rules, log, clock, connection, packet);
        packetReads += packet.reads;
        return decision;
    }

    RuleSet rules = kFull.build();
    MemoryBlockLog log;
    FakeConnection connection;
    int clockReads = 0;
    int packetReads = 0;
    std::function<LocalTime()> clock = [this] {
        ++clockReads;
        LocalTime t;
        t.hour = 9;
        t.minute = 5;
        t.second = 3;
        return t;
    };
};

TEST_F(PacketEvent, BlockWritesTheFullRow) {
    EXPECT_EQ(static_cast<int>(handle(get("/", "black.example"))), 3);
    ASSERT_EQ(log.rows.size(), 1u);
    const BlockLogRow& row = log.rows[0];
    EXPECT_EQ(row.time, "9点5分3秒");
    EXPECT_EQ(row.caller, "C:\\Apps\\browser.exe");
    EXPECT_EQ(row.content, "black.example自定义黑名单");
    EXPECT_EQ(row.status, "已经屏蔽");
    EXPECT_EQ(row.host, "black.example");
    EXPECT_FALSE(row.byPath);
    EXPECT_EQ(clockReads, 1);
    EXPECT_EQ(connection.reads, 1);
    EXPECT_EQ(packetReads, 1);
}

TEST_F(PacketEvent, WhiteListPassWritesLetThroughRow) {
    EXPECT_EQ(static_cast<int>(handle(get("/ads/a.gif", "white.example"))), 0);
    ASSERT_EQ(log.rows.size(), 1u);
    EXPECT_EQ(log.rows[0].content, "white.example自定义白名单");
    EXPECT_EQ(log.rows[0].status, "已经放行");
}

TEST_F(PacketEvent, SilentPassesReadNeitherClockNorCaller) {
    for (const std::string& text : {std::string(), std::string("GET /ads/ HTTP/1.1\r\n\r\n"),
                                    get("/index.html", "news.example")})
        EXPECT_EQ(handle(text), Decision::Pass);
    EXPECT_TRUE(log.rows.empty());
    EXPECT_EQ(clockReads, 0);
    EXPECT_EQ(connection.reads, 0);
    EXPECT_EQ(packetReads, 3);
}

// A host asked for without a request (a DNS question's name) gives the row a
// request to that host would; the ad paths never apply to it, and a request's
// text handed over as a host names no host.
TEST_F(PacketEvent, HostNamedAloneIsJudgedByTheHostRules) {
    struct Case {
        std::string host;
        Decision decision;
        const char* content;  // null: no row
        const char* status;
    };
    const Case cases[] = {
        {"black.example", Decision::Block, "black.example自定义黑名单", "已经屏蔽"},
        {"listed.example", Decision::Pass, "listed.example自定义白名单", "已经放行"},
        {"img.example.com", Decision::Block, "*.example.com", "已经屏蔽"},
        {"a.b.example.com", Decision::Pass, nullptr, nullptr},
        {"news.example", Decision::Pass, nullptr, nullptr},
        {get("/ads/a.gif", "black.example"), Decision::Pass, nullptr, nullptr},
        {"", Decision::Pass, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        log.rows.clear();
        EXPECT_EQ(handle(c.host, true), c.decision);
        if (!c.content) {
            EXPECT_TRUE(log.rows.empty());
            continue;
        }
        ASSERT_EQ(log.rows.size(), 1u);
        EXPECT_EQ(log.rows[0].content, c.content);
        EXPECT_EQ(log.rows[0].status, c.status);
        EXPECT_EQ(log.rows[0].host, c.host);
        EXPECT_EQ(log.rows[0].caller, "C:\\Apps\\browser.exe");
        EXPECT_FALSE(log.rows[0].byPath);
    }
}

// A request chooses its path freely: the row escapes its control bytes and
// keeps at most MaxRowContentBytes of it, the rule's label included.
TEST_F(PacketEvent, RowShowsControlBytesEscaped) {
    connection.text = "evil\x1b]0;title\x07 (42)";
    EXPECT_EQ(handle(get("/ads/\x1b[2J\x9b" "1m", "news.example")), Decision::Block);
    ASSERT_EQ(log.rows.size(), 1u);
    EXPECT_EQ(log.rows[0].content, "/ads/\\x1b[2j\\x9b1m 广告文件");
    EXPECT_EQ(log.rows[0].caller, "evil\\x1b]0;title\\x07 (42)");
}

TEST_F(PacketEvent, LongPathRowIsCutWithItsLabelKept) {
    const std::string path = "/ads/" + std::string(30 * 1024, 'a');
    EXPECT_EQ(handle(get(path, "news.example")), Decision::Block);
    ASSERT_EQ(log.rows.size(), 1u);
    const std::string label = " 广告文件";
    const std::string expected =
        path.substr(0, MaxRowContentBytes - label.size() - RowCutMark.size()) + "…" + label;
    EXPECT_EQ(log.rows[0].content, expected);
    EXPECT_EQ(log.rows[0].content.size(), MaxRowContentBytes);
}

TEST_F(PacketEvent, RowsKeepTheirOrder) {
    handle(get("/", "bad.example"));
    handle(get("/index.html", "news.example"));
    handle(get("/ads/x", "news.example"));
    ASSERT_EQ(log.rows.size(), 2u);
    EXPECT_EQ(log.rows[0].content, "bad.example");
    EXPECT_EQ(log.rows[1].content, "/ads/x 广告文件");
    EXPECT_EQ(log.rows[1].host, "news.example");
    EXPECT_TRUE(log.rows[1].byPath);
}

}  // namespace
}  // namespace tarnwick
