#include "app/app_state.h"
#include "data/signature_database.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/memory/memory_files.h"

namespace tarnwick {
namespace {

const char* const DatabasePath = "/prog/quenmira.db";

std::string database(const ListCodec& codec, const std::string& date, const std::string& sites,
                     const std::string& patterns) {
    return codec.encode(date) + "quenmira" + codec.encode(sites) + "quenmira" + codec.encode(patterns);
}

class SignatureDatabaseTest : public testing::Test {
protected:
    SignatureDatabaseTest() { state.appDir = "/prog/"; }

    MemoryFiles files;
    ListCodec codec;
    AppState state;
    SignatureDatabase db{files, codec};
};

TEST_F(SignatureDatabaseTest, WellFormedDatabaseFillsTheState) {
    files.files[DatabasePath] = database(codec, "2026-07-18", "ads.example.com|*.tracker.net|", "/ads/$/banner_");
    ASSERT_EQ(db.beginLoad(state.appDir, state), 0);
    EXPECT_EQ(state.dataDateText, "2026-07-18");
    EXPECT_EQ(state.databaseRawText, files.files[DatabasePath]);
    EXPECT_EQ(state.databaseSections.size(), 3u);
    EXPECT_EQ(state.databaseSections[1], files.files[DatabasePath].substr(state.databaseSections[0].size() + 8,
                                                                          state.databaseSections[1].size()));
    ASSERT_EQ(db.finishLoad(state, state.rules), 0);
    EXPECT_EQ(state.rules.siteListText.text(), "ads.example.com|*.tracker.net|");
    EXPECT_EQ(state.rules.siteListText.size(), 2u);
    EXPECT_EQ(state.adPatternText, "/ads/$/banner_");
    EXPECT_EQ(state.rules.adPatterns.patterns(), (std::vector<std::string>{"/ads/", "/banner_"}));
    // The file's text and sections are given back once the load is over;
    // the data date and the rules stay.
    EXPECT_EQ(state.databaseRawText, "");
    EXPECT_TRUE(state.databaseSections.empty());
    EXPECT_EQ(state.dataDateText, "2026-07-18");
    EXPECT_TRUE(state.rules.siteListText.match("ads.example.com").has_value());
}

TEST_F(SignatureDatabaseTest, FailedSecondHalfReleasesTheFileTextToo) {
    files.files[DatabasePath] = database(codec, "2026-07-18", "a.net|", "/ads/");
    ASSERT_EQ(db.beginLoad(state.appDir, state), 0);
    EXPECT_FALSE(state.databaseRawText.empty());
    ASSERT_EQ(db.finishLoad(state, state.rules), 5);
    EXPECT_EQ(state.databaseRawText, "");
    EXPECT_TRUE(state.databaseSections.empty());
    EXPECT_EQ(state.rules.siteListText.text(), "a.net|");
}

TEST_F(SignatureDatabaseTest, EmptyPatternsAreDropped) {
    files.files[DatabasePath] = database(codec, "2026-07-18", "a.com|", "$/ads/$$/x$");
    ASSERT_EQ(db.beginLoad(state.appDir, state), 0);
    ASSERT_EQ(db.finishLoad(state, state.rules), 0);
    EXPECT_EQ(state.adPatternText, "$/ads/$$/x$");
    EXPECT_EQ(state.rules.adPatterns.patterns(), (std::vector<std::string>{"/ads/", "/x"}));
    EXPECT_EQ(state.rules.adPatterns.firstMatch("/index.html"), -1);
}

struct FaultCase {
    const char* name;
    std::function<std::string(const ListCodec&)> file;  // empty: no file at all
    int beginFault;
    int finishFault;  // only when beginLoad passed
    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
};

class SignatureDatabaseFault : public testing::TestWithParam<FaultCase> {};

TEST_P(SignatureDatabaseFault, FirstFailingCheckGivesItsFault) {
    const FaultCase& c = GetParam();
    MemoryFiles files;
    ListCodec codec;
    AppState state;
    state.appDir = "/prog/";
    if (c.file) files.files[DatabasePath] = c.file(codec);
    SignatureDatabase db(files, codec);
    ASSERT_EQ(db.beginLoad(state.appDir, state), c.beginFault);
    if (c.beginFault == 0) {
        EXPECT_EQ(db.finishLoad(state, state.rules), c.finishFault);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignatureDatabaseFault,
    testing::ValuesIn(std::vector<FaultCase>{
        {"NoFile", nullptr, 1, 0},
        {"ZeroLengthFile", [](const ListCodec&) { return std::string(); }, 1, 0},
        {"SeparatorInCapitals",
         [](const ListCodec& k) { return k.encode("2026-01-01") + "QUENMIRA" + k.encode("a.com|") + "QUENMIRA" + k.encode("/a"); },
         2, 0},
        {"FourSections",
         [](const ListCodec& k) { return database(k, "2026-01-01", "a.com|", "/a") + "quenmira" + k.encode("/b"); }, 2, 0},
        {"TwoSections", [](const ListCodec& k) { return k.encode("2026-01-01") + "quenmira" + k.encode("a.com|"); }, 2, 0},
        {"DateWithSlashes", [](const ListCodec& k) { return database(k, "2026/01/01", "a.com|", "/a"); }, 3, 0},
        {"DateBeforeSites", [](const ListCodec& k) { return database(k, "20260101", "a.net|", ""); }, 3, 0},
        {"NoComSite", [](const ListCodec& k) { return database(k, "2026-01-01", "a.net|b.org|", "/a"); }, 0, 5},
        {"ComOnlyInCapitals", [](const ListCodec& k) { return database(k, "2026-01-01", "A.COM|", "/a"); }, 0, 5},
        // Near misses of ".com": inside a name, or another top-level domain.
        {"ComWithoutItsDot", [](const ListCodec& k) { return database(k, "2026-01-01", "telecom.net|", "/a"); }, 0, 5},
        {"DotCo", [](const ListCodec& k) { return database(k, "2026-01-01", "a.co|b.cm|", "/a"); }, 0, 5},
        {"DotComInsideAName", [](const ListCodec& k) { return database(k, "2026-01-01", "a.com.cn|", "/a"); }, 0, 0},
        {"SitesBeforePatterns", [](const ListCodec& k) { return database(k, "2026-01-01", "a.net|", ""); }, 0, 5},
        {"NoPatterns", [](const ListCodec& k) { return database(k, "2026-01-01", "a.com|", ""); }, 0, 4},
        {"PatternsDamagedAtTheStart",
         [](const ListCodec& k) { return k.encode("2026-01-01") + "quenmira" + k.encode("a.com|") + "quenmira" + "no groups"; },
         0, 4},
        {"OnlyEmptyPatterns", [](const ListCodec& k) { return database(k, "2026-01-01", "a.com|", "$$"); }, 0, 4},
        {"TrailingSeparatorLeavesAnEmptyThirdSection",
         [](const ListCodec& k) { return k.encode("2026-01-01") + "quenmira" + k.encode("a.com|") + "quenmira"; }, 0, 4},
    }),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(SignatureDatabaseTest, SiteListDamagedHalfwayLoadsItsPrefix) {
    const std::string sites = codec.encode("bad.com|evil.net|") + "x$" + codec.encode("later.com|");
    files.files[DatabasePath] = codec.encode("2026-07-18") + "quenmira" + sites + "quenmira" + codec.encode("/ads/");
    ASSERT_EQ(db.beginLoad(state.appDir, state), 0);
    ASSERT_EQ(db.finishLoad(state, state.rules), 0);
    EXPECT_EQ(state.rules.siteListText.text(), "bad.com|evil.net|");
    EXPECT_TRUE(state.rules.siteListText.match("evil.net").has_value());
    EXPECT_FALSE(state.rules.siteListText.match("later.com").has_value());
}

TEST_F(SignatureDatabaseTest, EventsAreDispatchedWhileTheSectionsDecode) {
    files.files[DatabasePath] = database(codec, "2026-07-18", "a.com|", "/ads/");
    int calls = 0;
    codec.processPendingEvents = [&] { ++calls; };
    ASSERT_EQ(db.beginLoad(state.appDir, state), 0);
    EXPECT_EQ(calls, 10);
    ASSERT_EQ(db.finishLoad(state, state.rules), 0);
    EXPECT_EQ(calls, 10 + 6 + 5);
}

TEST(SignatureDatabaseMessage, EndsWithTheFaultNumber) {
    for (int fault = 1; fault <= 5; ++fault)
        EXPECT_EQ(SignatureDatabase::faultMessage(fault),
                  "数据库被破坏，请重新下载本软件" + std::to_string(fault) + "！");
    EXPECT_EQ(SignatureDatabase::faultMessage(0), "");
}

}  // namespace
}  // namespace tarnwick
