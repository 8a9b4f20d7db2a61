#include "window/service_window.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "settings/maker_site.h"
#include "app/startup.h"
#include "platform/memory/memory_os_services.h"
#include "platform/memory/memory_toolkit.h"
#include "service_pipes.h"
#include "settings/settings.h"
#include "settings/update_checker.h"
#include "ui/forms.h"
#include "ui/main_window.h"
#include "ui/rules_window.h"

namespace tarnwick {
namespace {

using Entries = std::vector<std::string>;
constexpr const char* Site = "http://maker.example";

// One desktop user's window joined to the hub in memory.
struct Desktop {
    MemoryToolkit toolkit;
    MemoryOsServices os;
    std::string dataDate;
    std::shared_ptr<Pipe> toService = std::make_shared<Pipe>();
    std::shared_ptr<Pipe> toWindow = std::make_shared<Pipe>();
    std::optional<ClientId> id;
    PipeEnd* end = nullptr;
    std::unique_ptr<ServiceWindow> window;
    WindowBlockLog log;
    std::unique_ptr<Window> main;

    MemoryWindow& mainWindow() { return static_cast<MemoryWindow&>(*main); }
    Entries listBox(Window& w, ListKind kind) {
        Entries items;
        const char* box = listPanel(kind).listBox;
        for (int i = 0; i < w.listCount(box); ++i) items.push_back(w.listItem(box, i));
        return items;
    }
};

class ServiceWindowTest : public ::testing::Test {
protected:
    // Starts a window; `reach` and `permitted` say how far it gets.
    Desktop& start(ServiceReach reach = ServiceReach::Reached, bool permitted = true, bool claimed = true) {
        auto desktop = std::make_unique<Desktop>();
        Desktop& d = *desktop;
        d.os.arguments = {};
        ServiceWindow::Options options;
        options.makerSite = Site;
        options.dataDate = &d.dataDate;
        options.claimWindow = [claimed] { return claimed; };
        options.open = [this, &d, reach, permitted](SessionEvents events) {
            if (reach != ServiceReach::Reached) return ServiceOpening{nullptr, reach};
            d.id = hub.admit(std::make_unique<PipeEnd>(d.toService, d.toWindow), permitted);
            auto end = std::make_unique<PipeEnd>(d.toWindow, d.toService);
            d.end = end.get();
            return ServiceOpening{std::make_unique<ServiceSession>(std::move(end), std::move(events)),
                                  ServiceReach::Reached};
        };
        d.window = std::make_unique<ServiceWindow>(d.toolkit, d.os, options);
        FormEvents events;
        events.created = [&d](Window& w) {
            d.log.window = &w;
            d.window->start(w, d.log);
        };
        events.clicked[AutostartCheckBox] = [&d](Window& w) { d.window->onAutostartClicked(w); };
        events.clicked[UpdateCheckBox] = [&d](Window& w) { d.window->onUpdateClicked(w); };
        events.clicked["标签4"] = [&d](Window& w) { d.window->openRulesWindow(w); };
        d.main = d.toolkit.loadWindow(mainWindowForm(Site), events);
        desktops.push_back(std::move(desktop));
        pump();
        return d;
    }

    // Every side reads what waits until nothing moves.
    void pump() {
        for (int round = 0; round < 1000; ++round) {
            bool moved = false;
            for (auto& d : desktops) {
                if (hub_ && d->id && !d->toService->bytes.empty()) {
                    hub_->onReadable(*d->id);
                    moved = true;
                }
                if (hub_ && d->id) hub_->onWritable(*d->id);
                ServiceSession* session = d->window ? d->window->session() : nullptr;
                if (session && !session->hasEnded() && (!d->toWindow->bytes.empty() || d->toWindow->writerClosed)) {
                    session->onReadable();
                    moved = true;
                }
            }
            if (!moved) return;
        }
        FAIL() << "the sides never went quiet";
    }

    static std::vector<std::string> texts(const std::vector<MemoryToolkit::Message>& messages) {
        std::vector<std::string> found;
        for (const auto& m : messages) found.push_back(m.title + ": " + m.text);
        return found;
    }

