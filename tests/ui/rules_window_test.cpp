#include <gtest/gtest.h>

#include "../app/program_fixture.h"
#include "ui/forms.h"
#include "ui/rules_window.h"

namespace tarnwick {
namespace {

using testing::makeListFile;
using testing::ProgramFixture;

using Items = std::vector<std::string>;

// The program started with white and black lists on disk; `edit` runs inside
// the rules window opened from the main window.
class RulesWindowTest : public ::testing::Test, public ProgramFixture {
protected:
    RulesWindowTest() {
        os.files.files[path("white.db")] = makeListFile({"w1.test", "w2.test"});
        os.files.files[path("black.db")] = makeListFile({"b1.test", "b2.test", "b3.test", "b4.test", "b5.test"});
    }

    void edit(std::function<void(MemoryWindow&)> script) {
        if (!program) start();
        toolkit.modalScripts.push_back(std::move(script));
        mainWindow().click("标签4");
    }

    static Items items(MemoryWindow& w, const char* list) {
        Items result;
        for (int i = 0; i < w.listCount(list); ++i) result.push_back(w.listItem(list, i));
        return result;
    }

    // What the next opening of the window would show.
    Items stored(ListKind kind) {
        Items result;
        edit([&](MemoryWindow& w) { result = items(w, kind == ListKind::White ? "列表框1" : "列表框2"); });
        return result;
    }

