#include <gtest/gtest.h>

#include "../app/program_fixture.h"
#include "settings/settings.h"

namespace tarnwick {
namespace {

using testing::ProgramFixture;

class SettingsTest : public ::testing::Test, public ProgramFixture {};

TEST_F(SettingsTest, WithoutConfigAutostartIsOffAndTheUpdateTimerRuns) {
    MemoryWindow& w = start();
    EXPECT_FALSE(w.isChecked("选择框1"));
    EXPECT_FALSE(log->has("readRunValue"));
    EXPECT_TRUE(w.isChecked("选择框2"));
    EXPECT_EQ(w.timerInterval("时钟1"), 1000);
    EXPECT_EQ(state().updateFlag, "1");
}

// Only exactly "0" is off.
struct FlagCase {
    std::string value;
    bool on;
};

class SettingsFlagTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(SettingsFlagTest, OnlyExactlyZeroIsOff) {
    ProgramFixture f;
    f.setIni("auto", GetParam().value);
    f.setIni("update", GetParam().value);
    MemoryWindow& w = f.start();
    EXPECT_EQ(w.isChecked("选择框1"), GetParam().on);
    EXPECT_EQ(w.isChecked("选择框2"), GetParam().on);
    EXPECT_EQ(w.timerInterval("时钟1"), GetParam().on ? 1000 : 0);
    EXPECT_EQ(f.state().updateFlag, GetParam().value);
    EXPECT_EQ(f.log->has("readRunValue Tarnwick"), GetParam().on);
}

INSTANTIATE_TEST_SUITE_P(Values, SettingsFlagTest,
                         ::testing::Values(FlagCase{"0", false}, FlagCase{"1", true}, FlagCase{"yes", true},
                                           FlagCase{"", true}, FlagCase{"00", true}, FlagCase{" 0", true}));

TEST_F(SettingsTest, AutostartOnWritesAnEmptyRunValueAndKeepsAnyOther) {
    setIni("auto", "1");
    start();
    EXPECT_EQ(os.runValues["Tarnwick"], "\"/opt/tw/blocker\" /c");

    ProgramFixture moved;
    moved.setIni("auto", "1");
    moved.os.runValues["Tarnwick"] = "C:\\Old\\blocker.exe /c";
    moved.start();
    EXPECT_EQ(moved.os.runValues["Tarnwick"], "C:\\Old\\blocker.exe /c");
    EXPECT_FALSE(moved.log->has("writeRunValue"));
}

TEST_F(SettingsTest, AutostartCommandQuotesThePathSoBlanksSurvive) {
    os.directory = "/opt/my tools";
    os.fileName = "blocker.exe";
    os.files.files[path("quenmira.db")] = testing::makeDatabase("2026-04-01", "a.com|", "/ads/");
    start();
    EXPECT_EQ(autostartCommand(state().appDir, os), "\"/opt/my tools/blocker.exe\" /c");
}

TEST_F(SettingsTest, TickingAndUntickingAutostartWritesConfigAndRunValue) {
    os.runValues["Tarnwick"] = "something else";
    MemoryWindow& w = start();

    ASSERT_TRUE(w.click("选择框1"));  // ticks
    EXPECT_EQ(ini("auto"), "1");
    EXPECT_EQ(os.runValues["Tarnwick"], "\"/opt/tw/blocker\" /c");  // replaced

    os.fileName = "renamed";
    w.click("选择框1");  // unticks
    EXPECT_EQ(ini("auto"), "0");
    EXPECT_EQ(os.runValues.count("Tarnwick"), 0u);

    w.click("选择框1");
    EXPECT_EQ(os.runValues["Tarnwick"], "\"/opt/tw/renamed\" /c");  // names the file as it is now
}

TEST_F(SettingsTest, FailedRegistryWriteStillStoresTheSetting) {
    os.registryWritesFail = true;
    MemoryWindow& w = start();
    w.click("选择框1");
    EXPECT_EQ(ini("auto"), "1");
    EXPECT_TRUE(w.isChecked("选择框1"));
    EXPECT_TRUE(toolkit.messages.empty());
}

// Every user would start the program a machine-wide value names: the
// platform refuses one that others can change, and a tick says why.
TEST_F(SettingsTest, TickingAutostartForAnUnprotectedProgramSavesTheSettingAndSaysWhy) {
    os.runValueProgramNotProtected = true;
    MemoryWindow& w = start();
    w.click("选择框1");
    EXPECT_EQ(ini("auto"), "1");
    EXPECT_TRUE(w.isChecked("选择框1"));
    EXPECT_EQ(os.runValues.count("Tarnwick"), 0u);
    ASSERT_EQ(toolkit.messages.size(), 1u);
    EXPECT_EQ(toolkit.messages[0].title, "Orvandel");
    EXPECT_EQ(toolkit.messages[0].text, AutostartNotProtectedMessage);
    EXPECT_LT(log->indexOf("writeIniItem quenmira auto 1"), log->indexOf("messageBox"));

    w.click("选择框1");  // unticking deletes as always, and says nothing
    EXPECT_EQ(ini("auto"), "0");
    EXPECT_EQ(toolkit.messages.size(), 1u);
}

TEST_F(SettingsTest, AtStartARefusedRepairOfTheRunValueStaysSilent) {
    setIni("auto", "1");
    os.runValueProgramNotProtected = true;
    MemoryWindow& w = start();
    EXPECT_TRUE(w.isChecked("选择框1"));
    EXPECT_TRUE(log->has("writeRunValue Tarnwick"));
    EXPECT_EQ(os.runValues.count("Tarnwick"), 0u);
    EXPECT_TRUE(toolkit.messages.empty());
}

TEST_F(SettingsTest, UpdateClickStoresTheFlagButLeavesTheTimerAlone) {
    MemoryWindow& w = start();
    ASSERT_EQ(w.timerInterval("时钟1"), 1000);
    w.click("选择框2");  // unticks
    EXPECT_EQ(ini("update"), "0");
    EXPECT_EQ(state().updateFlag, "0");
    EXPECT_EQ(w.timerInterval("时钟1"), 1000);  // the pending check stays
    w.click("选择框2");
    EXPECT_EQ(ini("update"), "1");
    EXPECT_EQ(state().updateFlag, "1");
}

TEST_F(SettingsTest, TickingUpdateDuringARunWithoutTimerStartsNoCheck) {
    setIni("update", "0");
    MemoryWindow& w = start();
    w.click("选择框2");
    EXPECT_EQ(w.timerInterval("时钟1"), 0);
    EXPECT_FALSE(w.tick("时钟1"));
}

}  // namespace
}  // namespace tarnwick
