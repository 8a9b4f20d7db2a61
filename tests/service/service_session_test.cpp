#include "service/service_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/service_hub.h"
#include "service_pipes.h"

namespace tarnwick {
namespace {

using Entries = std::vector<std::string>;

// A window's session joined to the hub by two pipes, and what it heard.
struct Window {
    std::shared_ptr<Pipe> toService = std::make_shared<Pipe>();
    std::shared_ptr<Pipe> toWindow = std::make_shared<Pipe>();
    std::optional<ClientId> id;
    PipeEnd* end = nullptr;
    std::unique_ptr<ServiceSession> session;
    std::vector<std::string> heard;  // events in order
    std::vector<LogRow> rows;
    std::optional<SessionEnd> ended;
    std::string endMessage;

    SessionEvents events() {
        SessionEvents e;
        e.accepted = [this] { heard.push_back("accepted"); };
        e.stateChanged = [this](const ServiceState& s) { heard.push_back("state " + s.dataDate); };
        e.listChanged = [this](ListKind kind) {
            heard.push_back(kind == ListKind::White ? "white" : "black");
        };
        e.row = [this](const LogRow& row) {
            rows.push_back(row);
            heard.push_back("row " + row.caller);
        };
        e.ended = [this](SessionEnd why, const std::string& message) {
            ended = why;
            endMessage = message;
        };
        return e;
    }
};

class SessionTest : public ::testing::Test {
protected:
    Window& connect(bool permitted = true) {
        auto window = std::make_unique<Window>();
        Window& w = *window;
        w.id = hub.admit(std::make_unique<PipeEnd>(w.toService, w.toWindow), permitted);
        auto end = std::make_unique<PipeEnd>(w.toWindow, w.toService);
        w.end = end.get();
        w.session = std::make_unique<ServiceSession>(std::move(end), w.events());
        windows.push_back(std::move(window));
        pump();
        return w;
    }

    // Both sides read what waits until nothing moves.
    void pump() {
        for (int round = 0; round < 1000; ++round) {
            bool moved = false;
            for (auto& w : windows) {
                if (w->id && !w->toService->bytes.empty()) {
                    hub.onReadable(*w->id);
                    moved = true;
                }
                if (w->id) hub.onWritable(*w->id);
                if (w->session && (!w->toWindow->bytes.empty() || w->toWindow->writerClosed) &&
                    !w->session->hasEnded()) {
                    w->session->onReadable();
                    moved = true;
                }
                if (w->session && w->end && w->end->writable) {
                    const std::size_t before = w->toService->bytes.size();
                    w->session->onWritable();
                    moved = moved || w->toService->bytes.size() != before;
                }
            }
            if (!moved) return;
        }
        FAIL() << "the two sides never went quiet";
    }

