#pragma once

// One table of window toolkit tests, run against every toolkit backend: a
// backend's test file includes it and instantiates ToolkitTable with a
// driver, which does as the user does there (a click, a row's menu, a choice
// in a menu) and reads what only the backend knows (a control's parent, the
// clipboard). What only one backend has (native kinds, colours, fonts, the
// notification area) stays in that backend's own tests.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/toolkit.h"

namespace tarnwick::testing {

inline ControlDescription control(std::string name, ControlKind kind, std::string parent, int left, int top,
                                  int width, int height, std::string caption = {}) {
    ControlDescription c;
    c.name = std::move(name);
    c.kind = kind;
    c.parent = std::move(parent);
    c.left = left;
    c.top = top;
    c.width = width;
    c.height = height;
    c.caption = std::move(caption);
    c.takesFocus = kind == ControlKind::CheckBox || kind == ControlKind::Button || kind == ControlKind::ListBox ||
                   kind == ControlKind::ReportListView;
    return c;
}

// A small window with one control of every kind; the check box and the link
// sit in the group box, whose children talk to it rather than to the window.
inline FormSpec sampleForm() {
    FormSpec f;
    f.name = "Sample";
    f.caption = "样例";
    f.width = 400;
    f.height = 300;
    f.sizeable = true;
    f.minimiseButton = true;
    using K = ControlKind;
    ControlDescription box = control("框", K::GroupBox, "", 5, 5, 380, 60, "设置");
    box.textColour = 0x0000FF;
    f.controls.push_back(box);
    f.controls.push_back(control("勾", K::CheckBox, "框", 11, 19, 136, 16, "打开"));
    ControlDescription link = control("链", K::LinkLabel, "框", 200, 19, 80, 16, "说明");
    link.linkFont = true;
    link.textColour = 0xFF0000;
    f.controls.push_back(link);
    f.controls.push_back(control("钮", K::Button, "", 5, 70, 60, 22, "添加"));
    f.controls.push_back(control("列", K::ListBox, "", 70, 70, 100, 100));
    ControlDescription report = control("表", K::ReportListView, "", 180, 70, 200, 100);
    report.columns = {{"时间", 50}, {"调用者", 70}, {"状态", 40}};
    f.controls.push_back(report);
    ControlDescription status = control("栏", K::StatusBar, "", 0, 250, 300, 20);
    status.statusParts = {120, 60};
    f.controls.push_back(status);
    f.controls.push_back(control("钟", K::Timer, "框", 0, 0, 0, 0));
    f.controls.push_back(control("截", K::InterceptionControl, "", 0, 0, 0, 0));
    return f;
}

inline std::string show(const Rect& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

inline bool sameRect(const Rect& a, const Rect& b) {
    return a.left == b.left && a.top == b.top && a.width == b.width && a.height == b.height;
}

// What a backend's tests do as the user, and read of what only it knows.
class ToolkitDriver {
public:
    virtual ~ToolkitDriver() = default;
    virtual Toolkit& toolkit() = 0;
    // The control the toolkit made the control in: "" for the client area.
    virtual std::string parentOf(Window& window, const std::string& control) = 0;
    // Where a status bar on the client area lies: the backends that dock
    // one give its place along the bottom edge.
    virtual std::optional<Rect> dockedPlace(Window& window, const std::string& bar) = 0;
    // The user clicks the control with the left button (a check box on its box).
    virtual void click(Window& window, const std::string& control) = 0;
    // The user asks for the menu of the report list's row: with the menu
    // key while the row is selected.
    virtual void askRowMenu(Window& window, const std::string& control, int row) = 0;
    // The next popup menu that opens: the user chooses the item at the
    // index, or closes it without a choice for -1.
    virtual void answerNextMenu(int index) = 0;
    // The text on the desktop's clipboard.
    virtual std::string clipboardText() = 0;
    // Lets events run until done() or a generous deadline; false then.
    virtual bool waitUntil(const std::function<bool()>& done) = 0;
    // Lets events run for about this long.
    virtual void waitFor(int milliseconds) = 0;
};

using DriverFactory = std::function<std::unique_ptr<ToolkitDriver>()>;

// Each suite instantiates the table with one driver; the suite's own name says which, so the
// test's name needs no printout of the factory.
inline std::string oneDriverName(const ::testing::TestParamInfo<DriverFactory>&) { return "driver"; }
inline void PrintTo(const DriverFactory&, std::ostream* out) { *out << "the suite's driver"; }

class ToolkitTable : public ::testing::TestWithParam<DriverFactory> {
protected:
    void SetUp() override { driver = GetParam()(); }
    Toolkit& toolkit() { return driver->toolkit(); }

    std::unique_ptr<ToolkitDriver> driver;
};

TEST_P(ToolkitTable, PlacesEveryControlAsItsFormSaysInItsParent) {
    const FormSpec form = sampleForm();
    auto window = toolkit().loadWindow(form, {});
    EXPECT_FALSE(window->isVisible());
    for (const ControlDescription& c : form.controls) {
        if (c.kind == ControlKind::Timer || c.kind == ControlKind::InterceptionControl) continue;
        Rect expected{c.left, c.top, c.width, c.height};
        if (c.kind == ControlKind::StatusBar) expected = driver->dockedPlace(*window, c.name).value_or(expected);
        EXPECT_TRUE(sameRect(window->geometry(c.name), expected)) << c.name << ": " << show(window->geometry(c.name));
        EXPECT_EQ(driver->parentOf(*window, c.name), c.parent) << c.name;
    }
    const Rect outer = window->geometry("");
    EXPECT_EQ(outer.width, 400);
    EXPECT_EQ(outer.height, 300);
}

// A control whose parent cannot hold it goes on the client area; a child
// listed before its parent still goes into it.
struct ParentCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> parents;  // control, parent in the form
    std::vector<std::pair<std::string, std::string>> madeIn;   // control, parent as made
};

inline FormSpec formWithParents(const std::vector<std::pair<std::string, std::string>>& parents) {
    FormSpec f;
    f.name = "Parents";
    f.width = 300;
    f.height = 200;
    using K = ControlKind;
    f.controls = {control("甲", K::GroupBox, "", 5, 5, 200, 100, "甲"), control("乙", K::GroupBox, "", 5, 110, 200, 80),
                  control("钮", K::Button, "", 10, 20, 50, 22, "钮"), control("钟", K::Timer, "", 0, 0, 0, 0)};
    for (const auto& [name, parent] : parents)
        for (ControlDescription& c : f.controls)
            if (c.name == name) c.parent = parent;
    return f;
}

TEST_P(ToolkitTable, MakesEachControlInAParentThatCanHoldIt) {
    const std::vector<ParentCase> cases = {
        {"AsTheFormSays", {{"钮", "甲"}}, {{"钮", "甲"}, {"甲", ""}}},
        {"ParentListedAfterItsChild", {{"甲", "乙"}}, {{"甲", "乙"}, {"乙", ""}}},
        {"NoSuchParent", {{"钮", "没有"}}, {{"钮", ""}}},
        {"ATimerHoldsNothing", {{"钮", "钟"}}, {{"钮", ""}}},
        {"ItsOwnParent", {{"甲", "甲"}, {"钮", "甲"}}, {{"甲", ""}, {"钮", "甲"}}},
        {"TwoInACircle", {{"甲", "乙"}, {"乙", "甲"}, {"钮", "乙"}}, {{"甲", ""}, {"乙", ""}, {"钮", "乙"}}},
    };
    for (const ParentCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = toolkit().loadWindow(formWithParents(c.parents), {});
        for (const auto& [name, parent] : c.madeIn) EXPECT_EQ(driver->parentOf(*window, name), parent) << name;
        EXPECT_TRUE(sameRect(window->geometry("钮"), Rect{10, 20, 50, 22})) << show(window->geometry("钮"));
    }
}

TEST_P(ToolkitTable, CreatedRunsBeforeLoadingReturnsAndMayCloseTheWindow) {
    FormSpec form = sampleForm();
    form.visibleAtCreation = true;
    int created = 0;
    FormEvents events;
    events.created = [&](Window& w) {
        ++created;
        EXPECT_FALSE(w.isVisible()) << "shown before its created event";
        w.close();
    };
    auto window = toolkit().loadWindow(form, std::move(events));
    EXPECT_EQ(created, 1);
    EXPECT_TRUE(window->isClosed());
    EXPECT_FALSE(window->isVisible());
    toolkit().runEventLoop(*window);  // returns at once
    // A closed window answers with nothing and ignores what it is told.
    window->setChecked("勾", true);
    EXPECT_FALSE(window->isChecked("勾"));
    EXPECT_EQ(window->listCount("列"), 0);
    EXPECT_EQ(window->geometry("").width, 0);
    window->setTimerInterval("钟", 10);
    EXPECT_EQ(window->timerInterval("钟"), 0);
}

TEST_P(ToolkitTable, UserClicksRaiseTheirEventsAndCodeDoesNot) {
    std::vector<std::string> clicks;
    bool checkedInHandler = false;
    FormEvents events;
    events.clicked["勾"] = [&](Window& w) {
        clicks.push_back("勾");
        checkedInHandler = w.isChecked("勾");
    };
    events.clicked["钮"] = [&](Window&) { clicks.push_back("钮"); };
    events.clicked["链"] = [&](Window&) { clicks.push_back("链"); };
    auto window = toolkit().loadWindow(sampleForm(), std::move(events));
    window->setVisible(true);

    window->setChecked("勾", true);
    EXPECT_TRUE(window->isChecked("勾"));
    window->setChecked("勾", false);
    EXPECT_TRUE(clicks.empty());

    driver->click(*window, "勾");  // inside the group box
    EXPECT_TRUE(checkedInHandler) << "the box takes its new state before the handler runs";
    driver->click(*window, "钮");
    driver->click(*window, "链");
    EXPECT_EQ(clicks, (std::vector<std::string>{"勾", "钮", "链"}));
}

TEST_P(ToolkitTable, ListBoxesKeepOneSelectionAndMoveItemsUpOnDelete) {
    auto window = toolkit().loadWindow(sampleForm(), {});
    Window& w = *window;
    for (const char* item : {"a.example", "b.example", "c.example", "广告.example"}) w.appendListItem("列", item);
    EXPECT_EQ(w.listCount("列"), 4);
    EXPECT_EQ(w.listItem("列", 3), "广告.example");
    EXPECT_EQ(w.listSelection("列"), -1);

    w.setListSelection("列", 1);
    w.setListSelection("列", 2);
    EXPECT_EQ(w.listSelection("列"), 2);

    w.deleteListItem("列", 2);
    EXPECT_EQ(w.listItem("列", 2), "广告.example");
    w.setListSelection("列", 2);
    w.setListItem("列", 2, "d.example");
    EXPECT_EQ(w.listItem("列", 2), "d.example");
    EXPECT_EQ(w.listSelection("列"), 2) << "changing the selected item's text keeps it selected";
    w.setListItem("列", 0, "e.example");
    EXPECT_EQ(w.listSelection("列"), 2);
    EXPECT_EQ(w.listItem("列", 0), "e.example");

    w.setListSelection("列", 3);  // at the end: nothing selected
    EXPECT_EQ(w.listSelection("列"), -1);
    w.setListSelection("列", 1);
    w.setListSelection("列", -5);
    EXPECT_EQ(w.listSelection("列"), -1);
    w.deleteListItem("列", 7);  // beyond the end: nothing happens
    w.deleteListItem("列", -1);
    EXPECT_EQ(w.listCount("列"), 3);
    EXPECT_EQ(w.listItem("列", 5), "");
    w.setListItem("列", 3, "x");
    EXPECT_EQ(w.listCount("列"), 3);
}

TEST_P(ToolkitTable, ReportListKeepsAppendedRowsAtItsColumnCountWithSettableColumnWidths) {
    auto window = toolkit().loadWindow(sampleForm(), {});
    Window& w = *window;
    w.appendReportRow("表", {"9点5分3秒", "firefox", "已屏蔽"});
    w.appendReportRow("表", {"9点5分4秒", "curl"});
    w.appendReportRow("表", {"9点5分5秒", "a\xFF" "b", "已放行", "dropped"});
    EXPECT_EQ(w.reportRowCount("表"), 3);
    EXPECT_EQ(w.reportRow("表", 0), (std::vector<std::string>{"9点5分3秒", "firefox", "已屏蔽"}));
    EXPECT_EQ(w.reportRow("表", 1), (std::vector<std::string>{"9点5分4秒", "curl", ""}));
    EXPECT_EQ(w.reportRow("表", 2), (std::vector<std::string>{"9点5分5秒", "a\xFF" "b", "已放行"}));
    EXPECT_TRUE(w.reportRow("表", 3).empty());
    EXPECT_TRUE(w.reportRow("表", -1).empty());

    EXPECT_EQ(w.columnWidth("表", 0), 50);
    EXPECT_EQ(w.columnWidth("表", 2), 40);
    w.setColumnWidth("表", 1, 123);
    EXPECT_EQ(w.columnWidth("表", 1), 123);
    EXPECT_EQ(w.columnWidth("表", 2), 40);
    w.setColumnWidth("表", 3, 99);  // no such column
    EXPECT_EQ(w.columnWidth("表", 3), 0);
}

TEST_P(ToolkitTable, StatusBarPartsTakeTheirTexts) {
    auto window = toolkit().loadWindow(sampleForm(), {});
    Window& w = *window;
    w.setStatusPartText("栏", 0, "当前软件版本V1.2 数据更新时间:2026-07-18");
    EXPECT_EQ(w.statusPartText("栏", 0), "当前软件版本V1.2 数据更新时间:2026-07-18");
    EXPECT_EQ(w.statusPartText("栏", 1), "");
    EXPECT_EQ(w.statusPartText("栏", 2), "");
}

TEST_P(ToolkitTable, AControlMovedIntoAnotherKeepsItsNumbersRelativeToTheNewParentAndItsClicks) {
    int clicks = 0;
    FormEvents events;
    events.clicked["钮"] = [&](Window&) { ++clicks; };
    auto window = toolkit().loadWindow(sampleForm(), std::move(events));
    Window& w = *window;
    w.setVisible(true);
    w.setParent("钮", "栏");
    w.setTop("钮", 5);
    w.setLeft("钮", 20);
    EXPECT_EQ(driver->parentOf(w, "钮"), "栏");
    EXPECT_TRUE(sameRect(w.geometry("钮"), Rect{20, 5, 60, 22})) << show(w.geometry("钮"));
    driver->click(w, "钮");
    EXPECT_EQ(clicks, 1) << "the status bar hands the click on";

    w.setParent("链", "栏");
    EXPECT_EQ(driver->parentOf(w, "链"), "栏");
    EXPECT_TRUE(sameRect(w.geometry("链"), Rect{200, 19, 80, 16})) << show(w.geometry("链"));

    w.setParent("钮", "没有");  // no such parent: nothing happens
    EXPECT_EQ(driver->parentOf(w, "钮"), "栏");
}

TEST_P(ToolkitTable, TimersTickAtTheirIntervalUntilSetToZero) {
    int ticks = 0;
    FormEvents events;
    events.ticked["钟"] = [&](Window&) { ++ticks; };
    auto window = toolkit().loadWindow(sampleForm(), std::move(events));
    EXPECT_EQ(window->timerInterval("钟"), 0);
    window->setTimerInterval("钟", 20);
    EXPECT_EQ(window->timerInterval("钟"), 20);
    EXPECT_TRUE(driver->waitUntil([&] { return ticks >= 2; }));
    window->setTimerInterval("钟", 0);
    EXPECT_EQ(window->timerInterval("钟"), 0);
    const int stoppedAt = ticks;
    driver->waitFor(100);
    EXPECT_EQ(ticks, stoppedAt);
    window->setTimerInterval("框", 20);  // not a timer
    EXPECT_EQ(window->timerInterval("框"), 0);
}

// The menu of a row: asked for on the row, it names the row; the menu shows
// the items as plain text and gives the index of the one chosen.
TEST_P(ToolkitTable, ARowsMenuNamesTheRowAndGivesTheItemChosen) {
    std::vector<int> rows;
    std::vector<int> chosen;
    FormEvents events;
    events.rowContextMenu["表"] = [&](Window& w, const RowContextEvent& event) {
        rows.push_back(event.row);
        chosen.push_back(w.popupMenu({"允许 a&b.example", "复制此行"}, event.screenX, event.screenY));
    };
    auto window = toolkit().loadWindow(sampleForm(), std::move(events));
    window->setVisible(true);
    for (const char* time : {"9点5分3秒", "9点5分4秒", "9点5分5秒"}) window->appendReportRow("表", {time, "curl", "已屏蔽"});

    driver->answerNextMenu(1);
    driver->askRowMenu(*window, "表", 2);
    driver->answerNextMenu(-1);
    driver->askRowMenu(*window, "表", 0);
    EXPECT_EQ(rows, (std::vector<int>{2, 0}));
    EXPECT_EQ(chosen, (std::vector<int>{1, -1}));
}

TEST_P(ToolkitTable, TheClipboardTakesTheText) {
    toolkit().setClipboardText("9点5分3秒\tfirefox (42)\tads.example\t已经屏蔽");
    EXPECT_EQ(driver->clipboardText(), "9点5分3秒\tfirefox (42)\tads.example\t已经屏蔽");
}

}  // namespace tarnwick::testing
