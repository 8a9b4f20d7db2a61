// The menu of a log row, through the memory toolkit: allow or block the
// row's site (one change of white.db and black.db that the next request
// and the next rules window see), copy the row.

#include <gtest/gtest.h>

#include "../app/program_fixture.h"
#include "data/custom_rule_store.h"
#include "ui/main_window.h"
#include "ui/rules_window.h"

namespace tarnwick {
namespace {

using testing::makeListFile;
using testing::ProgramFixture;

using Items = std::vector<std::string>;

constexpr const char* Log = "超级列表框1";

class LogRowMenuTest : public ::testing::Test, public ProgramFixture {
protected:
    LogRowMenuTest() {
        os.files.files[path("white.db")] = makeListFile({"w.test", "*.Evil.test"});
        os.files.files[path("black.db")] = makeListFile({"evil.test", "b.test", "EVIL.TEST", "img.evil.test"});
    }

    // The entries a rules window opened now shows, white then black.
    std::pair<Items, Items> rulesWindowShows() {
        std::pair<Items, Items> shown;
        toolkit.modalScripts.push_back([&](MemoryWindow& rules) {
            for (int i = 0; i < rules.listCount("列表框1"); ++i) shown.first.push_back(rules.listItem("列表框1", i));
            for (int i = 0; i < rules.listCount("列表框2"); ++i) shown.second.push_back(rules.listItem("列表框2", i));
        });
        mainWindow().click("标签4");
        return shown;
    }

    // Right-click on the row and choose the item with this text.
    bool choose(int row, const std::string& item) {
        toolkit.menuChoices.push_back(item);
        return mainWindow().rowContextMenu(Log, row);
    }

