#include <gtest/gtest.h>

#include "platform/memory/memory_interceptor.h"
#include "platform/memory/memory_os_services.h"
#include "platform/memory/memory_toolkit.h"
#include "../toolkit/toolkit_table.h"

namespace tarnwick {
namespace {

FormSpec smallForm() {
    FormSpec f;
    f.name = "Small";
    f.width = 200;
    f.height = 100;
    ControlDescription list;
    list.name = "list";
    list.kind = ControlKind::ListBox;
    ControlDescription box;
    box.name = "box";
    box.kind = ControlKind::CheckBox;
    ControlDescription timer;
    timer.name = "timer";
    timer.kind = ControlKind::Timer;
    f.controls = {list, box, timer};
    return f;
}

TEST(MemoryWindow, ListBoxSelectionBehavesLikeARealListBox) {
    MemoryToolkit toolkit;
    auto window = toolkit.loadWindow(smallForm(), {});
    for (const char* item : {"a", "b", "c"}) window->appendListItem("list", item);
    window->setListSelection("list", 3);  // at the end: none
    EXPECT_EQ(window->listSelection("list"), -1);
    window->setListSelection("list", 1);
    window->deleteListItem("list", 0);  // later items move up, selection with them
    EXPECT_EQ(window->listSelection("list"), 0);
    EXPECT_EQ(window->listItem("list", 0), "b");
    window->deleteListItem("list", 0);
    EXPECT_EQ(window->listSelection("list"), -1);
}

TEST(MemoryWindow, EventsFireOnlyWhenTheyWouldOnTheDesktop) {
    MemoryToolkit toolkit;
    FormEvents events;
    int clicks = 0, ticks = 0;
    bool checkedWhenClicked = false;
    events.clicked["box"] = [&](Window& w) {
        ++clicks;
        checkedWhenClicked = w.isChecked("box");
    };
    events.ticked["timer"] = [&](Window&) { ++ticks; };
    auto owned = toolkit.loadWindow(smallForm(), events);
    auto& w = static_cast<MemoryWindow&>(*owned);

    EXPECT_FALSE(w.tick("timer"));  // stopped
    w.setTimerInterval("timer", 10);
    EXPECT_TRUE(w.tick("timer"));
    EXPECT_TRUE(w.click("box"));
    EXPECT_TRUE(checkedWhenClicked);  // the box changes before the handler
    w.setChecked("box", false);       // from code: no handler
    EXPECT_EQ(clicks, 1);
    w.close();
    EXPECT_FALSE(w.click("box"));
    EXPECT_FALSE(w.tick("timer"));
    EXPECT_EQ(ticks, 1);

    w.geometry("nothing");
    EXPECT_EQ(w.unknownControls, std::vector<std::string>{"nothing"});
}

TEST(MemoryToolkit, BoxesTakeQueuedAnswersAndRunWorkInsideThem) {
    MemoryToolkit toolkit;
    bool ranInside = false;
    toolkit.inputAnswers.push_back({std::string("typed"), [&] { ranInside = true; }});
    toolkit.inputAnswers.push_back({std::nullopt, {}});
    std::string text = "before";
    EXPECT_TRUE(toolkit.inputBox("p", "t", text));
    EXPECT_TRUE(ranInside);
    EXPECT_EQ(text, "typed");
    EXPECT_FALSE(toolkit.inputBox("p", "t", text));  // cancelled: keeps its value
    EXPECT_EQ(text, "typed");
    EXPECT_FALSE(toolkit.inputBox("p", "t", text));  // nothing queued: cancelled
    EXPECT_EQ(toolkit.inputs.size(), 3u);
    EXPECT_EQ(toolkit.inputs[1].initialText, "typed");
}

TEST(MemoryToolkit, ModalWindowRunsItsScriptAndIsGoneAfterwards) {
    MemoryToolkit toolkit;
    auto owner = toolkit.loadWindow(smallForm(), {});
    FormEvents events;
    bool created = false;
    events.created = [&](Window&) { created = true; };
    bool scripted = false;
    toolkit.modalScripts.push_back([&](MemoryWindow& w) {
        scripted = created && w.isVisible() == w.form().visibleAtCreation;
    });
    FormSpec form = smallForm();
    form.name = "Modal";
    toolkit.loadModal(form, events, *owner);
    EXPECT_TRUE(scripted);
    EXPECT_FALSE(toolkit.findWindow("Modal"));
    EXPECT_TRUE(toolkit.log->has("loadModal Modal over Small"));
}

TEST(MemoryOsServices, HttpAnswersWaitForTheTest) {
    MemoryOsServices os;
    std::vector<std::string> answers;
    os.httpGet("http://a.test/x", 100, [&](std::string body) { answers.push_back(body); });
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(os.deliverHttp("body"));
    EXPECT_EQ(answers, std::vector<std::string>{"body"});
    EXPECT_FALSE(os.deliverHttp("again"));  // exactly once
}

TEST(MemoryInterceptor, PacketsReachOnlyAStartedLivingInterceptor) {
    auto script = std::make_shared<MemoryInterceptorScript>();
    auto interceptor = memoryInterceptorFactory(script)();
    EXPECT_FALSE(script->raise("GET / HTTP/1.1\r\n"));
    interceptor->start([](const InterceptedConnection& c, const InterceptedPacket& p) {
        return c.callerText() == "app" && p.packetText() == "data" ? Decision::Block : Decision::Pass;
    });
    EXPECT_EQ(script->raise("data", "app"), Decision::Block);
    interceptor.reset();
    EXPECT_EQ(script->destroyed, 1);
    EXPECT_FALSE(script->raise("data", "app"));
}

}  // namespace
}  // namespace tarnwick

