/*
 * Exercises window sessions against a real service socket in a temporary folder. The fixture opens
 * a ServiceListener there and wraps it in a ServiceEndpoint bound to a ServiceHub over an
 * in-memory store. Every session and the endpoint share one PollLoop, which runUntil turns.
 * Sessions report rows, list changes and their end through the callbacks Heard records. Destroying
 * the endpoint and then the hub stands for a stopped service.
 */
#include "platform/linux/service/service_client.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

using Entries = std::vector<std::string>;

// Generous: the machine may be slow and busy. Nothing waits for it unless a
// test fails.
constexpr auto Deadline = std::chrono::seconds(60);

// Keeps the lists in memory and reports every change as done; putHostOn applies withHostOn to
// lists_.
class MemoryStore : public ServiceStore {
public:
    CustomLists lists() override { return lists_; }
    ServiceState state() override { return {"", "2026-07-18", false, true}; }
    OperationOutcome replaceList(ListKind kind, const std::vector<std::string>& entries) override {
        (kind == ListKind::White ? lists_.white : lists_.black) = entries;
        return OperationOutcome::Done;
    }
    OperationOutcome putHostOn(ListKind kind, std::string_view host) override {
        lists_ = withHostOn(lists_, kind, host);
        return OperationOutcome::Done;
    }
    OperationOutcome changeSetting(ServiceSetting, bool) override { return OperationOutcome::Done; }

    // Starts with one entry on each list, so a fresh session already has a black list to wait for.
    CustomLists lists_{{"good.example"}, {"ads.example"}};
};

// Records what one window's session reported: its rows, why it ended, and how many times its black
// list changed; white changes are not counted.
struct Heard {
    std::vector<LogRow> rows;
    std::optional<SessionEnd> ended;
    int blackChanges = 0;

    SessionEvents events() {
        SessionEvents e;
        e.row = [this](const LogRow& row) { rows.push_back(row); };
        e.listChanged = [this](ListKind kind) { blackChanges += kind == ListKind::Black; };
        e.ended = [this](SessionEnd why, const std::string&) { ended = why; };
        return e;
    }
};

// The service's socket in a folder of the test's own, served by a poll loop
// that the windows' sessions share.
class ServiceClientTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarnwick-client-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base = pattern;
        ::chmod(base.c_str(), 0755);
        place.directory = base + "/run";
        const group* own = ::getgrgid(::getegid());
        // The socket's group is the test's own effective group, or empty when that group has no
        // name.
        place.group = own ? own->gr_name : "";
        ListenOutcome listening = ServiceListener::open(place);
        ASSERT_EQ(listening.fault, ListenFault::None) << listening.reason;
        endpoint = std::make_unique<ServiceEndpoint>(std::move(listening.listener), hub, loop);
    }
    void TearDown() override {
        // The endpoint goes before the hub it was built on.
        endpoint.reset();
        hubOwned.reset();
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    }

    // Runs the loop until `done` holds; false at the deadline.
    bool runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + Deadline;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            loop.runOnce(100);
        }
        return true;
    }

    std::string base;
    ServiceSocketPlace place;
    PollLoop loop;
    MemoryStore store;
    // Held by pointer so a test can end the hub before the fixture does.
    std::unique_ptr<ServiceHub> hubOwned = std::make_unique<ServiceHub>(store);
    ServiceHub& hub = *hubOwned;
    std::unique_ptr<ServiceEndpoint> endpoint;
};

TEST_F(ServiceClientTest, TwoWindowsSeeRowsAndEachOthersChangesOverTheSocket) {
    Heard first;
    Heard second;
    ServiceClientOutcome a = openServiceSession(place.path(), loop, first.events());
    ServiceClientOutcome b = openServiceSession(place.path(), loop, second.events());
    ASSERT_EQ(a.fault, ConnectFault::None);
    ASSERT_EQ(b.fault, ConnectFault::None);
    // Both sessions must hold the black list before the test changes it.
    ASSERT_TRUE(runUntil([&] { return a.session->hasList(ListKind::Black) && b.session->hasList(ListKind::Black); }));

    hub.publishRow({"1", "curl (7)", "ads.example自定义黑名单", "已经屏蔽", "ads.example", false});
    std::optional<OperationOutcome> outcome;
    a.session->addEntry(ListKind::Black, "more.example", [&](OperationOutcome o) { outcome = o; });
    // Waits for three things together: the first window's answer, two black-list changes heard by
    // the second window, and the one published row reaching it.
    ASSERT_TRUE(runUntil([&] { return outcome && second.blackChanges == 2 && second.rows.size() == 1; }));
    EXPECT_EQ(*outcome, OperationOutcome::Done);
    // The second window's copy holds the first entry followed by the one the first window added.
    EXPECT_EQ(b.session->lists().black, (Entries{"ads.example", "more.example"}));
    EXPECT_EQ(first.rows.size(), 1u);
    EXPECT_EQ(second.rows[0].caller, "curl (7)");
    EXPECT_FALSE(first.ended);
}

TEST_F(ServiceClientTest, NoServiceIsNotRunningAndAStoppedServiceIsGone) {
    // A path with nothing bound to it counts as not running; no session forms, so no events are
    // needed.
    EXPECT_EQ(openServiceSession(base + "/nothing-here.sock", loop, {}).fault, ConnectFault::NotRunning);

    Heard window;
    ServiceClientOutcome outcome = openServiceSession(place.path(), loop, window.events());
    ASSERT_EQ(outcome.fault, ConnectFault::None);
    ASSERT_TRUE(runUntil([&] { return outcome.session->isAccepted(); }));
    // The service stops: its listener and every window's connection go.
    endpoint.reset();
    hubOwned.reset();
    // A fresh connection finds no service at once, while the open session learns of it only as the
    // loop runs.
    EXPECT_EQ(openServiceSession(place.path(), loop, {}).fault, ConnectFault::NotRunning);
    ASSERT_TRUE(runUntil([&] { return window.ended.has_value(); }));
    EXPECT_EQ(*window.ended, SessionEnd::Gone);
}

}  // namespace
}  // namespace tarnwick
