#include <gtest/gtest.h>

#include <string>

#include "filter/classify.h"

namespace tarnwick {
namespace {

RuleSet fullRules() {
    RuleSet rules;
    for (const char* entry : {"black.example", "both.example"}) rules.customBlackText.append(entry);
    for (const char* entry : {"white.example", "both.example", "listed.example", "*.white.example.com"})
        rules.customWhiteText.append(entry);
    rules.siteListText.assign("bad.example|listed.example|*.example.com|final.example");
    rules.adPatterns.assign({"/ads/"});
    return rules;
}

struct HostCase {
    const char* host;
    Decision decision;
    const char* content;  // empty: no row
};

// A name judged without a request gets the verdict and the row of a request
// to that host: the four host rules, in their order.
TEST(ClassifyHost, GivesTheVerdictAndRowOfARequestToTheHost) {
    const RuleSet rules = fullRules();
    const HostCase cases[] = {
        {"black.example", Decision::Block, "black.example自定义黑名单"},
        {"both.example", Decision::Block, "both.example自定义黑名单"},     // black before white
        {"white.example", Decision::Pass, "white.example自定义白名单"},
        {"listed.example", Decision::Pass, "listed.example自定义白名单"},  // white before the site list
        {"bad.example", Decision::Block, "bad.example"},
        {"img.example.com", Decision::Block, "*.example.com"},            // the wildcard form
        {"example.com", Decision::Block, "example.com"},
        // White-listed under a listed wildcard: the white list comes first.
        {"white.example.com", Decision::Pass, "white.example.com自定义白名单"},
        {"a.b.example.com", Decision::Pass, ""},                          // one label only
        {"notbad.example", Decision::Pass, ""},                           // not a part of a name
        {"", Decision::Pass, ""},
    };
    for (const HostCase& c : cases) {
        const Verdict verdict = classifyHost(rules, c.host);
        EXPECT_EQ(verdict.decision, c.decision) << c.host;
        EXPECT_EQ(verdict.writesRow, *c.content != '\0') << c.host;
        EXPECT_EQ(verdict.content, c.content) << c.host;

        const Verdict request = classifyPacket(rules, std::string("GET / HTTP/1.1\r\nHost: ") + c.host + "\r\n\r\n");
        EXPECT_EQ(request.decision, verdict.decision) << c.host;
        EXPECT_EQ(request.writesRow, verdict.writesRow) << c.host;
        EXPECT_EQ(request.content, verdict.content) << c.host;
    }
}

// The ad path patterns need a path, which a name does not have.
TEST(ClassifyHost, NoAdPathApplies) {
    const RuleSet rules = fullRules();
    EXPECT_EQ(classifyPacket(rules, "GET /ads/x.gif HTTP/1.1\r\nHost: news.example\r\n\r\n").decision, Decision::Block);
    const Verdict verdict = classifyHost(rules, "news.example");
    EXPECT_EQ(verdict.decision, Decision::Pass);
    EXPECT_FALSE(verdict.writesRow);
    EXPECT_FALSE(classifyHost(rules, "/ads/").writesRow);
}

}  // namespace
}  // namespace tarnwick
