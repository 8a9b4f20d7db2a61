/*
 * Tests ServiceHub, which sends the service's state, both custom lists and log rows to every
 * connected window, and passes the windows' list and setting operations to a ServiceStore. Each
 * window talks through a FakeConnection over a shared Wire that the test keeps. After the hub
 * destroys a connection, the test can still see what was sent, what the hub watched and that it
 * closed. Window decodes the hub's bytes with MessageReader. MemoryStore counts saves and can run
 * code in the middle of one. A window is admitted, says Hello, gets an answer, state, lists and
 * then rows; each operation is answered to its asker only.
 */
#include "service/service_hub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick {
namespace {

using Entries = std::vector<std::string>;

// The far end of one window's connection, kept by the test after the hub
// takes the connection.
struct Wire {
    std::string incoming;  // sent by the window, not yet read by the hub
    std::string sent;      // sent by the hub
    bool peerClosed = false;
    // Bytes one send takes; 0: the window has stopped reading.
    std::size_t takesPerSend = std::numeric_limits<std::size_t>::max();
    bool watchingReadable = false;
    bool watchingWritable = false;
    bool closed = false;  // the hub let the connection go
};

class FakeConnection : public ServiceConnection {
public:
    explicit FakeConnection(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
    // The hub closes a connection by destroying it, so this flag is how the test sees a close.
    ~FakeConnection() override { wire_->closed = true; }

    // Empty input reads as WouldBlock, or as Closed once peerClosed is set. Otherwise up to room
    // bytes are moved out of incoming.
    IoResult receive(char* into, std::size_t room) override {
        if (wire_->incoming.empty())
            return {wire_->peerClosed ? IoResult::Kind::Closed : IoResult::Kind::WouldBlock, 0};
        const std::size_t n = std::min(room, wire_->incoming.size());
        std::copy_n(wire_->incoming.data(), n, into);
        wire_->incoming.erase(0, n);
        return {IoResult::Kind::Done, n};
    }
    // Takes at most takesPerSend bytes, leaving the hub to keep the rest. With 7 a 30-byte message
    // needs five calls, and with 0 every call would block.
    IoResult send(std::string_view bytes) override {
        if (wire_->peerClosed) return {IoResult::Kind::Closed, 0};
        const std::size_t n = std::min(bytes.size(), wire_->takesPerSend);
        if (n == 0) return {IoResult::Kind::WouldBlock, 0};
        wire_->sent.append(bytes.substr(0, n));
        return {IoResult::Kind::Done, n};
    }
    void watchReadable(bool on) override { wire_->watchingReadable = on; }
    void watchWritable(bool on) override { wire_->watchingWritable = on; }

private:
    std::shared_ptr<Wire> wire_;
};

// Lists and settings in memory. A save can run code in the middle, once, as
// a save that dispatches events does.
class MemoryStore : public ServiceStore {
public:
    CustomLists lists() override { return lists_; }
    ServiceState state() override { return state_; }
    // Saves are counted before the failure check, so failed saves count too.
    OperationOutcome replaceList(ListKind kind, const std::vector<std::string>& entries) override {
        ++saves;
        // std::exchange clears the callback before calling it, so it runs at most once even if it
        // reaches another save.
        if (duringSave) std::exchange(duringSave, nullptr)();  // once
        if (failSaves) return OperationOutcome::SaveFailed;
        (kind == ListKind::White ? lists_.white : lists_.black) = entries;
        return OperationOutcome::Done;
    }
    // Takes the host and "*." plus the host off the other list, then appends the host unless it is
    // already there. Putting b.example on black removes b.example from white.
    OperationOutcome putHostOn(ListKind kind, std::string_view host) override {
        ++saves;
        if (failSaves) return OperationOutcome::SaveFailed;
        Entries& onto = kind == ListKind::White ? lists_.white : lists_.black;
        Entries& other = kind == ListKind::White ? lists_.black : lists_.white;
        const std::string wildcard = "*." + std::string(host);
        std::erase_if(other, [&](const std::string& e) { return e == host || e == wildcard; });
        if (std::find(onto.begin(), onto.end(), host) == onto.end()) onto.emplace_back(host);
        return OperationOutcome::Done;
    }
    // Never fails and is not counted in saves.
    OperationOutcome changeSetting(ServiceSetting setting, bool on) override {
        (setting == ServiceSetting::Autostart ? state_.autostart : state_.updateNotice) = on;
        return OperationOutcome::Done;
    }