    const BlockLogRow& lastRow() const { return rows.back(); }
};

TEST_F(LogRowMenuTest, AllowOnABlockedRowWhiteListsTheSiteAndTheNextRequestPasses) {
    MemoryWindow& w = start();
    ASSERT_EQ(packet("evil.test:8080"), Decision::Block);
    ASSERT_EQ(w.reportRow(Log, 0), (Items{rows[0].time, rows[0].caller, "evil.test自定义黑名单", "已经屏蔽"}));

    ASSERT_TRUE(choose(0, "允许访问网站 evil.test(加入白名单)"));
    ASSERT_EQ(toolkit.menus.size(), 1u);
    EXPECT_EQ(toolkit.menus[0].items,
              (Items{"允许访问网站 evil.test(加入白名单)", "禁止访问网站 evil.test(加入黑名单)", "复制此行"}));
    EXPECT_TRUE(toolkit.missedMenuChoices.empty());
    EXPECT_EQ(w.reportSelection(Log), 0);

    // The white list already covers the host ("*.Evil.test"): nothing is
    // added; every black entry that matches it goes, the near miss stays.
    EXPECT_EQ(rulesWindowShows(), (std::pair<Items, Items>{{"w.test", "*.Evil.test"}, {"b.test", "img.evil.test"}}));
    EXPECT_FALSE(os.files.files.count(path("lists.undo")));

    EXPECT_EQ(packet("evil.test"), Decision::Pass);
    EXPECT_EQ(lastRow().content, "evil.test自定义白名单");
    EXPECT_EQ(lastRow().status, "已经放行");
    EXPECT_EQ(packet("img.evil.test"), Decision::Block) << "another host of the same domain stays blocked";
    EXPECT_TRUE(toolkit.messages.empty());
}

TEST_F(LogRowMenuTest, BlockOnALetThroughRowBlackListsTheSiteAndTakesItOffTheWhiteList) {
    os.files.files[path("white.db")] = makeListFile({"*.ok.test", "w.test", "ok.test"});
    MemoryWindow& w = start();
    ASSERT_EQ(packet("OK.test."), Decision::Pass);
    ASSERT_EQ(lastRow().content, "ok.test自定义白名单");

    ASSERT_TRUE(choose(0, "禁止访问网站 ok.test(加入黑名单)"));
    EXPECT_EQ(rulesWindowShows(), (std::pair<Items, Items>{
                                      {"w.test"}, {"evil.test", "b.test", "EVIL.TEST", "img.evil.test", "ok.test"}}));
    EXPECT_EQ(packet("ok.test"), Decision::Block);
    EXPECT_EQ(lastRow().content, "ok.test自定义黑名单");
    EXPECT_EQ(packet("w.test"), Decision::Pass) << "other white entries stay";
    EXPECT_EQ(w.reportRowCount(Log), 3);
}

// An ad file row shows a path; its menu says that the whole site is meant,
// and allowing it lets every path of that host through.
TEST_F(LogRowMenuTest, AllowOnAnAdFileRowWhiteListsTheWholeHost) {
    MemoryWindow& w = start();
    ASSERT_EQ(packet("news.test", "/ads/x.gif"), Decision::Block);
    ASSERT_EQ(w.reportRow(Log, 0).at(2), "/ads/x.gif 广告文件");

    ASSERT_TRUE(choose(0, "允许访问整个网站 news.test(加入白名单)"));
    EXPECT_EQ(toolkit.menus[0].items.at(1), "禁止访问整个网站 news.test(加入黑名单)");
    EXPECT_EQ(rulesWindowShows().first, (Items{"w.test", "*.Evil.test", "news.test"}));
    EXPECT_EQ(packet("news.test", "/ads/y.gif"), Decision::Pass);
    EXPECT_EQ(lastRow().content, "news.test自定义白名单");
}

TEST_F(LogRowMenuTest, CopyPutsTheRowAsShownOnTheClipboardAndChangesNoList) {
    MemoryWindow& w = start();
    packet("bad.example");
    interceptor->raise(testing::getRequest("evil.test"), "curl\x1b (7)");
    const std::string whiteBefore = os.files.files[path("white.db")];

    ASSERT_TRUE(choose(1, "复制此行"));
    const Items cells = w.reportRow(Log, 1);
    EXPECT_EQ(toolkit.clipboard, cells[0] + "\t" + "curl\\x1b (7)" + "\t" + "evil.test自定义黑名单" + "\t" + "已经屏蔽");
    EXPECT_EQ(w.reportSelection(Log), 1);
    EXPECT_EQ(os.files.files[path("white.db")], whiteBefore);
}

TEST_F(LogRowMenuTest, AMenuClosedWithoutAChoiceChangesNothing) {
    start();
    packet("evil.test");
    const auto files = os.files.files;
    ASSERT_TRUE(choose(0, ""));
    EXPECT_EQ(os.files.files, files);
    EXPECT_TRUE(toolkit.clipboard.empty());
    EXPECT_EQ(packet("evil.test"), Decision::Block);
}

TEST_F(LogRowMenuTest, AFailedSaveIsReportedAndLeavesTheListsAsTheyWere) {
    start();
    packet("evil.test");
    const auto files = os.files.files;
    os.files.failWrites = true;
    ASSERT_TRUE(choose(0, "允许访问网站 evil.test(加入白名单)"));
    ASSERT_EQ(toolkit.messages.size(), 1u);
    EXPECT_EQ(toolkit.messages[0].text, SaveFailedMessage);
    EXPECT_EQ(toolkit.messages[0].title, NoticeTitle);
    EXPECT_EQ(os.files.files, files);
    EXPECT_EQ(packet("evil.test"), Decision::Block) << "the change is not in force when it was not stored";
}

// While a row's menu is open, or its change is being saved (the codec
// dispatches events), neither a second menu nor the rules window opens.
TEST_F(LogRowMenuTest, NoSecondMenuAndNoRulesWindowWhileAMenuRuns) {
    MemoryWindow& w = start();
    packet("evil.test");
    int inside = 0;
    toolkit.whileMenuOpen = [&] {
        if (inside++ > 0) return;
        w.click("标签4");
        w.rowContextMenu(Log, 0);
    };
    toolkit.onProcessPendingEvents = [&] {
        w.click("标签4");
        w.rowContextMenu(Log, 0);
    };
    ASSERT_TRUE(choose(0, "允许访问网站 evil.test(加入白名单)"));
    toolkit.onProcessPendingEvents = nullptr;
    EXPECT_EQ(toolkit.menus.size(), 1u);
    EXPECT_FALSE(log->has("loadModal"));
    EXPECT_EQ(packet("evil.test"), Decision::Pass);

    // Afterwards both work again.
    toolkit.whileMenuOpen = nullptr;
    ASSERT_TRUE(choose(0, ""));
    EXPECT_EQ(toolkit.menus.size(), 2u);
    w.click("标签4");
    EXPECT_EQ(log->count("loadModal RulesWindow"), 1);
}

// A rules window loads the lists (dispatching events) before it is modal:
// a row's menu asked for then opens nothing, or the window would show, and
// then save, lists from before the change.
TEST_F(LogRowMenuTest, NoMenuWhileARulesWindowIsOpen) {
    MemoryWindow& w = start();
    packet("evil.test");
    int asked = 0;
    toolkit.onProcessPendingEvents = [&] {
        if (toolkit.findWindow("RulesWindow") && w.rowContextMenu(Log, 0)) ++asked;
    };
    toolkit.modalScripts.push_back([&](MemoryWindow&) {
        if (w.rowContextMenu(Log, 0)) ++asked;
    });
    w.click("标签4");
    toolkit.onProcessPendingEvents = nullptr;
    EXPECT_GT(asked, 1);
    EXPECT_TRUE(toolkit.menus.empty());
}

TEST(LogRowMenuItems, NameTheHostShownAsARowShowsIt) {
    EXPECT_EQ(allowSiteItem("a.test", false), "允许访问网站 a.test(加入白名单)");
    EXPECT_EQ(blockSiteItem("a.test", true), "禁止访问整个网站 a.test(加入黑名单)");
    EXPECT_EQ(allowSiteItem("a\x1b[2J.test", false), "允许访问网站 a\\x1b[2J.test(加入白名单)");
    const std::string longHost(300, 'x');
    EXPECT_EQ(blockSiteItem(longHost, false),
              "禁止访问网站 " + std::string(MenuHostBytes - RowCutMark.size(), 'x') + "…(加入黑名单)");
}

TEST(RowHosts, KeepsEachRowsHostAndFlagSharingRepeatedHosts) {
    RowHosts hosts;
    hosts.append("a.test", false);
    hosts.append("b.test", true);
    hosts.append("a.test", true);
    EXPECT_EQ(hosts.size(), 3u);
    EXPECT_EQ(hosts.host(0), "a.test");
    EXPECT_FALSE(hosts.byPath(0));
    EXPECT_EQ(hosts.host(1), "b.test");
    EXPECT_TRUE(hosts.byPath(1));
    EXPECT_EQ(hosts.host(2), "a.test");
    EXPECT_TRUE(hosts.byPath(2));
    EXPECT_EQ(hosts.host(3), "");
    EXPECT_FALSE(hosts.byPath(3));

    // Past the shared hosts, new ones are still kept, each row its own.
    for (std::size_t i = 0; i < RowHosts::SharedHostsLimit + 10; ++i) hosts.append("h" + std::to_string(i), false);
    hosts.append("h5", false);
    hosts.append("h" + std::to_string(RowHosts::SharedHostsLimit + 5), true);
    EXPECT_EQ(hosts.host(3 + 7), "h7");
    EXPECT_EQ(hosts.host(hosts.size() - 2), "h5");
    EXPECT_EQ(hosts.host(hosts.size() - 1), "h" + std::to_string(RowHosts::SharedHostsLimit + 5));
    EXPECT_TRUE(hosts.byPath(hosts.size() - 1));
}

}  // namespace
}  // namespace tarnwick