    MemoryStore store;
    std::unique_ptr<ServiceHub> hub_ = std::make_unique<ServiceHub>(store);
    ServiceHub& hub = *hub_;
    std::vector<std::unique_ptr<Desktop>> desktops;
};

TEST_F(ServiceWindowTest, ShowsTheServicesStateSettingsAndRowsFromTheConnectOn) {
    store.state_ = {"", "2026-07-18", true, true};
    hub.publishRow({"1", "early (1)", "x", "已经屏蔽", "x", false});  // before the window: never shown
    Desktop& d = start();
    hub.publishRow({"9点5分1秒", "curl (7)", "ads.example自定义黑名单", "已经屏蔽", "ads.example", false});
    pump();
    MemoryWindow& w = d.mainWindow();
    EXPECT_FALSE(w.isClosed());
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.statusPartText(StatusBarControl, 0), std::string(StatusTextPrefix) + "2026-07-18");
    EXPECT_EQ(d.dataDate, "2026-07-18");
    EXPECT_TRUE(w.isChecked(AutostartCheckBox));
    EXPECT_TRUE(w.isChecked(UpdateCheckBox));
    EXPECT_EQ(w.timerInterval(UpdateTimer), UpdateTimerInterval);
    EXPECT_TRUE(w.hasTrayIcon());
    ASSERT_EQ(w.reportRowCount(BlockLogControl), 1);
    EXPECT_EQ(w.reportRow(BlockLogControl, 0),
              (Entries{"9点5分1秒", "curl (7)", "ads.example自定义黑名单", "已经屏蔽"}));
    EXPECT_EQ(d.log.hosts().host(0), "ads.example");
    EXPECT_TRUE(d.toolkit.messages.empty());