    CustomLists lists_{{"a.example", "b.example", "c.example"}, {"ads.example"}};
    ServiceState state_{"", "2026-07-18", false, true};
    std::function<void()> duringSave;
    bool failSaves = false;
    int saves = 0;
};

// Seconds are n % 60 and the caller carries n, so every n gives a distinct row that a test can
// find again.
LogRow row(int n) {
    return {"9点5分" + std::to_string(n % 60) + "秒", "curl (" + std::to_string(n) + ")", "ads.example自定义黑名单",
            "已经屏蔽", "ads.example", false};
}

// All that a refused peer is sent.
std::vector<ServiceMessage> refusal(HelloVerdict verdict, const char* message) {
    // Exactly one HelloAnswer with the verdict, the protocol version and the message, and nothing
    // after it.
    return {HelloAnswer{verdict, ServiceProtocolVersion, message}};
}

// A window as the test drives it: what it says goes to the hub, what the
// hub sent it is read back as messages.
struct Window {
    std::shared_ptr<Wire> wire = std::make_shared<Wire>();
    std::optional<ClientId> id;
    MessageReader reader{Receiver::Window};
    std::vector<ServiceMessage> got;
    std::size_t readUpTo = 0;

    // Reads what has come since the last call.
    const std::vector<ServiceMessage>& messages() {
        std::string_view input = std::string_view(wire->sent).substr(readUpTo);
        readUpTo = wire->sent.size();
        for (;;) {
            ReadStep step = reader.read(input);
            EXPECT_EQ(step.fault, ReadFault::None);
            if (!step.message) break;
            got.push_back(std::move(*step.message));
        }
        return got;
    }
    template <typename T>
    std::vector<T> all() {
        std::vector<T> found;
        for (const ServiceMessage& m : messages())
            if (const T* t = std::get_if<T>(&m)) found.push_back(*t);
        return found;
    }
    // The list as the pieces sent last give it.
    Entries list(ListKind kind) {
        Entries entries;
        for (const ListContent& piece : all<ListContent>()) {
            if (piece.kind != kind) continue;
            if (piece.first == 0) entries.clear();
            EXPECT_EQ(piece.first, entries.size());
            entries.insert(entries.end(), piece.entries.begin(), piece.entries.end());
        }
        return entries;
    }
};

class ServiceHubTest : public testing::Test {
protected:
    // admit returns no id for a peer it refuses, and that peer's connection is already closed.
    std::unique_ptr<Window> connect(bool permitted = true) {
        auto window = std::make_unique<Window>();
        window->id = hub.admit(std::make_unique<FakeConnection>(window->wire), permitted);
        return window;
    }
    // Appends the encoded message and calls onReadable, as the event loop would once bytes arrive.
    void say(Window& window, const ServiceMessage& message) {
        window.wire->incoming += encodeMessage(message);
        hub.onReadable(*window.id);
    }
    std::unique_ptr<Window> greeted() {
        auto window = connect();
        say(*window, Hello{});
        return window;
    }
    // The answer to the last operation a window asked for.
    OperationAnswer lastAnswer(Window& window) {
        const auto answers = window.all<OperationAnswer>();
        EXPECT_FALSE(answers.empty());
        return answers.empty() ? OperationAnswer{} : answers.back();
    }