// ---- the toolkit table, against the in-memory toolkit

namespace tarnwick::testing {
namespace {

class MemoryDriver : public ToolkitDriver {
public:
    Toolkit& toolkit() override { return toolkit_; }
    std::string parentOf(Window& window, const std::string& control) override {
        return static_cast<MemoryWindow&>(window).parentOf(control);
    }
    std::optional<Rect> dockedPlace(Window&, const std::string&) override { return std::nullopt; }
    void click(Window& window, const std::string& control) override {
        static_cast<MemoryWindow&>(window).click(control);
    }
    void askRowMenu(Window& window, const std::string& control, int row) override {
        static_cast<MemoryWindow&>(window).rowContextMenu(control, row);
    }
    void answerNextMenu(int index) override {
        // Chosen by the item's text, once the menu shows its items.
        toolkit_.whileMenuOpen = [this, index] {
            const std::vector<std::string>& items = toolkit_.menus.back().items;
            toolkit_.menuChoices.push_front(index >= 0 && index < static_cast<int>(items.size())
                                                ? items[static_cast<std::size_t>(index)]
                                                : std::string());
            toolkit_.whileMenuOpen = nullptr;
        };
    }
    std::string clipboardText() override { return toolkit_.clipboard; }
    // Time passes in ticks: each round, every running timer ticks once.
    bool waitUntil(const std::function<bool()>& done) override {
        for (int round = 0; round < 1000 && !done(); ++round) passTime();
        return done();
    }
    void waitFor(int) override { passTime(); }

private:
    void passTime() {
        while (!toolkit_.posted.empty()) {
            auto work = std::move(toolkit_.posted.front());
            toolkit_.posted.pop_front();
            if (work) work();
        }
        for (MemoryWindow* window : std::vector<MemoryWindow*>(toolkit_.windows))
            for (const ControlDescription& c : window->form().controls)
                if (c.kind == ControlKind::Timer) window->tick(c.name);
    }

    MemoryToolkit toolkit_;
};

INSTANTIATE_TEST_SUITE_P(Memory, ToolkitTable,
                         ::testing::Values([]() -> std::unique_ptr<ToolkitDriver> {
                             return std::make_unique<MemoryDriver>();
                         }),
                         oneDriverName);

}  // namespace
}  // namespace tarnwick::testing