    void answer(std::optional<std::string> text, std::function<void()> whileOpen = {}) {
        toolkit.inputAnswers.push_back({std::move(text), std::move(whileOpen)});
    }
};

TEST(RulesWindowForm, PanelsAndPrompts) {
    const FormSpec f = rulesWindowForm();
    EXPECT_EQ(f.width, 384);
    EXPECT_EQ(f.height, 309);
    EXPECT_TRUE(f.visibleAtCreation);
    EXPECT_FALSE(f.sizeable || f.minimiseButton || f.maximiseButton);
    for (ListKind kind : {ListKind::White, ListKind::Black}) {
        const ListPanel& p = listPanel(kind);
        for (const char* name : {p.groupBox, p.listBox, p.addButton, p.modifyButton, p.deleteButton})
            ASSERT_TRUE(f.find(name)) << name;
        EXPECT_EQ(f.find(p.listBox)->parent, p.groupBox);
        EXPECT_EQ(f.find(p.addButton)->caption, "添加");
        EXPECT_EQ(f.find(p.modifyButton)->caption, "修改");
        EXPECT_EQ(f.find(p.deleteButton)->caption, "删除");
        // Add, Modify, Delete from left to right
        EXPECT_LT(f.find(p.addButton)->left, f.find(p.modifyButton)->left);
        EXPECT_LT(f.find(p.modifyButton)->left, f.find(p.deleteButton)->left);
    }
    EXPECT_EQ(listPanel(ListKind::White).listBox, std::string("列表框1"));
    EXPECT_EQ(listPanel(ListKind::Black).listBox, std::string("列表框2"));
    EXPECT_EQ(listPanel(static_cast<ListKind>(7)).listBox, std::string("列表框2"));
    EXPECT_EQ(inputPrompt(listPanel(ListKind::White)),
              "输入允许访问的网站 \r\n例如： *.example.com 或 www.example.com \r\n小提示： *号代表任何字符 ");
    EXPECT_EQ(inputPrompt(listPanel(ListKind::Black)).substr(0, 30), "输入需要屏蔽的网站 \r\n");
}

TEST_F(RulesWindowTest, OpensWithBothListsInFileOrder) {
    edit([](MemoryWindow& w) {
        EXPECT_EQ(items(w, "列表框1"), (Items{"w1.test", "w2.test"}));
        EXPECT_EQ(items(w, "列表框2").size(), 5u);
        EXPECT_EQ(w.listSelection("列表框1"), -1);
    });
}

TEST_F(RulesWindowTest, AddAppendsSavesAndAppliesToTheNextPacket) {
    start();
    EXPECT_EQ(packet("new.test"), Decision::Pass);
    answer("new.test");
    edit([](MemoryWindow& w) {
        w.click("按钮6");
        EXPECT_EQ(items(w, "列表框2").back(), "new.test");
    });
    ASSERT_EQ(toolkit.inputs.size(), 1u);
    EXPECT_EQ(toolkit.inputs[0].title, "输入需要屏蔽的网站");
    EXPECT_EQ(toolkit.inputs[0].prompt, inputPrompt(listPanel(ListKind::Black)));
    EXPECT_EQ(toolkit.inputs[0].initialText, "");
    EXPECT_EQ(packet("new.test"), Decision::Block);
    EXPECT_EQ(stored(ListKind::Black), (Items{"b1.test", "b2.test", "b3.test", "b4.test", "b5.test", "new.test"}));
}

TEST_F(RulesWindowTest, AddWithNothingTypedOrCancelledChangesNothing) {
    answer("");
    answer(std::nullopt);
    edit([](MemoryWindow& w) {
        w.click("按钮1");
        w.click("按钮1");
        EXPECT_EQ(w.listCount("列表框1"), 2);
    });
    EXPECT_FALSE(log->has("writeWholeFile"));
}

TEST_F(RulesWindowTest, AddOfAnEntryAlreadyThereKeepsBoth) {
    answer("w1.test");
    edit([](MemoryWindow& w) { w.click("按钮1"); });
    EXPECT_EQ(stored(ListKind::White), (Items{"w1.test", "w2.test", "w1.test"}));
}

TEST_F(RulesWindowTest, ModifyOrDeleteWithoutSelectionTellsTheUser) {
    edit([](MemoryWindow& w) {
        w.click("按钮2");
        w.click("按钮4");
    });
    ASSERT_EQ(toolkit.messages.size(), 2u);
    EXPECT_EQ(toolkit.messages[0].text, "请选择需要修改的网站");
    EXPECT_EQ(toolkit.messages[0].title, "提示");
    EXPECT_EQ(toolkit.messages[1].text, "请选择需要删除的网站");
    EXPECT_EQ(toolkit.messages[1].title, "提示");
    EXPECT_TRUE(toolkit.inputs.empty());
    EXPECT_FALSE(log->has("writeWholeFile"));
}

TEST_F(RulesWindowTest, ModifyReplacesTheSelectedEntry) {
    answer("w9.test");
    edit([](MemoryWindow& w) {
        w.setListSelection("列表框1", 1);
        w.click("按钮2");
    });
    EXPECT_EQ(toolkit.inputs[0].initialText, "w2.test");
    EXPECT_EQ(toolkit.inputs[0].title, "输入允许访问的网站");
    EXPECT_EQ(stored(ListKind::White), (Items{"w1.test", "w9.test"}));
    EXPECT_EQ(packet("w9.test"), Decision::Pass);
    EXPECT_EQ(rows.back().content, "w9.test自定义白名单");
}

TEST_F(RulesWindowTest, ModifyConfirmedEmptyKeepsTheEntryAndSavesNothing) {
    answer("");
    edit([](MemoryWindow& w) {
        w.setListSelection("列表框1", 0);
        w.click("按钮2");
        EXPECT_EQ(items(w, "列表框1"), (Items{"w1.test", "w2.test"}));
    });
    EXPECT_FALSE(log->has("writeWholeFile"));
}

TEST_F(RulesWindowTest, ModifyCancelledSavesTheSameEntriesAgain) {
    const std::string before = os.files.files[path("white.db")];
    answer(std::nullopt);
    edit([](MemoryWindow& w) {
        w.setListSelection("列表框1", 0);
        w.click("按钮2");
    });
    EXPECT_TRUE(log->has("writeWholeFile /opt/tw/white.db"));
    EXPECT_NE(os.files.files[path("white.db")], before);  // freshly scrambled
    EXPECT_EQ(stored(ListKind::White), (Items{"w1.test", "w2.test"}));
}

TEST_F(RulesWindowTest, DeleteOfAMiddleItemSelectsTheOneThatMovedUp) {
    edit([](MemoryWindow& w) {
        w.setListSelection("列表框2", 2);
        w.click("按钮4");
        EXPECT_EQ(items(w, "列表框2"), (Items{"b1.test", "b2.test", "b4.test", "b5.test"}));
        EXPECT_EQ(w.listSelection("列表框2"), 2);
    });
    EXPECT_EQ(stored(ListKind::Black), (Items{"b1.test", "b2.test", "b4.test", "b5.test"}));
    EXPECT_EQ(packet("b3.test"), Decision::Pass);
    EXPECT_EQ(packet("b4.test"), Decision::Block);
}

TEST_F(RulesWindowTest, DeletingTheLastItemsLeavesNoSelectionAndAnEmptyList) {
    edit([](MemoryWindow& w) {
        w.setListSelection("列表框1", 1);
        w.click("按钮3");
        EXPECT_EQ(w.listSelection("列表框1"), -1);
        w.setListSelection("列表框1", 0);
        w.click("按钮3");
        EXPECT_EQ(w.listCount("列表框1"), 0);
    });
    EXPECT_EQ(os.files.files[path("white.db")], "");
    EXPECT_TRUE(stored(ListKind::White).empty());
    EXPECT_EQ(state().rules.customWhiteText.text(), "");
}

TEST_F(RulesWindowTest, WhiteEditsLeaveTheBlackListUntouched) {
    const std::string black = os.files.files[path("black.db")];
    answer("w3.test");
    edit([](MemoryWindow& w) {
        w.click("按钮1");
        w.setListSelection("列表框1", 0);
        w.click("按钮3");
        EXPECT_EQ(w.listCount("列表框2"), 5);
    });
    EXPECT_EQ(os.files.files[path("black.db")], black);
    EXPECT_FALSE(log->has("writeWholeFile /opt/tw/black.db"));
    EXPECT_EQ(state().rules.customBlackText.text(), "b1.testb2.testb3.testb4.testb5.test");
}

TEST_F(RulesWindowTest, AFailedSaveIsReportedAndTheListKeepsTheEdit) {
    os.files.failWrites = true;
    answer("new.test");
    edit([](MemoryWindow& w) {
        w.click("按钮6");
        EXPECT_EQ(items(w, "列表框2").back(), "new.test");
    });
    ASSERT_EQ(toolkit.messages.size(), 1u);
    EXPECT_EQ(toolkit.messages[0].text, "规则保存失败，请检查程序目录是否可写。");
    EXPECT_EQ(toolkit.messages[0].title, "提示");
}

TEST_F(RulesWindowTest, AChangeAppliesToAPacketArrivingWhileTheWindowIsStillOpen) {
    std::optional<Decision> insideBox;
    std::optional<Decision> afterSave;
    // The first packet arrives inside the input box: the list is not changed yet.
    answer("late.test", [&] { insideBox = packet("late.test"); });
    edit([&](MemoryWindow& w) {
        w.click("按钮6");
        afterSave = packet("late.test");
    });
    EXPECT_EQ(insideBox, Decision::Pass);
    EXPECT_EQ(afterSave, Decision::Block);
}

TEST_F(RulesWindowTest, ModifyWhoseSelectionVanishedInsideTheBoxChangesNothing) {
    // Another click inside the input box deletes the selected last item.
    edit([this](MemoryWindow& w) {
        w.setListSelection("列表框1", 1);
        answer("w9.test", [&w] { w.click("按钮3"); });
        w.click("按钮2");
        EXPECT_EQ(items(w, "列表框1"), (Items{"w1.test"}));
    });
    EXPECT_EQ(stored(ListKind::White), (Items{"w1.test"}));
}

// A click on one of the window's buttons that arrives while a save runs is
// ignored: the list boxes keep the saved edit only, and the files and the
// in-memory lists end equal to them.
struct ClickDuringSaveCase {
    const char* name;
    const char* button;           // the edit whose save runs
    const char* clickedInsideIt;  // the button clicked while it saves
    Items white;                  // both lists afterwards
    Items black;
    friend void PrintTo(const ClickDuringSaveCase& c, std::ostream* os) { *os << c.name; }
};

class ClickDuringSaveTest : public RulesWindowTest, public ::testing::WithParamInterface<ClickDuringSaveCase> {};

TEST_P(ClickDuringSaveTest, IsIgnoredAndTheFilesEqualTheLists) {
    const ClickDuringSaveCase& c = GetParam();
    answer("new.test");
    answer("late.test");  // what an add that ran inside the save would take
    Items white, black;
    bool clicked = false;
    edit([&](MemoryWindow& w) {
        w.setListSelection("列表框1", 0);
        w.setListSelection("列表框2", 0);
        toolkit.onProcessPendingEvents = [&] {
            if (clicked) return;
            clicked = true;
            w.click(c.clickedInsideIt);
        };
        w.click(c.button);
        toolkit.onProcessPendingEvents = nullptr;
        white = items(w, "列表框1");
        black = items(w, "列表框2");
    });
    ASSERT_TRUE(clicked);
    EXPECT_EQ(white, c.white);
    EXPECT_EQ(black, c.black);
    EXPECT_TRUE(toolkit.messages.empty());
    auto joined = [](const Items& list) {
        std::string text;
        for (const auto& entry : list) text += entry;
        return text;
    };
    EXPECT_EQ(state().rules.customWhiteText.text(), joined(white));
    EXPECT_EQ(state().rules.customBlackText.text(), joined(black));
    EXPECT_EQ(stored(ListKind::White), white);
    EXPECT_EQ(stored(ListKind::Black), black);
}

INSTANTIATE_TEST_SUITE_P(
    Edits, ClickDuringSaveTest,
    ::testing::ValuesIn(std::vector<ClickDuringSaveCase>{
        {"DeleteDuringAdd", "按钮6", "按钮4", {"w1.test", "w2.test"},
         {"b1.test", "b2.test", "b3.test", "b4.test", "b5.test", "new.test"}},
        {"AddDuringDelete", "按钮3", "按钮1", {"w2.test"},
         {"b1.test", "b2.test", "b3.test", "b4.test", "b5.test"}},
        {"DeleteDuringModify", "按钮5", "按钮4", {"w1.test", "w2.test"},
         {"new.test", "b2.test", "b3.test", "b4.test", "b5.test"}},
        // The other list's buttons wait too.
        {"OtherListsAddDuringAdd", "按钮6", "按钮1", {"w1.test", "w2.test"},
         {"b1.test", "b2.test", "b3.test", "b4.test", "b5.test", "new.test"}},
    }),
    [](const ::testing::TestParamInfo<ClickDuringSaveCase>& info) { return std::string(info.param.name); });

// An add clicked while the window loads the lists would save a list box that
// is not filled yet, and the file would lose the entries not loaded.
TEST_F(RulesWindowTest, AClickWhileTheListsLoadIsIgnored) {
    start();
    answer("late.test");
    bool clicked = false;
    toolkit.onProcessPendingEvents = [&] {
        MemoryWindow* rules = toolkit.findWindow("RulesWindow");
        if (clicked || !rules) return;
        clicked = true;
        rules->click("按钮1");
    };
    Items white;
    edit([&](MemoryWindow& w) { white = items(w, "列表框1"); });
    toolkit.onProcessPendingEvents = nullptr;
    ASSERT_TRUE(clicked);
    EXPECT_TRUE(toolkit.inputs.empty());
    EXPECT_EQ(white, (Items{"w1.test", "w2.test"}));
    EXPECT_FALSE(log->has("writeWholeFile"));
    EXPECT_EQ(stored(ListKind::White), (Items{"w1.test", "w2.test"}));
}

}  // namespace
}  // namespace tarnwick
