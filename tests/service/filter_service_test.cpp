/*
 * Drives FilterService end to end over an in-memory platform, with no real files, registry or
 * packet capture. MemoryOsServices holds the files, ini values, run entries and instance claim.
 * MemoryInterceptorScript raises GET requests and returns the decision the service made for them.
 * ServiceFixture seeds a database and both list files, creates the service lazily, and collects
 * every block-log row the service reports. Each test calls start() before anything else, then
 * checks both the returned outcomes and what was left in files, ini keys and run values.
 */
#include "service/filter_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "data/list_codec.h"
#include "platform/memory/memory_interceptor.h"
#include "platform/memory/memory_os_services.h"

namespace tarnwick {
namespace {

// Joins the date, the site list and the pattern list, each encoded with ListCodec, with the
// "quenmira" separator between them, in the layout start() parses.
std::string makeDatabase(const std::string& date, const std::string& sites, const std::string& patterns) {
    ListCodec codec;
    return codec.encode(date) + "quenmira" + codec.encode(sites) + "quenmira" + codec.encode(patterns);
}

// Encodes each entry and ends every one with "\r\n", the last included. Two entries give two
// lines, and an empty vector gives an empty file.
std::string makeListFile(const std::vector<std::string>& entries) {
    ListCodec codec;
    std::string text;
    for (const auto& e : entries) text += codec.encode(e) + "\r\n";
    return text;
}

// Inverse of makeListFile: it splits on "\r\n" and decodes each piece. It expects every entry, the
// last one too, to end with "\r\n".
std::vector<std::string> readListFile(const std::string& text) {
    ListCodec codec;
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        entries.push_back(codec.decode(std::string_view(text).substr(start, end - start)));
        start = end + 2;
    }
    return entries;
}

// A request with only a Host header. The decision depends on that host, so getRequest("evil.test")
// asks for "/" on evil.test.
std::string getRequest(const std::string& host, const std::string& path = "/") {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// A service over the in-memory platform, with a small database and both
// lists.
struct ServiceFixture {
    // The service looks for its files next to its own program, so directory and fileName place
    // them under /opt/tw. The site list mixes a plain host, the wildcard "*.ads.example" and
    // tracker.com.
    ServiceFixture() {
        os.directory = "/opt/tw";
        os.fileName = "tarnwickd";
        os.files.files[path("quenmira.db")] = makeDatabase("2026-04-01", "bad.example|*.ads.example|tracker.com|",
                                                           "/ads/$/banner");
        os.files.files[path("white.db")] = makeListFile({"good.example"});
        os.files.files[path("black.db")] = makeListFile({"evil.test", "worse.test"});
    }

    std::string path(const std::string& name) const { return "/opt/tw/" + name; }
    // The doubled slash is kept because ini keys match the whole path string, and this string is
    // the one the service forms.
    std::string configPath() const { return "/opt/tw//Config.ini"; }
    // Reads from section "quenmira". "<missing>" marks a key never written, which the failed-start
    // cases rely on.
    std::string ini(const std::string& key) const {
        const auto found = os.ini.find(MemoryOsServices::iniKey(configPath(), "quenmira", key));
        return found == os.ini.end() ? std::string("<missing>") : found->second;
    }
    void setIni(const std::string& key, const std::string& value) {
        os.ini[MemoryOsServices::iniKey(configPath(), "quenmira", key)] = value;
    }

    // Created on first use so a test can change os or interceptor first. The row receiver is
    // attached once here, so rows from every request land in rows.
    FilterService& service() {
        if (!service_) {
            service_ = std::make_unique<FilterService>(os, memoryInterceptorFactory(interceptor));
            service_->setRowReceiver([this](const BlockLogRow& row) { rows.push_back(row); });
        }
        return *service_;
    }

    // Returns nullopt when nothing intercepts, as after a failed start.
    std::optional<Decision> request(const std::string& host) { return interceptor->raise(getRequest(host)); }

    MemoryOsServices os;
    std::shared_ptr<MemoryInterceptorScript> interceptor = std::make_shared<MemoryInterceptorScript>();
    std::vector<BlockLogRow> rows;
    std::unique_ptr<FilterService> service_;
};

class FilterServiceTest : public ::testing::Test, public ServiceFixture {};

TEST_F(FilterServiceTest, StartsFilteringWithTheDatabaseAndBothListsAndReportsItsState) {
    ASSERT_EQ(service().start(), ServiceStart::Filtering);

    // The fields are startup fault (empty after a good start), database date, autostart and update
    // notice. With no ini values, autostart is off and update notice is on.
    EXPECT_EQ(service().state(), (ServiceState{"", "2026-04-01", false, true}));
    EXPECT_EQ(service().lists().white, std::vector<std::string>{"good.example"});
    EXPECT_EQ(service().lists().black, (std::vector<std::string>{"evil.test", "worse.test"}));
    // Only the database stays held open; the list files are read and then let go.
    EXPECT_EQ(os.heldFiles, std::vector<std::string>{path("quenmira.db")});
    // The lists, the site list and the ad patterns decide, each with its row.
    EXPECT_EQ(request("evil.test"), Decision::Block);
    EXPECT_EQ(request("good.example"), Decision::Pass);
    // Matches the wildcard "*.ads.example" in the database's site list.
    EXPECT_EQ(request("img.ads.example"), Decision::Block);
    EXPECT_EQ(request("nothing.example"), Decision::Pass);
    // Four requests give three rows. A host on no list that matches nothing passes unlogged, while
    // the white-listed pass is logged.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].content, "evil.test自定义黑名单");
    EXPECT_EQ(rows[0].status, "已经屏蔽");
    EXPECT_EQ(rows[0].caller, "browser");
    EXPECT_EQ(rows[0].time, "9点5分3秒");
    EXPECT_EQ(rows[1].status, "已经放行");
    EXPECT_EQ(rows[2].host, "img.ads.example");
}

TEST_F(FilterServiceTest, ASecondServiceStopsBeforeItReadsOrInterceptsAnything) {
    // With the instance claim held elsewhere, start must return before any file read, interceptor
    // creation or held file.
    os.instanceClaim = InstanceClaim::HeldElsewhere;
    EXPECT_EQ(service().start(), ServiceStart::AlreadyRunning);
    EXPECT_EQ(os.files.readCount, 0);
    EXPECT_EQ(interceptor->created, 0);
    EXPECT_TRUE(os.heldFiles.empty());
}

// Each failing step keeps the message the desktop program showed for it;
// nothing can then be changed, so the lists it never read are not written
// over.
TEST_F(FilterServiceTest, AFailedStartKeepsItsFaultAndRefusesEveryChange) {
    // Each case arranges its own fresh fixture, so no case sees another's changes.
    struct Case {
        const char* name;
        std::function<void(ServiceFixture&)> arrange;
        std::string fault;
    };
    const std::vector<Case> cases = {
        {"no database", [](ServiceFixture& t) { t.os.files.files.erase(t.path("quenmira.db")); },
         "数据库被破坏，请重新下载本软件1！"},
        {"a site list without .com",
         [](ServiceFixture& t) {
             // The site list lacks a ".com" entry, which start rejects.
             t.os.files.files[t.path("quenmira.db")] = makeDatabase("2026-04-01", "bad.example|", "/ads/");
         },
         "数据库被破坏，请重新下载本软件5！"},
        {"rules that cannot be installed",
         [](ServiceFixture& t) {
             // The rules are neither present already nor installable.
             t.interceptor->installed = false;
             t.interceptor->installSucceeds = false;
         },
         "网络服务安装失败，请检查程序的完整性。！"},
        {"a queue that cannot be bound", [](ServiceFixture& t) { t.interceptor->startSucceeds = false; },
         "软件打开失败，请检查程序的完整性。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceFixture t;
        c.arrange(t);
        // The snapshot proves that no refused change wrote a file.
        const auto filesBefore = t.os.files.files;
        EXPECT_EQ(t.service().start(), ServiceStart::Faulted);
        EXPECT_EQ(t.service().startupFault(), c.fault);
        EXPECT_EQ(t.service().state().startupFault, c.fault);
        EXPECT_FALSE(t.request("evil.test").has_value());  // nothing intercepts

        EXPECT_EQ(t.service().replaceList(ListKind::Black, {"x.test"}), OperationOutcome::Unavailable);
        EXPECT_EQ(t.service().putHostOn(ListKind::White, "evil.test"), OperationOutcome::Unavailable);
        EXPECT_EQ(t.service().changeSetting(ServiceSetting::UpdateNotice, false), OperationOutcome::Unavailable);
        EXPECT_EQ(t.os.files.files, filesBefore);
        EXPECT_EQ(t.ini("update"), "<missing>");
    }
}

TEST_F(FilterServiceTest, AListChangeIsSavedAndDecidesTheNextRequest) {
    ASSERT_EQ(service().start(), ServiceStart::Filtering);
    // Done means the list is both saved to black.db and used for the next request.
    EXPECT_EQ(service().replaceList(ListKind::Black, {"evil.test", "new.test"}), OperationOutcome::Done);

    EXPECT_EQ(readListFile(os.files.files[path("black.db")]), (std::vector<std::string>{"evil.test", "new.test"}));
    EXPECT_EQ(service().lists().black, (std::vector<std::string>{"evil.test", "new.test"}));
    EXPECT_EQ(request("new.test"), Decision::Block);
    // The replacement dropped worse.test, so the rules no longer block it.
    EXPECT_EQ(request("worse.test"), Decision::Pass);  // deleted
}

TEST_F(FilterServiceTest, AListThatCannotBeSavedChangesNothing) {
    ASSERT_EQ(service().start(), ServiceStart::Filtering);
    const std::string before = os.files.files[path("black.db")];
    // From here every file write fails.
    os.files.failWrites = true;

    EXPECT_EQ(service().replaceList(ListKind::Black, {"new.test"}), OperationOutcome::SaveFailed);
    EXPECT_EQ(os.files.files[path("black.db")], before);
    EXPECT_EQ(service().lists().black, (std::vector<std::string>{"evil.test", "worse.test"}));
    // The rules go on with the list on disk, not with the one refused.
    EXPECT_EQ(request("evil.test"), Decision::Block);
    EXPECT_EQ(request("new.test"), Decision::Pass);
}

TEST_F(FilterServiceTest, AHostPutOnAListFromARowMovesItBetweenBothFiles) {
    ASSERT_EQ(service().start(), ServiceStart::Filtering);
    // Given in upper case, the host is stored as typed, yet it still takes "evil.test" off black
    // and lets evil.test pass. Matching ignores case.
    EXPECT_EQ(service().putHostOn(ListKind::White, "EVIL.test"), OperationOutcome::Done);

    EXPECT_EQ(readListFile(os.files.files[path("white.db")]),
              (std::vector<std::string>{"good.example", "EVIL.test"}));
    EXPECT_EQ(readListFile(os.files.files[path("black.db")]), std::vector<std::string>{"worse.test"});
    EXPECT_EQ(service().lists().black, std::vector<std::string>{"worse.test"});
    EXPECT_EQ(request("evil.test"), Decision::Pass);

    // The last entry of a list taken off: the emptied list decides nothing.
    EXPECT_EQ(service().putHostOn(ListKind::White, "worse.test"), OperationOutcome::Done);
    EXPECT_TRUE(service().lists().black.empty());
    EXPECT_EQ(request("worse.test"), Decision::Pass);

    // The failed save leaves good.example passing and black still empty.
    os.files.failWrites = true;
    EXPECT_EQ(service().putHostOn(ListKind::Black, "good.example"), OperationOutcome::SaveFailed);
    EXPECT_EQ(request("good.example"), Decision::Pass);
    EXPECT_TRUE(service().lists().black.empty());
}

TEST_F(FilterServiceTest, SettingsGoToConfigIniAndTheStartEntryNamesTheWindowProgram) {
    ASSERT_EQ(service().start(), ServiceStart::Filtering);

    // Autostart writes "1" or "0" under the key "auto" and adds or removes the run value
    // "Tarnwick".
    EXPECT_EQ(service().changeSetting(ServiceSetting::Autostart, true), OperationOutcome::Done);
    EXPECT_EQ(ini("auto"), "1");
    // The window, not the service (tarnwickd), starts at a login.
    EXPECT_EQ(os.runValues["Tarnwick"], "\"/opt/tw/tarnwick\" /c");
    EXPECT_TRUE(service().state().autostart);

    EXPECT_EQ(service().changeSetting(ServiceSetting::Autostart, false), OperationOutcome::Done);
    EXPECT_EQ(ini("auto"), "0");
    EXPECT_EQ(os.runValues.count("Tarnwick"), 0u);

    // Even when the run entry's program is reported unprotected, the setting is kept and the
    // outcome says so.
    os.runValueProgramNotProtected = true;
    EXPECT_EQ(service().changeSetting(ServiceSetting::Autostart, true), OperationOutcome::AutostartNotProtected);
    EXPECT_EQ(ini("auto"), "1");  // saved all the same
    EXPECT_TRUE(service().state().autostart);

    EXPECT_EQ(service().changeSetting(ServiceSetting::UpdateNotice, false), OperationOutcome::Done);
    EXPECT_EQ(ini("update"), "0");
    EXPECT_FALSE(service().state().updateNotice);
}

TEST_F(FilterServiceTest, ASettingThatCannotBeSavedKeepsTheOldValue) {
    ASSERT_EQ(service().start(), ServiceStart::Filtering);
    // With ini writes failing, neither setting changes and no run value is written.
    os.iniWritesFail = true;
    EXPECT_EQ(service().changeSetting(ServiceSetting::UpdateNotice, false), OperationOutcome::SaveFailed);
    EXPECT_TRUE(service().state().updateNotice);
    EXPECT_EQ(service().changeSetting(ServiceSetting::Autostart, true), OperationOutcome::SaveFailed);
    EXPECT_FALSE(service().state().autostart);
    EXPECT_EQ(os.runValues.count("Tarnwick"), 0u);
}

TEST_F(FilterServiceTest, StartReadsTheSettingsAndPutsBackAMissingStartEntry) {
    // Settings are read during start, and because "auto" is "1" a missing run entry is written
    // back.
    setIni("auto", "1");
    setIni("update", "0");
    ASSERT_EQ(service().start(), ServiceStart::Filtering);
    EXPECT_EQ(service().state(), (ServiceState{"", "2026-04-01", true, false}));
    EXPECT_EQ(os.runValues["Tarnwick"], "\"/opt/tw/tarnwick\" /c");

    // One that names another place is the administrator's and stays.
    ServiceFixture other;
    other.setIni("auto", "1");
    // This entry points elsewhere, so start leaves it as it is.
    other.os.runValues["Tarnwick"] = "\"/usr/local/bin/tarnwick\" /c";
    ASSERT_EQ(other.service().start(), ServiceStart::Filtering);
    EXPECT_EQ(other.os.runValues["Tarnwick"], "\"/usr/local/bin/tarnwick\" /c");
}

}  // namespace
}  // namespace tarnwick
