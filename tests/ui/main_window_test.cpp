#include <gtest/gtest.h>

#include "../app/program_fixture.h"
#include "ui/forms.h"

namespace tarnwick {
namespace {

using testing::ProgramFixture;

class MainWindowTest : public ::testing::Test, public ProgramFixture {};

TEST(MainWindowForm, HoldsTheWindowAndControlsAsDesigned) {
    const FormSpec f = mainWindowForm("http://www.maker.example");
    EXPECT_EQ(f.caption, "Tarnwick - Orvandel出品 www.maker.example");
    EXPECT_EQ(f.width, 566);
    EXPECT_EQ(f.height, 301);
    EXPECT_FALSE(f.visibleAtCreation);
    EXPECT_TRUE(f.sizeable && f.minimiseButton && f.maximiseButton && f.closeOnEsc);

    const ControlDescription* log = f.find("超级列表框1");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->parent, "分组框2");
    ASSERT_EQ(log->columns.size(), 4u);
    const std::vector<std::pair<std::string, int>> columns = {{"时间", 80}, {"调用者", 170}, {"屏蔽内容", 170}, {"状态", 60}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(log->columns[i].header, columns[i].first);
        EXPECT_EQ(log->columns[i].width, columns[i].second);
    }
    const ControlDescription* status = f.find("状态条1");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->statusParts, std::vector<int>{50});

    struct Link {
        const char* name;
        std::uint32_t colour;
        int left;
    };
    for (const Link& l : {Link{"标签1", Blue, 416}, Link{"标签2", Blue, 480}, Link{"标签3", Red, 291}, Link{"标签4", Red, 339}}) {
        const ControlDescription* c = f.find(l.name);
        ASSERT_TRUE(c) << l.name;
        EXPECT_EQ(c->kind, ControlKind::LinkLabel);
        EXPECT_TRUE(c->linkFont);
        EXPECT_EQ(c->textColour, l.colour) << l.name;
        EXPECT_EQ(c->left, l.left) << l.name;
        EXPECT_FALSE(c->takesFocus);
    }
    EXPECT_EQ(f.find("分组框1")->textColour, Blue);
    EXPECT_EQ(f.find("分组框2")->textColour, Red);
    EXPECT_EQ(f.find("时钟1")->kind, ControlKind::Timer);
    EXPECT_EQ(f.find("网截1")->kind, ControlKind::InterceptionControl);
    EXPECT_TRUE(f.find("选择框1")->takesFocus);
    EXPECT_EQ(f.controls.size(), 12u);
}

struct LayoutCase {
    int width, height;
    int part0, group1, group2Width, group2Height, logWidth, logHeight, column, label4, label1, label2;
};

class MainWindowLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(MainWindowLayoutTest, ResizeAppliesTheFormulas) {
    ProgramFixture f;
    MemoryWindow& w = f.start();
    w.setColumnWidth("超级列表框1", 0, 95);  // as if the user had dragged it
    w.resize(GetParam().width, GetParam().height);
    const LayoutCase& c = GetParam();
    EXPECT_EQ(f.log->entries.back(), "setLeft 标签2 " + std::to_string(c.label2));
    EXPECT_TRUE(f.log->has("setStatusPartWidth 状态条1 0 " + std::to_string(c.part0)));
    EXPECT_EQ(w.geometry("分组框1").width, c.group1);
    EXPECT_EQ(w.geometry("分组框2").width, c.group2Width);
    EXPECT_EQ(w.geometry("分组框2").height, c.group2Height);
    EXPECT_EQ(w.geometry("超级列表框1").width, c.logWidth);
    EXPECT_EQ(w.geometry("超级列表框1").height, c.logHeight);
    EXPECT_EQ(w.columnWidth("超级列表框1", 1), c.column);
    EXPECT_EQ(w.columnWidth("超级列表框1", 2), c.column);
    EXPECT_EQ(w.columnWidth("超级列表框1", 0), 95);
    EXPECT_EQ(w.columnWidth("超级列表框1", 3), 60);
    EXPECT_EQ(w.geometry("标签4").left, c.label4);
    EXPECT_EQ(w.geometry("标签1").left, c.label1);
    EXPECT_EQ(w.geometry("标签2").left, c.label2);
    // Positions the layout does not own stay where the form put them.
    EXPECT_EQ(w.geometry("分组框2").left, 5);
    EXPECT_EQ(w.geometry("分组框2").top, 50);
    EXPECT_EQ(w.geometry("超级列表框1").top, 14);
    EXPECT_EQ(w.geometry("标签3").left, 291);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, MainWindowLayoutTest,
    ::testing::Values(LayoutCase{566, 301, 566, 551, 551, 196, 541, 176, 190, 356, 426, 486},
                      LayoutCase{800, 600, 800, 785, 785, 495, 775, 475, 307, 590, 660, 720},
                      // too small for the formulas: sizes stop at zero
                      LayoutCase{100, 100, 100, 85, 85, 0, 75, 0, 0, -110, -40, 20}));

TEST_F(MainWindowTest, MinimisingHidesAndTheIconBringsItBackCentred) {
    MemoryWindow& w = start();
    ASSERT_TRUE(w.isVisible());
    w.setLeft("", 3);
    w.minimise();
    EXPECT_FALSE(w.isVisible());
    w.trayIconEvent(1);
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.placement(), Placement::Normal);
    EXPECT_EQ(w.geometry("").left, (MemoryWindow::ScreenWidth - 566) / 2);
}

// The window hides only where a notification area can show the icon that
// brings it back; elsewhere it stays minimised on the task bar.
struct MinimiseCase {
    const char* name;
    bool notificationArea;
    bool visible;
};

void PrintTo(const MinimiseCase& c, std::ostream* out) { *out << c.name; }