    MemoryStore store;
    ServiceHub hub{store};
    std::vector<std::unique_ptr<Window>> windows;
};

TEST_F(SessionTest, GreetingGivesStateAndListsThenRowsDecidedSinceTheConnect) {
    hub.publishRow({"1", "before (1)", "x", "已经屏蔽", "x", false});  // nobody connected: lost
    Window& w = connect();
    hub.publishRow({"2", "curl (2)", "ads.example自定义黑名单", "已经屏蔽", "ads.example", false});
    pump();
    EXPECT_TRUE(w.session->isAccepted());
    EXPECT_EQ(w.heard, (Entries{"accepted", "state 2026-07-18", "white", "black", "row curl (2)"}));
    EXPECT_EQ(w.session->lists().white, store.lists_.white);
    EXPECT_EQ(w.session->lists().black, store.lists_.black);
    ASSERT_TRUE(w.session->state());
    EXPECT_EQ(*w.session->state(), store.state_);
    ASSERT_EQ(w.rows.size(), 1u);
    EXPECT_EQ(w.rows[0].host, "ads.example");
    EXPECT_FALSE(w.ended);
}

TEST_F(SessionTest, RefusedPeerEndsWithTheServicesMessageAndNothingElse) {
    Window& w = connect(/*permitted=*/false);
    EXPECT_EQ(w.ended, SessionEnd::Refused);
    EXPECT_EQ(w.endMessage, NotPermittedMessage);
    EXPECT_TRUE(w.heard.empty());
    // Asked after the end: dropped, no answer.
    bool answered = false;
    w.session->addEntry(ListKind::Black, "x.example", [&](OperationOutcome) { answered = true; });
    pump();
    EXPECT_FALSE(answered);
}

TEST_F(SessionTest, LongListsComeInPiecesAndAreTakenWholeOnly) {
    Entries many;
    for (int i = 0; i < 12000; ++i) many.push_back("host-" + std::to_string(i) + ".example");  // > 48 KiB
    store.lists_.black = many;
    Window& w = connect();
    w.toWindow->chunk = 7;  // and every message split anywhere
    EXPECT_EQ(w.session->lists().black, many);
    int blackChanges = static_cast<int>(std::count(w.heard.begin(), w.heard.end(), "black"));
    EXPECT_EQ(blackChanges, 1);

    store.lists_.black = {"only.example"};
    hub.publishLists();
    pump();
    EXPECT_EQ(w.session->lists().black, Entries{"only.example"});
    EXPECT_EQ(std::count(w.heard.begin(), w.heard.end(), "black"), 2);
}

TEST_F(SessionTest, AnEntryAnotherWindowChangedFirstFailsAndBothWindowsShowTheServicesList) {
    Window& first = connect();
    Window& second = connect();
    std::vector<OperationOutcome> outcomes;
    // Both name "b.example" at position 1, as both were sent it.
    first.session->deleteEntry(ListKind::White, 1, "b.example", [&](OperationOutcome o) { outcomes.push_back(o); });
    pump();
    second.session->modifyEntry(ListKind::White, 1, "b.example", "bb.example",
                                [&](OperationOutcome o) { outcomes.push_back(o); });
    pump();
    EXPECT_EQ(outcomes, (std::vector<OperationOutcome>{OperationOutcome::Done, OperationOutcome::EntryChanged}));
    const Entries expected{"a.example", "c.example"};
    EXPECT_EQ(store.lists_.white, expected);
    EXPECT_EQ(first.session->lists().white, expected);
    EXPECT_EQ(second.session->lists().white, expected);
    // The near miss: the same position with the text it holds now.
    second.session->modifyEntry(ListKind::White, 1, "c.example", "cc.example",
                                [&](OperationOutcome o) { outcomes.push_back(o); });
    pump();
    EXPECT_EQ(outcomes.back(), OperationOutcome::Done);
    EXPECT_EQ(first.session->lists().white, (Entries{"a.example", "cc.example"}));
}

TEST_F(SessionTest, TheAnswerFindsTheAskersListsUpToDate) {
    Window& w = connect();
    Entries seenAtAnswer;
    w.session->addEntry(ListKind::Black, "new.example",
                        [&](OperationOutcome) { seenAtAnswer = w.session->lists().black; });
    pump();
    EXPECT_EQ(seenAtAnswer, (Entries{"ads.example", "new.example"}));
}

TEST_F(SessionTest, HostFromARowGoesOnOneListAndOffTheOtherAsOneOperation) {
    store.lists_ = {{"a.example"}, {"ads.example", "*.ads.example"}};
    Window& w = connect();
    std::optional<OperationOutcome> outcome;
    w.session->putHostOn(ListKind::White, "ads.example", [&](OperationOutcome o) { outcome = o; });
    pump();
    EXPECT_EQ(outcome, OperationOutcome::Done);
    EXPECT_EQ(w.session->lists().white, (Entries{"a.example", "ads.example"}));
    EXPECT_EQ(w.session->lists().black, Entries{});
}

TEST_F(SessionTest, SettingsAndFailuresComeBackAsTheServiceSaysThem) {
    Window& w = connect();
    std::vector<OperationOutcome> outcomes;
    auto keep = [&](OperationOutcome o) { outcomes.push_back(o); };
    w.session->changeSetting(ServiceSetting::Autostart, true, keep);
    pump();
    ASSERT_TRUE(w.session->state());
    EXPECT_TRUE(w.session->state()->autostart);
    store.failSaves = true;
    w.session->addEntry(ListKind::White, "x.example", keep);
    w.session->addEntry(ListKind::White, std::string(MaxEntryBytes + 1, 'x'), keep);
    pump();
    EXPECT_EQ(outcomes, (std::vector<OperationOutcome>{OperationOutcome::Done, OperationOutcome::SaveFailed,
                                                        OperationOutcome::EntryTooLong}));
    EXPECT_EQ(w.session->lists().white, store.lists_.white);
}

TEST_F(SessionTest, OperationsWaitWhileTheServiceReadsNothingAndGoWhenItReadsAgain) {
    Window& w = connect();
    w.toService->room = 0;
    std::optional<OperationOutcome> outcome;
    w.session->addEntry(ListKind::Black, "late.example", [&](OperationOutcome o) { outcome = o; });
    pump();
    EXPECT_TRUE(w.end->writable);
    EXPECT_FALSE(outcome);
    w.toService->room = 3;  // a few bytes at a time
    pump();
    EXPECT_EQ(outcome, OperationOutcome::Done);
    EXPECT_FALSE(w.end->writable);
    EXPECT_EQ(w.session->lists().black, (Entries{"ads.example", "late.example"}));
}

TEST_F(SessionTest, ServiceGoneOrUnreadableEndsTheSession) {
    struct Case {
        const char* name;
        std::string bytes;  // sent by the "service" after the greeting
        bool close;
        SessionEnd expected;
    };
    const std::vector<Case> cases{
        {"closed", "", true, SessionEnd::Gone},
        {"a length over the limit", std::string("\x00\x01\x00\x01", 4), false, SessionEnd::Fault},
        {"a message a window never takes", encodeMessage(AddEntry{1, ListKind::White, "x"}), false,
         SessionEnd::Fault},
        {"an answer to nothing asked", encodeMessage(OperationAnswer{77, OperationOutcome::Done}), false,
         SessionEnd::Fault},
        {"a piece that does not continue its list",
         encodeMessage(ListContent{ListKind::White, 9, 4, 2, {"x"}}), false, SessionEnd::Fault},
        {"a second greeting", encodeMessage(HelloAnswer{}), false, SessionEnd::Fault},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto toWindow = std::make_shared<Pipe>();
        auto toService = std::make_shared<Pipe>();
        std::optional<SessionEnd> ended;
        SessionEvents events;
        events.ended = [&](SessionEnd why, const std::string&) { ended = why; };
        ServiceSession session(std::make_unique<PipeEnd>(toWindow, toService), events);
        EXPECT_EQ(toService->bytes, encodeMessage(Hello{}));
        toWindow->bytes = encodeMessage(HelloAnswer{}) + c.bytes;
        toWindow->writerClosed = c.close;
        session.onReadable();
        EXPECT_EQ(ended, c.expected);
        EXPECT_TRUE(session.isAccepted());
    }
}

TEST_F(SessionTest, RowsThatComeWhileAnAnswersBoxIsOpenAreShownInOrder) {
    Window& w = connect();
    // The answer opens a modal box, whose loop reads the next messages.
    w.session->addEntry(ListKind::Black, "x.example", [&](OperationOutcome) {
        hub.publishRow({"3", "inner (3)", "c", "已经屏蔽", "c", false});
        w.session->onReadable();
        w.heard.push_back("box closed");
    });
    hub.publishRow({"1", "before (1)", "c", "已经屏蔽", "c", false});
    pump();
    hub.publishRow({"4", "after (4)", "c", "已经屏蔽", "c", false});
    pump();
    const std::vector<std::string> tail(w.heard.end() - 5, w.heard.end());
    EXPECT_EQ(tail, (Entries{"row before (1)", "black", "row inner (3)", "box closed", "row after (4)"}));
}

}  // namespace
}  // namespace tarnwick
