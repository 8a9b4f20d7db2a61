/*
 * Tests the program's startup over the in-memory platform. The cases cover the order of calls in
 * the shared log, the window's visibility with and without a notification area, each failure exit
 * with its message and help page, and the single-instance lock. They also cover the tray icon's
 * bytes and how runProgram and the state release end. Most tests use ProgramFixture through
 * StartupTest; the parameterised suites build a fresh fixture for each case.
 */
#include <gtest/gtest.h>

#include "app/lifecycle.h"
#include "app/startup.h"
#include "ui/tray_icon.h"
#include "data/signature_database.h"
#include "program_fixture.h"

namespace tarnwick {
namespace {

using testing::getRequest;
using testing::makeDatabase;
using testing::makeListFile;
using testing::ProgramFixture;

class StartupTest : public ::testing::Test, public ProgramFixture {};

TEST_F(StartupTest, GoodStartRunsTheStepsInOrder) {
    os.files.files[path("black.db")] = makeListFile({"evil.test"});
    MemoryWindow& w = start();

    const std::vector<std::string> steps = {
        "loadWindow MainWindow",
        "commandLineArguments",
        "setVisible 1",
        "claimInstance",
        "programDirectory",
        "readIniItem quenmira auto",
        "setParent 标签1 状态条1",
        "setTop 标签1 5",
        "setParent 标签2 状态条1",
        "setParent 标签4 状态条1",
        "readWholeFile /opt/tw/quenmira.db",
        "readIniItem quenmira update",
        "setTimerInterval 时钟1 1000",
        "isInstalled",
        "readWholeFile /opt/tw/white.db",
        "readWholeFile /opt/tw/black.db",
        "start",
        "holdFileSharingDenied /opt/tw/quenmira.db",
        "showTrayIcon 广告屏蔽器正在运行中",
        "setStatusPartText 状态条1 0 当前软件版本V1.2 数据更新时间:2026-04-01",
    };
    // Only relative order is checked: other calls may come in between, and indexOf gives a step's
    // first occurrence. previous starts at -1 so the first step may sit at index 0.
    int previous = -1;
    for (const auto& step : steps) {
        const int at = log->indexOf(step);
        ASSERT_GE(at, 0) << step;
        EXPECT_GT(at, previous) << step;
        previous = at;
    }
    EXPECT_FALSE(log->has("install "));  // already installed: the provider file is not used
    EXPECT_FALSE(log->has("messageBox"));
    EXPECT_FALSE(log->has("openWebAddress"));
    EXPECT_FALSE(log->has("close"));

    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.statusPartText("状态条1", 0), "当前软件版本V1.2 数据更新时间:2026-04-01");
    EXPECT_EQ(w.trayTooltip(), "广告屏蔽器正在运行中");
    // The full 1150-byte image that the TrayIcon test checks.
    EXPECT_EQ(w.trayIconImage().size(), 1150u);
    for (const char* label : {"标签1", "标签2", "标签4"}) {
        EXPECT_EQ(w.parentOf(label), "状态条1");
        EXPECT_EQ(w.geometry(label).top, 5);
    }
    // appDir keeps its trailing slash, which is why configPath has a doubled one.
    EXPECT_EQ(state().appDir, "/opt/tw/");
    EXPECT_EQ(state().configPath, "/opt/tw//Config.ini");
    EXPECT_EQ(state().rules.customBlackText.text(), "evil.test");
    EXPECT_TRUE(w.unknownControls.empty());
}

// Any argument hides the window, not only this one, and interception still blocks the listed site.
TEST_F(StartupTest, AnyArgumentKeepsTheWindowHiddenWithTheIconShown) {
    os.arguments = {"/c"};
    MemoryWindow& w = start();
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(log->has("setVisible"));
    EXPECT_TRUE(w.hasTrayIcon());
    // bad.example is on the fixture's site list, so it is blocked.
    EXPECT_EQ(packet("bad.example"), Decision::Block);
}

// Packets that wait the moment interception starts already meet both
// custom lists: a black-listed host is blocked, and a white-listed host that
// the site list holds passes.
TEST_F(StartupTest, TheCustomListsDecideFromTheFirstPacketOn) {
    os.files.files[path("black.db")] = makeListFile({"evil.test"});
    os.files.files[path("white.db")] = makeListFile({"bad.example"});
    std::optional<Decision> black, white;
    // onStarted runs as interception starts, before start returns, so these packets meet the lists
    // as they stand at that moment.
    interceptor->onStarted = [&] {
        black = packet("evil.test");
        white = packet("bad.example");
    };
    start();
    EXPECT_EQ(black, Decision::Block);
    // bad.example is on both the site list and the white list, and it passes.
    EXPECT_EQ(white, Decision::Pass);
    ASSERT_EQ(rows.size(), 2u);
    // The row content is the host followed by the list's name.
    EXPECT_EQ(rows[0].content, "evil.test自定义黑名单");
    EXPECT_EQ(rows[1].content, "bad.example自定义白名单");
}

// Step 1 asks for a notification area only when the window would hide in
// it; where there is none, a start with an argument shows the window
// minimised, as a hidden window without an icon could never be opened.
struct VisibilityCase {
    const char* name;
    std::vector<std::string> arguments;
    bool notificationArea;
    bool visible;
    Placement placement;
    int questions;
};

// Names each case in gtest's output by its name alone.
void PrintTo(const VisibilityCase& c, std::ostream* out) { *out << c.name; }

class StartupVisibilityTest : public ::testing::TestWithParam<VisibilityCase> {};

TEST_P(StartupVisibilityTest, ShowsHidesOrMinimisesTheWindow) {
    const VisibilityCase& c = GetParam();
    ProgramFixture f;
    f.os.arguments = c.arguments;
    f.toolkit.notificationArea = c.notificationArea;
    MemoryWindow& w = f.start();
    EXPECT_EQ(w.isVisible(), c.visible);
    EXPECT_EQ(w.placement(), c.placement);
    EXPECT_EQ(f.toolkit.notificationAreaQuestions, c.questions);
    EXPECT_EQ(f.log->has("showMinimised"), c.placement == Placement::Minimised);
    if (c.questions > 0) {  // in step 1, before the instance check
        EXPECT_LT(f.log->indexOf("notificationAreaAvailable"), f.log->indexOf("claimInstance"));
    }
    EXPECT_TRUE(w.hasTrayIcon());  // the icon is put in place all the same
    EXPECT_FALSE(w.isClosed());
}

// With no argument, the area is never asked about and the window shows normally. With any argument
// it is asked once, and only a missing area turns hidden into minimised.
INSTANTIATE_TEST_SUITE_P(
    Starts, StartupVisibilityTest,
    ::testing::Values(VisibilityCase{"NoArgument", {}, true, true, Placement::Normal, 0},
                      VisibilityCase{"NoArgumentNoArea", {}, false, true, Placement::Normal, 0},
                      VisibilityCase{"Autostart", {"/c"}, true, false, Placement::Normal, 1},
                      VisibilityCase{"AutostartNoArea", {"/c"}, false, true, Placement::Minimised, 1},
                      VisibilityCase{"OtherArgumentNoArea", {"x"}, false, true, Placement::Minimised, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The clock fixes the time column. A host matched through the wildcard entry shows that entry, not
// the host itself, as its content.
TEST_F(StartupTest, PacketsGoToTheReportListAndTheRowReceiver) {
    os.clock = {2026, 5, 1, 9, 5, 3};
    MemoryWindow& w = start();
    EXPECT_EQ(interceptor->raise(getRequest("x.ads.example"), "firefox"), Decision::Block);
    EXPECT_EQ(packet("quiet.test"), Decision::Pass);  // no rule: no row

    ASSERT_EQ(w.reportRowCount("超级列表框1"), 1);
    const std::vector<std::string> expected = {"9点5分3秒", "firefox", "*.ads.example", "已经屏蔽"};
    EXPECT_EQ(w.reportRow("超级列表框1", 0), expected);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].content, "*.ads.example");
}

// With the interceptor reported as not installed, startup installs it from the provider file in
// the program directory before it starts interception.
TEST_F(StartupTest, NotInstalledServiceIsInstalledFromTheProviderBesideTheProgram) {
    interceptor->installed = false;
    start();
    EXPECT_TRUE(log->has("install /opt/tw/ESPI11.dll"));
    EXPECT_LT(log->indexOf("install "), log->indexOf("start"));
    EXPECT_FALSE(mainWindow().isClosed());
}

// Every failure exit: its message with the title, the help page, the closed
// window, and nothing of the later steps.
struct FailureCase {
    // updateSettingRead and serviceAsked show how far the startup got before it failed: the first
    // three database cases fail before the update setting is read, the site-list and pattern cases
    // after it.
    const char* name;
    std::function<void(ProgramFixture&)> arrange;
    std::string message;
    bool updateSettingRead;
    bool serviceAsked;
    bool listsRead = false;  // they load just before interception starts
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class StartupFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Exactly one box, then the help page, then the close, in that order.
TEST_P(StartupFailureTest, ShowsItsMessageOpensTheHelpPageAndCloses) {
    ProgramFixture f;
    GetParam().arrange(f);
    MemoryWindow& w = f.start();

    ASSERT_EQ(f.toolkit.messages.size(), 1u);
    EXPECT_EQ(f.toolkit.messages[0].text, GetParam().message);
    EXPECT_EQ(f.toolkit.messages[0].title, "Orvandel");
    EXPECT_EQ(f.os.openedAddresses, std::vector<std::string>{"http://maker.test/Article.Asp?ID=614"});
    EXPECT_LT(f.log->indexOf("messageBox"), f.log->indexOf("openWebAddress"));
    EXPECT_LT(f.log->indexOf("openWebAddress"), f.log->indexOf("close MainWindow"));
    EXPECT_TRUE(w.isClosed());

    EXPECT_EQ(f.log->has("readIniItem quenmira update"), GetParam().updateSettingRead);
    EXPECT_EQ(f.log->has("isInstalled"), GetParam().serviceAsked);
    EXPECT_FALSE(f.interceptor->handler);  // interception not running
    EXPECT_FALSE(f.log->has("holdFileSharingDenied"));
    EXPECT_FALSE(f.log->has("showTrayIcon"));
    EXPECT_FALSE(f.log->has("setStatusPartText"));
    EXPECT_EQ(f.log->has("readWholeFile /opt/tw/white.db"), GetParam().listsRead);

    // The process still ends through the clean-up, with exit code 0.
    f.program.reset();
    // destroyed counts interceptor teardowns; there is exactly one after the reset.
    EXPECT_EQ(f.interceptor->destroyed, 1);
}

// Replaces the database file with the given text.
void setDatabase(ProgramFixture& f, const std::string& text) { f.os.files.files[f.path("quenmira.db")] = text; }

INSTANTIATE_TEST_SUITE_P(
    Exits, StartupFailureTest,
    ::testing::Values(
        FailureCase{"DatabaseMissing", [](ProgramFixture& f) { f.os.files.files.clear(); },
                    "数据库被破坏，请重新下载本软件1！", false, false},
        FailureCase{"SeparatorInCapitals",
                    [](ProgramFixture& f) {
                        // The sections are encoded as makeDatabase encodes them but joined by the
                        // capitalised separator, which the startup rejects.
                        ListCodec c;
                        setDatabase(f, c.encode("2026-04-01") + "QUENMIRA" + c.encode("a.com|") + "QUENMIRA" +
                                           c.encode("/ads/"));
                    },
                    "数据库被破坏，请重新下载本软件2！", false, false},
        FailureCase{"DateWithoutDash",
                    [](ProgramFixture& f) { setDatabase(f, makeDatabase("2026/04/01", "a.com|", "/ads/")); },
                    "数据库被破坏，请重新下载本软件3！", false, false},
        FailureCase{"SiteListWithoutDotCom",
                    [](ProgramFixture& f) { setDatabase(f, makeDatabase("2026-04-01", "a.net|", "/ads/")); },
                    "数据库被破坏，请重新下载本软件5！", true, false},
        FailureCase{"NoAdPatterns",
                    [](ProgramFixture& f) { setDatabase(f, makeDatabase("2026-04-01", "a.com|", "") + "!!"); },
                    "数据库被破坏，请重新下载本软件4！", true, false},
        FailureCase{"InstallFails",
                    [](ProgramFixture& f) {
                        // Not installed and failing to install: the update setting is read and the
                        // service asked, but the lists are never read.
                        f.interceptor->installed = false;
                        f.interceptor->installSucceeds = false;
                    },
                    "网络服务安装失败，请检查程序的完整性。！", true, true},
        FailureCase{"StartFails", [](ProgramFixture& f) { f.interceptor->startSucceeds = false; },
                    "软件打开失败，请检查程序的完整性。", true, true, true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A factory that returns no interceptor shows the same message as a failed install and closes the
// window.
TEST(StartupWithoutComponent, AMissingInterceptorCountsAsAFailedInstall) {
    ProgramFixture f;
    f.program = std::make_unique<Program>(f.toolkit, f.os, [] { return std::unique_ptr<PacketInterceptor>(); },
                                          f.options);
    f.program->start();
    ASSERT_EQ(f.toolkit.messages.size(), 1u);
    EXPECT_EQ(f.toolkit.messages[0].text, "网络服务安装失败，请检查程序的完整性。！");
    EXPECT_TRUE(f.mainWindow().isClosed());
}

// The single instance is the one that holds the program's lock; a start
// that cannot have the lock at all (an ordinary user's) goes on.
struct InstanceCase {
    const char* name;
    InstanceClaim claim;
    bool refused;
    friend void PrintTo(const InstanceCase& c, std::ostream* os) { *os << c.name; }
};

class SingleInstanceTest : public ::testing::TestWithParam<InstanceCase> {};

// A refused start stops before it reads the directory, the ini or any file, and it opens no help
// page.
TEST_P(SingleInstanceTest, RefusesOnlyWhenAnotherInstanceHoldsTheLock) {
    ProgramFixture f;
    f.os.instanceClaim = GetParam().claim;
    MemoryWindow& w = f.start();
    EXPECT_EQ(w.isClosed(), GetParam().refused);
    if (GetParam().refused) {
        ASSERT_EQ(f.toolkit.messages.size(), 1u);
        EXPECT_EQ(f.toolkit.messages[0].text, "软件已经运行，不要重复运行本软件！");
        EXPECT_EQ(f.toolkit.messages[0].title, "Orvandel");
        EXPECT_TRUE(f.os.openedAddresses.empty());
        EXPECT_FALSE(f.log->has("programDirectory"));
        EXPECT_FALSE(f.log->has("readIniItem"));
        EXPECT_FALSE(f.log->has("readWholeFile"));
        EXPECT_FALSE(f.log->has("isInstalled"));
        // It still made its own interceptor and destroys it at the end.
        EXPECT_EQ(f.interceptor->created, 1);
        f.program.reset();
        EXPECT_EQ(f.interceptor->destroyed, 1);
    } else {
        EXPECT_TRUE(f.toolkit.messages.empty());
        EXPECT_TRUE(f.interceptor->handler);  // interception runs
    }
}

INSTANTIATE_TEST_SUITE_P(
    Claims, SingleInstanceTest,
    ::testing::ValuesIn(std::vector<InstanceCase>{
        {"LockTaken", InstanceClaim::Held, false},
        {"HeldByAnotherInstance", InstanceClaim::HeldElsewhere, true},
        {"NoLockForThisUser", InstanceClaim::Unavailable, false},
    }),
    [](const ::testing::TestParamInfo<InstanceCase>& info) { return std::string(info.param.name); });

// u16 and u32 read little-endian values at a byte offset.
TEST(TrayIcon, IsOneSixteenBySixteenThirtyTwoBitIcoImage) {
    const auto& icon = TrayIconImage;
    ASSERT_EQ(icon.size(), 1150u);
    auto u16 = [&](std::size_t at) { return icon[at] | icon[at + 1] << 8; };
    auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | u16(at + 2) << 16); };
    EXPECT_EQ(u16(0), 0);
    EXPECT_EQ(u16(2), 1);
    EXPECT_EQ(u16(4), 1);
    EXPECT_EQ(icon[6], 16);
    EXPECT_EQ(icon[7], 16);
    EXPECT_EQ(u16(12), 32);
    EXPECT_EQ(u32(14) + u32(18), 1150u);  // the image runs to the end of the file
    EXPECT_EQ(u32(22), 40u);
    EXPECT_EQ(u32(26), 16u);
    EXPECT_EQ(u32(30), 32u);  // colour and mask rows
    // Some pixels drawn, some transparent with their mask bit set.
    int opaque = 0;
    // Looks at the fourth byte of each of the 256 four-byte pixels from offset 62, 1024 bytes in
    // all; more than 50 and fewer than all 256 must be 0xFF.
    for (std::size_t p = 62; p < 62 + 1024; p += 4) opaque += icon[p + 3] == 0xFF;
    EXPECT_GT(opaque, 50);
    EXPECT_LT(opaque, 256);
    EXPECT_EQ(icon[62 + 1024] & 0x80, 0x80);  // bottom-left corner is outside the shield
}

// The first posted task runs inside the event loop, blocks a packet and closes the window. The
// second must never run, because closing the main window ends the loop.
TEST(ProgramLifecycle, RunProgramEndsWhenTheMainWindowClosesAndDestroysTheInterceptor) {
    ProgramFixture f;
    f.toolkit.posted.push_back([&f] {
        EXPECT_EQ(f.packet("bad.example"), Decision::Block);
        f.toolkit.findWindow("MainWindow")->close();
    });
    f.toolkit.posted.push_back([] { ADD_FAILURE() << "ran after the main window closed"; });
    const int code = runProgram(f.toolkit, f.os, memoryInterceptorFactory(f.interceptor), f.options);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(f.interceptor->created, 1);
    EXPECT_EQ(f.interceptor->destroyed, 1);
    EXPECT_LT(f.log->indexOf("runEventLoop"), f.log->indexOf("destroyInterceptor"));
    EXPECT_FALSE(f.packet("bad.example"));  // nothing handles packets any more
    // The one row comes from the packet blocked inside the loop.
    EXPECT_EQ(f.rows.size(), 1u);
}

// A failed start closes the window before the loop would run; the interceptor is still destroyed,
// and the exit code stays 0.
TEST(ProgramLifecycle, AFailedStartNeverEntersTheEventLoop) {
    ProgramFixture f;
    f.os.files.files.clear();
    EXPECT_EQ(runProgram(f.toolkit, f.os, memoryInterceptorFactory(f.interceptor), f.options), 0);
    EXPECT_FALSE(f.log->has("runEventLoop"));
    EXPECT_EQ(f.interceptor->destroyed, 1);
}

// initAppState resets the tick count and creates the interceptor; release empties the strings and
// sections and destroys the interceptor.
TEST(ProgramLifecycle, ReleaseEmptiesTheStateAndDestroysTheInterceptorLast) {
    auto script = std::make_shared<MemoryInterceptorScript>();
    AppState state;
    state.updateTickCount = 7;
    initAppState(state, memoryInterceptorFactory(script));
    EXPECT_EQ(state.updateTickCount, 0);
    ASSERT_TRUE(state.interceptor);
    state.dataDateText = "2026-01-01";
    state.databaseSections = {"a", "b"};
    releaseAppState(state);
    EXPECT_TRUE(state.dataDateText.empty());
    EXPECT_TRUE(state.databaseSections.empty());
    EXPECT_FALSE(state.interceptor);
    EXPECT_EQ(script->destroyed, 1);
}

TEST(ProgramLifecycle, CodecDispatchesPendingEventsThroughTheToolkit) {
    ProgramFixture f;
    f.start();
    EXPECT_GT(f.toolkit.pendingEventsDispatches, 0);  // the database decode dispatched
}

}  // namespace
}  // namespace tarnwick