    // Another window turns the update notice off: the box follows, the
    // timer started at the start stays.
    store.state_.updateNotice = false;
    hub.publishState();
    pump();
    EXPECT_FALSE(w.isChecked(UpdateCheckBox));
    EXPECT_EQ(w.timerInterval(UpdateTimer), UpdateTimerInterval);
}

TEST_F(ServiceWindowTest, AWindowThatCannotWorkWithTheServiceSaysWhyAndCloses) {
    struct Case {
        const char* name;
        ServiceReach reach;
        bool permitted;
        bool claimed;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"the socket is closed to the user", ServiceReach::NotPermitted, true, true,
         std::string("Orvandel: ") + NotPermittedMessage},
        {"the service refuses the user", ServiceReach::Reached, false, true,
         std::string("Orvandel: ") + NotPermittedMessage},
        {"no service", ServiceReach::NotRunning, true, true, std::string("Orvandel: ") + ServiceNotRunningMessage},
        {"a window of this session runs", ServiceReach::Reached, true, false,
         std::string("Orvandel: ") + AlreadyRunningMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop& d = start(c.reach, c.permitted, c.claimed);
        EXPECT_TRUE(d.mainWindow().isClosed());
        EXPECT_EQ(texts(d.toolkit.messages), Entries{c.expected});
        EXPECT_TRUE(d.os.openedAddresses.empty());
    }
}

TEST_F(ServiceWindowTest, AServiceThatFailedToStartShowsItsFaultThenTheMakersPage) {
    store.state_.startupFault = "数据库文件损坏";
    Desktop& d = start();
    EXPECT_TRUE(d.mainWindow().isClosed());
    EXPECT_EQ(texts(d.toolkit.messages), Entries{"Orvandel: 数据库文件损坏"});
    EXPECT_EQ(d.os.openedAddresses, Entries{std::string(Site) + MakerPagePath});
}

TEST_F(ServiceWindowTest, TheServiceGoneTheWindowSaysSoAndTheLogStops) {
    Desktop& d = start();
    hub.publishRow({"1", "curl (1)", "ads.example自定义黑名单", "已经屏蔽", "ads.example", false});
    pump();
    EXPECT_EQ(d.mainWindow().reportRowCount(BlockLogControl), 1);
    hub_.reset();  // the service stops: every connection closes
    pump();
    EXPECT_TRUE(d.mainWindow().isClosed());
    EXPECT_EQ(texts(d.toolkit.messages), Entries{std::string("Orvandel: ") + ServiceStoppedMessage});
    EXPECT_EQ(d.log.hosts().size(), 1u);
}

TEST_F(ServiceWindowTest, RulesWindowChangesGoAsOperationsAndEveryOpenRulesWindowFollows) {
    Desktop& first = start();
    Desktop& second = start();
    std::vector<Entries> firstSaw;
    // The first user's rules window stays open while the second user's
    // window deletes "b.example"; then the first modifies the entry as it
    // chose it before that.
    first.toolkit.modalScripts.push_back([&](MemoryWindow& rules) {
        firstSaw.push_back(first.listBox(rules, ListKind::White));
        rules.setListSelection(listPanel(ListKind::White).listBox, 1);
        first.toolkit.inputAnswers.push_back({"bb.example", [&] {
                                                  second.window->deleteEntry(ListKind::White, 1, "b.example");
                                                  pump();
                                                  firstSaw.push_back(first.listBox(rules, ListKind::White));
                                              }});
        rules.click(listPanel(ListKind::White).modifyButton);
        pump();
        // Then an entry added from this window shows in it.
        first.toolkit.inputAnswers.push_back({"new.example", nullptr});
        rules.click(listPanel(ListKind::Black).addButton);
        pump();
        firstSaw.push_back(first.listBox(rules, ListKind::Black));
    });
    first.mainWindow().click("标签4");
    ASSERT_EQ(firstSaw.size(), 3u);
    EXPECT_EQ(firstSaw[0], (Entries{"a.example", "b.example", "c.example"}));
    EXPECT_EQ(firstSaw[1], (Entries{"a.example", "c.example"}));
    EXPECT_EQ(firstSaw[2], (Entries{"ads.example", "new.example"}));
    EXPECT_EQ(texts(first.toolkit.messages), Entries{std::string("提示: ") + EntryChangedMessage});
    EXPECT_EQ(store.lists_.white, (Entries{"a.example", "c.example"}));
    EXPECT_EQ(store.lists_.black, (Entries{"ads.example", "new.example"}));
}

TEST_F(ServiceWindowTest, DeletingKeepsTheSelectionOnTheEntryThatMovedUp) {
    Desktop& d = start();
    Entries after;
    int selection = -2;
    d.toolkit.modalScripts.push_back([&](MemoryWindow& rules) {
        const char* box = listPanel(ListKind::White).listBox;
        rules.setListSelection(box, 0);
        rules.click(listPanel(ListKind::White).deleteButton);
        pump();
        after = d.listBox(rules, ListKind::White);
        selection = rules.listSelection(box);
    });
    d.mainWindow().click("标签4");
    EXPECT_EQ(after, (Entries{"b.example", "c.example"}));
    EXPECT_EQ(selection, 0);
}

TEST_F(ServiceWindowTest, RowMenuAndSettingsGoToTheServiceAndItsFailuresShow) {
    store.lists_ = {{}, {"ads.example"}};
    Desktop& d = start();
    d.window->putHostOn(ListKind::White, "ads.example");
    pump();
    EXPECT_EQ(store.lists_.white, Entries{"ads.example"});
    EXPECT_EQ(store.lists_.black, Entries{});

    store.settingOutcome = OperationOutcome::AutostartNotProtected;
    d.mainWindow().click(AutostartCheckBox);
    pump();
    EXPECT_TRUE(store.state_.autostart);
    EXPECT_TRUE(d.mainWindow().isChecked(AutostartCheckBox));

    store.failSaves = true;
    d.window->putHostOn(ListKind::Black, "ads.example");
    pump();
    EXPECT_EQ(texts(d.toolkit.messages),
              (Entries{std::string("Orvandel: ") + AutostartNotProtectedMessage,
                       std::string("提示: ") + SaveFailedMessage}));
}

}  // namespace
}  // namespace tarnwick