    MemoryStore store;
    HubLimits limits;
    // hub is bound to the hub made here. A test that replaces hubOwner must use the new object
    // instead, as the bounded test does.
    std::unique_ptr<ServiceHub> hubOwner = std::make_unique<ServiceHub>(store, limits);
    ServiceHub& hub = *hubOwner;
};

TEST_F(ServiceHubTest, AWindowIsGreetedThenGetsTheRowsSinceItConnected) {
    // Only rows published after a window connects can reach it.
    hub.publishRow(row(0));  // before it connected: never its
    auto window = connect();
    ASSERT_TRUE(window->id);
    EXPECT_TRUE(window->wire->watchingReadable);
    hub.publishRow(row(1));  // kept until it has said hello
    EXPECT_EQ(window->wire->sent, "");
    say(*window, Hello{});
    hub.publishRow(row(2));

    const auto& got = window->messages();
    // The answer, the state, the white list, the black list, then rows 1 and 2. The second value
    // in ListContent is the list's revision, which starts at 1, and the third is the entry count.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], ServiceMessage(HelloAnswer{HelloVerdict::Accepted, ServiceProtocolVersion, ""}));
    EXPECT_EQ(got[1], ServiceMessage(store.state_));
    EXPECT_EQ(got[2], ServiceMessage(ListContent{ListKind::White, 1, 3, 0, store.lists_.white}));
    EXPECT_EQ(got[3], ServiceMessage(ListContent{ListKind::Black, 1, 1, 0, store.lists_.black}));
    EXPECT_EQ(got[4], ServiceMessage(row(1)));
    EXPECT_EQ(got[5], ServiceMessage(row(2)));
}

TEST_F(ServiceHubTest, AWindowThatStopsReadingIsDroppedWhileTheOthersGetEveryRow) {
    auto reading = greeted();
    auto slowly = greeted();  // takes a few bytes at a time
    auto stopped = greeted();
    // Set after the greetings, so those arrived whole.
    slowly->wire->takesPerSend = 7;
    stopped->wire->takesPerSend = 0;

    // Enough rows that the stopped window's waiting bytes must pass the hub's bound.
    constexpr int Rows = 20000;
    std::size_t published = 0;
    std::size_t waitedWhenDropped = 0;
    for (int n = 0; n < Rows; ++n) {
        hub.publishRow(row(n));
        published += encodeMessage(row(n)).size();
        // Records the bytes published up to the moment the stopped window was first seen closed.
        if (!waitedWhenDropped && stopped->wire->closed) waitedWhenDropped = published;
        // The slow one's loop says when it can write again.
        while (slowly->wire->watchingWritable) hub.onWritable(*slowly->id);
    }
    EXPECT_FALSE(reading->wire->closed);
    EXPECT_FALSE(slowly->wire->closed);
    EXPECT_EQ(hub.clientCount(), 2u);
    // It went when what it let wait passed its bound (which has room for
    // the lists and one more message besides): not before, not long after.
    EXPECT_GT(waitedWhenDropped, limits.sendQueueBytes + MaxServiceMessageBytes);
    EXPECT_LT(waitedWhenDropped, limits.sendQueueBytes + MaxServiceMessageBytes + 1024);
    for (Window* window : {reading.get(), slowly.get()}) {
        const auto rows = window->all<LogRow>();
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(Rows));
        // Samples every 997th row, plus the last, to check order and content.
        for (int n = 0; n < Rows; n += 997) EXPECT_EQ(rows[n], row(n));
        EXPECT_EQ(rows.back(), row(Rows - 1));
    }
}

TEST_F(ServiceHubTest, PeersThatMayNotUseItAndOnesBeyondTheBoundAreToldWhyAndClosed) {
    // A new hub takes the smaller limit; hub still refers to the first one.
    limits.maxClients = 2;
    hubOwner = std::make_unique<ServiceHub>(store, limits);
    ServiceHub& bounded = *hubOwner;
    auto connectTo = [&](bool permitted) {
        auto window = std::make_unique<Window>();
        window->id = bounded.admit(std::make_unique<FakeConnection>(window->wire), permitted);
        return window;
    };

    // A peer not permitted is refused at admit with NotPermitted and never counts toward
    // maxClients.
    auto outsider = connectTo(false);
    EXPECT_FALSE(outsider->id);
    EXPECT_TRUE(outsider->wire->closed);
    EXPECT_EQ(outsider->messages(), refusal(HelloVerdict::NotPermitted, NotPermittedMessage));

    auto first = connectTo(true);
    auto second = connectTo(true);  // refused peers took no place
    auto third = connectTo(true);
    EXPECT_TRUE(first->id);
    EXPECT_TRUE(second->id);
    EXPECT_FALSE(third->id);
    EXPECT_TRUE(third->wire->closed);
    EXPECT_EQ(third->messages(), refusal(HelloVerdict::TooManyWindows, TooManyWindowsMessage));
    EXPECT_EQ(bounded.clientCount(), 2u);

    // A window that closes frees its place.
    first->wire->peerClosed = true;
    // Empty input with peerClosed makes receive return Closed, so onReadable drops the window.
    bounded.onReadable(*first->id);
    EXPECT_TRUE(first->wire->closed);
    auto fourth = connectTo(true);
    EXPECT_TRUE(fourth->id);
}

TEST_F(ServiceHubTest, AWindowOfAnotherVersionIsToldSoAndClosed) {
    auto window = connect();
    say(*window, Hello{ServiceProtocolVersion + 1});
    EXPECT_TRUE(window->wire->closed);
    EXPECT_EQ(window->messages(), refusal(HelloVerdict::OtherVersion, OtherVersionMessage));
    EXPECT_EQ(hub.clientCount(), 0u);
}

TEST_F(ServiceHubTest, AWindowThatBreaksTheProtocolIsClosedAndNoOtherIs) {
    // Each input is valid up to its fault. The oversized case gives a four-byte length prefix
    // above MaxServiceMessageBytes.
    const std::vector<std::pair<const char*, std::string>> broken = {
        {"a message only the service sends", encodeMessage(Hello{}) + encodeMessage(LogRow{})},
        {"a length over the limit", encodeMessage(Hello{}) + std::string("\x7f\xff\xff\xff", 4)},
        {"an operation before the hello", encodeMessage(AddEntry{1, ListKind::Black, "x.example"})},
        {"a second hello", encodeMessage(Hello{}) + encodeMessage(Hello{})},
    };
    auto bystander = greeted();
    for (const auto& [what, bytes] : broken) {
        SCOPED_TRACE(what);
        auto window = connect();
        window->wire->incoming = bytes;
        hub.onReadable(*window->id);
        EXPECT_TRUE(window->wire->closed);
        // Ids of closed windows are not reused here, so the call finds no client and does nothing.
        hub.onReadable(*window->id);  // a late call for it finds nothing
    }
    // No broken input reached the store.
    EXPECT_EQ(store.saves, 0);
    hub.publishRow(row(5));
    EXPECT_FALSE(bystander->wire->closed);
    EXPECT_EQ(bystander->all<LogRow>(), std::vector<LogRow>{row(5)});
    EXPECT_EQ(hub.clientCount(), 1u);
}

struct OperationCase {
    const char* name;
    ServiceMessage operation;
    OperationOutcome outcome;
    CustomLists after;
};

// Exactly MaxEntryBytes long: accepted, while one byte more gives EntryTooLong.
const std::string Longest(MaxEntryBytes, 'l');

// ModifyEntry and DeleteEntry carry the index and the text the window saw. A wrong text, an index
// past the end or the other list's text gives EntryChanged. Add, unlike putHostOn, keeps a
// duplicate.
const std::vector<OperationCase>& operationCases() {
    const Entries white = {"a.example", "b.example", "c.example"};
    const Entries black = {"ads.example"};
    static const std::vector<OperationCase> cases = {
        {"AddGoesAtTheEnd", AddEntry{1, ListKind::White, "d.example"}, OperationOutcome::Done,
         {{"a.example", "b.example", "c.example", "d.example"}, black}},
        {"AddKeepsAnEqualEntry", AddEntry{1, ListKind::Black, "ads.example"}, OperationOutcome::Done,
         {white, {"ads.example", "ads.example"}}},
        {"AddNothing", AddEntry{1, ListKind::White, ""}, OperationOutcome::EmptyEntry, {white, black}},
        {"AddTheLongestEntry", AddEntry{1, ListKind::Black, Longest}, OperationOutcome::Done,
         {white, {"ads.example", Longest}}},
        {"AddOneByteMore", AddEntry{1, ListKind::Black, Longest + "l"}, OperationOutcome::EntryTooLong,
         {white, black}},
        {"ModifyTheNamedEntry", ModifyEntry{2, ListKind::White, 1, "b.example", "bb.example"}, OperationOutcome::Done,
         {{"a.example", "bb.example", "c.example"}, black}},
        {"ModifyWithAnotherText", ModifyEntry{2, ListKind::White, 1, "a.example", "x.example"},
         OperationOutcome::EntryChanged, {white, black}},
        {"ModifyPastTheEnd", ModifyEntry{2, ListKind::White, 3, "c.example", "x.example"},
         OperationOutcome::EntryChanged, {white, black}},
        {"ModifyToNothing", ModifyEntry{2, ListKind::White, 0, "a.example", ""}, OperationOutcome::EmptyEntry,
         {white, black}},
        {"ModifyNamesTheRightList", ModifyEntry{2, ListKind::Black, 0, "a.example", "x.example"},
         OperationOutcome::EntryChanged, {white, black}},
        {"DeleteTheNamedEntry", DeleteEntry{3, ListKind::White, 2, "c.example"}, OperationOutcome::Done,
         {{"a.example", "b.example"}, black}},
        {"DeleteWithAnotherText", DeleteEntry{3, ListKind::White, 0, "b.example"}, OperationOutcome::EntryChanged,
         {white, black}},
        {"AllowAHostFromARow", PutHostOn{4, ListKind::White, "ads.example"}, OperationOutcome::Done,
         {{"a.example", "b.example", "c.example", "ads.example"}, {}}},
        {"BlockAHostFromARow", PutHostOn{4, ListKind::Black, "b.example"}, OperationOutcome::Done,
         {{"a.example", "c.example"}, {"ads.example", "b.example"}}},
        {"AllowNothing", PutHostOn{4, ListKind::White, ""}, OperationOutcome::EmptyEntry, {white, black}},
    };
    return cases;
}

// Takes the request field from any alternative that has one, else 0.
std::uint32_t requestOf(const ServiceMessage& operation) {
    return std::visit(
        [](const auto& m) -> std::uint32_t {
            if constexpr (requires { m.request; }) return m.request;
            return 0;
        },
        operation);
}

class ServiceHubOperation : public ServiceHubTest, public testing::WithParamInterface<OperationCase> {};

TEST_P(ServiceHubOperation, IsAnsweredAndLeavesTheLists) {
    const OperationCase& c = GetParam();
    auto asker = greeted();
    auto other = greeted();
    // Counted after greeting, so a refused operation can be shown to send the other window
    // nothing.
    const std::size_t before = other->messages().size();
    say(*asker, c.operation);

    const OperationAnswer answer = lastAnswer(*asker);
    EXPECT_EQ(answer.request, requestOf(c.operation));
    EXPECT_EQ(answer.outcome, c.outcome);
    EXPECT_EQ(store.lists_.white, c.after.white);
    EXPECT_EQ(store.lists_.black, c.after.black);
    // Every window holds the lists as they are now; only the asker is answered.
    for (Window* window : {asker.get(), other.get()}) {
        EXPECT_EQ(window->list(ListKind::White), c.after.white);
        EXPECT_EQ(window->list(ListKind::Black), c.after.black);
    }
    EXPECT_TRUE(other->all<OperationAnswer>().empty());
    if (c.outcome != OperationOutcome::Done) {
        EXPECT_EQ(other->messages().size(), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceHubOperation, testing::ValuesIn(operationCases()),
                         [](const testing::TestParamInfo<OperationCase>& info) { return std::string(info.param.name); });

TEST_F(ServiceHubTest, AnEntryAnotherWindowChangedFirstIsNotTouched) {
    auto first = greeted();
    auto second = greeted();
    // Both show a.example at position 0. The first deletes it...
    say(*first, DeleteEntry{10, ListKind::White, 0, "a.example"});
    EXPECT_EQ(lastAnswer(*first).outcome, OperationOutcome::Done);
    // ...and the second learns so, the list's revision grown, before the
    // first is answered.
    const auto& firstGot = first->messages();
    ASSERT_GE(firstGot.size(), 2u);
    // The new list comes before the answer, so the asker never sees an answer for a list it lacks.
    EXPECT_TRUE(std::holds_alternative<ListContent>(firstGot[firstGot.size() - 2]));
    const auto pieces = second->all<ListContent>();
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.back(), (ListContent{ListKind::White, 2, 2, 0, {"b.example", "c.example"}}));

    // The second, still naming the entry it saw, changes nothing.
    say(*second, ModifyEntry{20, ListKind::White, 0, "a.example", "typo.example"});
    EXPECT_EQ(lastAnswer(*second), (OperationAnswer{20, OperationOutcome::EntryChanged}));
    EXPECT_EQ(store.lists_.white, (Entries{"b.example", "c.example"}));
    say(*second, DeleteEntry{21, ListKind::White, 0, "a.example"});
    EXPECT_EQ(lastAnswer(*second), (OperationAnswer{21, OperationOutcome::EntryChanged}));
    EXPECT_EQ(store.lists_.white, (Entries{"b.example", "c.example"}));
    // Named as it is now, it goes.
    say(*second, DeleteEntry{22, ListKind::White, 0, "b.example"});
    EXPECT_EQ(lastAnswer(*second), (OperationAnswer{22, OperationOutcome::Done}));
    EXPECT_EQ(first->list(ListKind::White), (Entries{"c.example"}));
}

TEST_F(ServiceHubTest, AFailedSaveIsAnsweredSoAndEveryWindowSeesTheListsAsTheyAre) {
    auto window = greeted();
    store.failSaves = true;
    say(*window, AddEntry{30, ListKind::White, "d.example"});
    EXPECT_EQ(lastAnswer(*window), (OperationAnswer{30, OperationOutcome::SaveFailed}));
    EXPECT_EQ(window->list(ListKind::White), store.lists_.white);
    // After a failed save no list is sent again.
    EXPECT_EQ(window->all<ListContent>().size(), 2u);  // only the greeting's
}

TEST_F(ServiceHubTest, ASettingChangedGoesToEveryWindow) {
    auto asker = greeted();
    auto other = greeted();
    say(*asker, ChangeSetting{40, ServiceSetting::Autostart, true});
    EXPECT_EQ(lastAnswer(*asker), (OperationAnswer{40, OperationOutcome::Done}));
    for (Window* window : {asker.get(), other.get()}) {
        const auto states = window->all<ServiceState>();
        // One from the greeting and one after the change.
        ASSERT_EQ(states.size(), 2u);
        EXPECT_TRUE(states.back().autostart);
        EXPECT_TRUE(states.back().updateNotice);
    }
    // The state changed by the service itself (a startup that failed later).
    store.state_.startupFault = "软件打开失败，请检查程序的完整性。";
    hub.publishState();
    hub.publishState();  // nothing new: nothing sent
    // The greeting, the autostart change and the fault: three states, since the repeated
    // publishState sent nothing.
    EXPECT_EQ(other->all<ServiceState>().size(), 3u);
    EXPECT_EQ(other->all<ServiceState>().back().startupFault, "软件打开失败，请检查程序的完整性。");
}

TEST_F(ServiceHubTest, ListsChangedOutsideTheWindowsGoOutWithOnlyTheChangedOne) {
    auto window = greeted();
    store.lists_.black.push_back("loaded.example");
    hub.publishLists();
    hub.publishLists();
    const auto pieces = window->all<ListContent>();
    ASSERT_EQ(pieces.size(), 3u);
    // Only black went out again, at revision 2. The second publishLists found nothing new.
    EXPECT_EQ(pieces.back(), (ListContent{ListKind::Black, 2, 2, 0, {"ads.example", "loaded.example"}}));
}

TEST_F(ServiceHubTest, AnOperationWaitsWhileAnotherOnesSaveDispatchesEvents) {
    auto first = greeted();
    auto second = greeted();
    int savesSeenInside = -1;
    // Runs inside the first save, as events dispatched while it blocks would.
    store.duringSave = [&] {
        // What the loop dispatches in the middle of the save: the second
        // window's operation, and a row.
        second->wire->incoming += encodeMessage(AddEntry{2, ListKind::White, "second.example"});
        hub.onReadable(*second->id);
        hub.publishRow(row(7));
        savesSeenInside = store.saves;
    };
    say(*first, AddEntry{1, ListKind::White, "first.example"});
    EXPECT_EQ(savesSeenInside, 1);  // the second did not start inside the first
    EXPECT_EQ(lastAnswer(*first).outcome, OperationOutcome::Done);
    // Its reading was paused, and is on again now: the loop calls again.
    EXPECT_TRUE(second->wire->watchingReadable);
    hub.onReadable(*second->id);
    EXPECT_EQ(lastAnswer(*second).outcome, OperationOutcome::Done);
    EXPECT_EQ(store.lists_.white,
              (Entries{"a.example", "b.example", "c.example", "first.example", "second.example"}));
    // A row published mid-save still reaches both windows once.
    for (Window* window : {first.get(), second.get()}) EXPECT_EQ(window->all<LogRow>(), std::vector<LogRow>{row(7)});
}

TEST_F(ServiceHubTest, AWindowThatGoesDuringASaveIsNotAnswered) {
    auto window = greeted();
    // The row's send sees the closed peer, so the window is dropped before its save returns and
    // gets no answer.
    store.duringSave = [&] {
        window->wire->peerClosed = true;
        hub.publishRow(row(1));  // finds it gone
    };
    say(*window, AddEntry{1, ListKind::White, "x.example"});
    EXPECT_TRUE(window->wire->closed);
    EXPECT_TRUE(window->all<OperationAnswer>().empty());
    EXPECT_EQ(hub.clientCount(), 0u);
}

TEST_F(ServiceHubTest, LongListsGoInPiecesAndLongEntriesCut) {
    store.lists_.white.clear();
    // Far more entries than one message holds, so the white list must be split.
    for (int i = 0; i < 6000; ++i) store.lists_.white.push_back("host-" + std::to_string(i) + ".example");
    const std::string overLong(MaxEntryBytes + 100, 'o');
    store.lists_.black = {"x.example", overLong};
    hub.publishLists();
    auto window = greeted();

    const auto pieces = window->all<ListContent>();
    EXPECT_GT(pieces.size(), 2u);
    // Each piece fits the four-byte length prefix plus MaxServiceMessageBytes.
    for (const ListContent& piece : pieces) EXPECT_LE(encodeMessage(piece).size(), 4 + MaxServiceMessageBytes);
    EXPECT_EQ(window->list(ListKind::White), store.lists_.white);
    const Entries black = window->list(ListKind::Black);
    ASSERT_EQ(black.size(), 2u);
    // The overlong entry arrives cut to MaxEntryBytes.
    EXPECT_EQ(black[1], overLong.substr(0, MaxEntryBytes));

    // The window names the long entry as it was sent it.
    say(*window, DeleteEntry{1, ListKind::Black, 1, black[1]});
    EXPECT_EQ(lastAnswer(*window).outcome, OperationOutcome::Done);
    EXPECT_EQ(store.lists_.black, (Entries{"x.example"}));
}

TEST_F(ServiceHubTest, RowFieldsAreCutToWhatAWindowTakes) {
    auto window = greeted();
    LogRow huge = row(1);
    huge.caller = std::string(RowFieldBytes * 3, 'c');
    huge.host = std::string(MaxEntryBytes * 3, 'h');
    // Content with an embedded zero arrives cut at the zero.
    huge.content = std::string("zero\0byte", 9);
    hub.publishRow(huge);
    const auto rows = window->all<LogRow>();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].caller.size(), RowFieldBytes);
    EXPECT_EQ(rows[0].host.size(), MaxEntryBytes);
    EXPECT_EQ(rows[0].content, "zero");
}

}  // namespace
}  // namespace tarnwick