class MainWindowMinimiseTest : public ::testing::TestWithParam<MinimiseCase> {};

TEST_P(MainWindowMinimiseTest, HidesOnlyWhereTheIconCanBeSeen) {
    ProgramFixture f;
    f.toolkit.notificationArea = GetParam().notificationArea;
    MemoryWindow& w = f.start();
    ASSERT_TRUE(w.isVisible());
    EXPECT_EQ(f.toolkit.notificationAreaQuestions, 0);
    w.minimise();
    EXPECT_EQ(w.isVisible(), GetParam().visible);
    EXPECT_EQ(w.placement(), Placement::Minimised);
    EXPECT_EQ(f.toolkit.notificationAreaQuestions, 1);
}

INSTANTIATE_TEST_SUITE_P(Desktops, MainWindowMinimiseTest,
                         ::testing::Values(MinimiseCase{"WithNotificationArea", true, false},
                                           MinimiseCase{"WithoutNotificationArea", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainWindowTest, EachMinimisingAsksAnewForTheNotificationArea) {
    toolkit.notificationArea = false;
    MemoryWindow& w = start();
    w.move(40, 30);  // moved events that are no minimise ask nothing
    w.maximise();
    w.resize(700, 400);
    EXPECT_EQ(toolkit.notificationAreaQuestions, 0);
    w.minimise();
    EXPECT_TRUE(w.isVisible());
    toolkit.notificationArea = true;  // the panel came up later
    w.minimise();
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(toolkit.notificationAreaQuestions, 2);
    w.trayIconEvent();
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.placement(), Placement::Normal);
}

TEST_F(MainWindowTest, IconEventsToggleVisibility) {
    os.arguments = {"/c"};
    MemoryWindow& w = start();
    ASSERT_FALSE(w.isVisible());
    w.trayIconEvent();
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(log->has("restoreAndCentre"));
    w.trayIconEvent();
    EXPECT_FALSE(w.isVisible());
    w.trayIconEvent();
    EXPECT_TRUE(w.isVisible());
}

// Moved events that are not a minimise leave the window as it is.
TEST_F(MainWindowTest, MovingOrMaximisingKeepsTheWindowShown) {
    MemoryWindow& w = start();
    w.move(40, 30);
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.geometry("").left, 40);
    w.maximise();
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.placement(), Placement::Maximised);
    w.resize(700, 400);
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(log->has("setVisible 0"));
}

TEST_F(MainWindowTest, LinksOpenTheMakerPages) {
    MemoryWindow& w = start();
    w.click("标签2");
    w.click("标签1");
    w.click("标签3");
    const std::vector<std::string> expected = {"http://maker.test/Article.Asp?ID=614#help",
                                               "http://maker.test/Article.Asp?ID=614#update",
                                               "http://maker.test/Article.Asp?ID=614#add"};
    EXPECT_EQ(os.openedAddresses, expected);
}

TEST_F(MainWindowTest, RulesLinkOpensTheRulesWindowModallyEachTimeAfresh) {
    MemoryWindow& w = start();
    int opened = 0;
    toolkit.modalScripts.push_back([&](MemoryWindow& rules) {
        ++opened;
        EXPECT_EQ(rules.form().caption, "自定义网站过滤规则");
        EXPECT_TRUE(rules.isVisible());
    });
    w.click("标签4");
    w.click("标签4");
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(log->count("loadModal RulesWindow over MainWindow"), 2);
    EXPECT_EQ(log->count("readWholeFile /opt/tw/white.db"), 3);  // startup, then each opening
}

// A click on the link while a rules window loads its lists (before it is
// modal), or while one is open, opens no second window.
TEST_F(MainWindowTest, RulesLinkOpensOneRulesWindowAtATime) {
    MemoryWindow& w = start();
    bool clickedWhileLoading = false;
    toolkit.onProcessPendingEvents = [&] {
        if (clickedWhileLoading || !toolkit.findWindow("RulesWindow")) return;
        clickedWhileLoading = true;
        w.click("标签4");
    };
    os.files.files[path("white.db")] = testing::makeListFile({"w1.test"});
    int scripts = 0;
    toolkit.modalScripts.push_back([&](MemoryWindow&) {
        ++scripts;
        w.click("标签4");  // while it is open
    });
    toolkit.modalScripts.push_back([&](MemoryWindow&) { ++scripts; });
    w.click("标签4");
    toolkit.onProcessPendingEvents = nullptr;

    EXPECT_TRUE(clickedWhileLoading);
    EXPECT_EQ(scripts, 1);
    EXPECT_EQ(log->count("loadModal RulesWindow"), 1);
    // Closed, it opens again.
    w.click("标签4");
    EXPECT_EQ(scripts, 2);
    EXPECT_EQ(log->count("loadModal RulesWindow"), 2);
}

// The startup loads the lists that the rules window edits: the link opens
// nothing before it has ended.
TEST_F(MainWindowTest, RulesLinkOpensNothingWhileTheStartupRuns) {
    int clicks = 0;
    toolkit.onProcessPendingEvents = [&] {
        if (MemoryWindow* main = toolkit.findWindow("MainWindow")) {
            ++clicks;
            main->click("标签4");
        }
    };
    os.files.files[path("black.db")] = testing::makeListFile({"evil.test"});
    MemoryWindow& w = start();
    toolkit.onProcessPendingEvents = nullptr;
    EXPECT_GT(clicks, 0);
    EXPECT_FALSE(log->has("loadModal"));
    EXPECT_EQ(state().rules.customBlackText.text(), "evil.test");

    w.click("标签4");
    EXPECT_EQ(log->count("loadModal RulesWindow"), 1);
}

}  // namespace
}  // namespace tarnwick
