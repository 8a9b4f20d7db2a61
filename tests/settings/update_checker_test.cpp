#include <gtest/gtest.h>

#include "../app/program_fixture.h"
#include "settings/date_time.h"
#include "settings/update_checker.h"

namespace tarnwick {
namespace {

using testing::ProgramFixture;

struct DateCase {
    const char* text;
    DateTime expected;
};

class ParseDateTimeTest : public ::testing::TestWithParam<DateCase> {};

TEST_P(ParseDateTimeTest, Reads) { EXPECT_EQ(parseDateTime(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseDateTimeTest,
    ::testing::Values(DateCase{"2026-04-01", {2026, 4, 1, 0, 0, 0}}, DateCase{"2026-4-1", {2026, 4, 1, 0, 0, 0}},
                      DateCase{"2026-04-01 13:45", {2026, 4, 1, 13, 45, 0}},
                      DateCase{"2026-04-01 13:45:09", {2026, 4, 1, 13, 45, 9}},
                      DateCase{" 2026-04-01 \r\n", {2026, 4, 1, 0, 0, 0}},
                      DateCase{"2024-02-29", {2024, 2, 29, 0, 0, 0}},
                      // clamped to the range
                      DateCase{"99-12-31", EarliestDateTime}, DateCase{"10000-01-01", LatestDateTime},
                      // not a date-time: the earliest value
                      DateCase{"", EarliestDateTime}, DateCase{"2026/04/01", EarliestDateTime},
                      DateCase{"2026-13-01", EarliestDateTime}, DateCase{"2025-02-29", EarliestDateTime},
                      DateCase{"2026-04-01 24:00", EarliestDateTime}, DateCase{"2026-04-01 12", EarliestDateTime},
                      DateCase{"2026-04-01 x", EarliestDateTime}, DateCase{"2026-04", EarliestDateTime},
                      DateCase{"-2026-04-01", EarliestDateTime}, DateCase{"2026-04-01-02", EarliestDateTime}));

TEST(SplitText, KeepsEmptyPiecesAndGivesNoneForTheEmptyText) {
    EXPECT_TRUE(splitText("", "@@").empty());
    EXPECT_EQ(splitText("a@@b@@c", "@@"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(splitText("a@@b@@", "@@"), (std::vector<std::string>{"a", "b", ""}));
    EXPECT_EQ(splitText("a@@@b", "@@"), (std::vector<std::string>{"a", "@b"}));
}

struct AddressCase {
    const char* makerSite;
    const char* expected;
};

class UpdateFileAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(UpdateFileAddressTest, IsHttpsOnTheMakersHost) {
    EXPECT_EQ(updateFileAddress(GetParam().makerSite), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sites, UpdateFileAddressTest,
    ::testing::Values(AddressCase{"http://www.maker.test", "https://www.maker.test/UploadFiles/Soft/614.txt"},
                      AddressCase{"https://www.maker.test", "https://www.maker.test/UploadFiles/Soft/614.txt"},
                      AddressCase{"HTTP://www.maker.test", "https://www.maker.test/UploadFiles/Soft/614.txt"},
                      // the port stays with the host
                      AddressCase{"http://127.0.0.1:8443", "https://127.0.0.1:8443/UploadFiles/Soft/614.txt"},
                      // a path after the host is not part of it
                      AddressCase{"http://www.maker.test/cn", "https://www.maker.test/UploadFiles/Soft/614.txt"}));

std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

struct CutCase {
    const char* name;
    std::string text;
    std::size_t count;
    std::string expected;
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

class LeadingCharactersTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(LeadingCharactersTest, CutsOnACharacterBoundary) {
    EXPECT_EQ(leadingCharacters(GetParam().text, GetParam().count), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LeadingCharactersTest,
    ::testing::Values(
        CutCase{"Empty", "", 2000, ""},
        CutCase{"AsciiAtTheLimit", std::string(2000, 'a'), 2000, std::string(2000, 'a')},
        CutCase{"AsciiOneOver", std::string(2001, 'a'), 2000, std::string(2000, 'a')},
        // 2,000 characters of three bytes: 6,000 bytes, not 2,000
        CutCase{"ChineseOneOver", repeated("新", 2001), 2000, repeated("新", 2000)},
        CutCase{"ChineseAtTheLimit", repeated("新", 2000), 2000, repeated("新", 2000)},
        // the 2,000th character is four bytes long and stays whole
        CutCase{"FourByteLast", std::string(1999, 'a') + "😀" + "b", 2000, std::string(1999, 'a') + "😀"},
        CutCase{"TwoByte", "é中x", 2, "é中"},
        CutCase{"LineBreaksCount", "a\r\nb", 3, "a\r\n"},
        // broken sequences: a stray continuation byte is one character, a
        // cut-off sequence keeps what it has
        CutCase{"StrayContinuation", "\x80\x80" "ab", 2, "\x80\x80"},
        CutCase{"CutOffSequence", "\xE6\x96" "ab", 2, "\xE6\x96" "a"},
        CutCase{"InvalidLead", "\xFF\x80" "a", 1, "\xFF"}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

class UpdateCheckTest : public ::testing::Test, public ProgramFixture {
protected:
    MemoryWindow& tickTo(int ticks) {
        MemoryWindow& w = mainWindow();
        for (int i = 0; i < ticks; ++i) EXPECT_TRUE(w.tick("时钟1")) << i;
        return w;
    }
};

TEST_F(UpdateCheckTest, FetchesOnceAtThe300thTickAndStopsTheTimer) {
    start();
    tickTo(299);
    EXPECT_TRUE(os.httpRequests.empty());
    EXPECT_EQ(state().updateTickCount, 299);
    MemoryWindow& w = tickTo(1);
    ASSERT_EQ(os.httpRequests.size(), 1u);
    // Over https on the maker's host, though the site's address says http.
    EXPECT_EQ(os.httpRequests[0].address, "https://maker.test/UploadFiles/Soft/614.txt");
    EXPECT_GT(os.httpRequests[0].timeoutMs, 0);  // bounded
    EXPECT_EQ(w.timerInterval("时钟1"), 0);
    EXPECT_EQ(state().updateTickCount, 0);
    EXPECT_FALSE(w.tick("时钟1"));

    // The answer comes later, on the GUI thread, and is shown unchanged.
    EXPECT_TRUE(toolkit.messages.empty());
    os.deliverHttp("2026-05-01@@New data:\r\nplease update@@x");
    ASSERT_EQ(toolkit.messages.size(), 1u);
    EXPECT_EQ(toolkit.messages[0].text, "New data:\r\nplease update");
    EXPECT_EQ(toolkit.messages[0].title, "Orvandel");
    EXPECT_TRUE(os.openedAddresses.empty());
}

TEST_F(UpdateCheckTest, PacketsAreHandledWhileTheFetchIsUnderway) {
    start();
    tickTo(300);
    ASSERT_EQ(os.httpRequests.size(), 1u);
    EXPECT_EQ(packet("bad.example"), Decision::Block);
}

struct AnswerCase {
    const char* name;
    std::string dataDate;
    std::string body;
    bool shown;
};

class UpdateAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(UpdateAnswerTest, ShowsPartTwoOnlyForAStrictlyLaterDate) {
    ProgramFixture f;
    f.os.files.files[f.path("quenmira.db")] = testing::makeDatabase(GetParam().dataDate, "a.com|", "/ads/");
    MemoryWindow& w = f.start();
    for (int i = 0; i < 300; ++i) w.tick("时钟1");
    ASSERT_TRUE(f.os.deliverHttp(GetParam().body));
    EXPECT_EQ(f.toolkit.messages.size(), GetParam().shown ? 1u : 0u);
    if (GetParam().shown) {
        EXPECT_EQ(f.toolkit.messages[0].text, "msg");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, UpdateAnswerTest,
    ::testing::Values(AnswerCase{"LaterDay", "2026-04-01", "2026-04-02@@msg@@", true},
                      AnswerCase{"SameDate", "2026-04-01", "2026-04-01@@msg@@", false},
                      AnswerCase{"SameDateTime", "2026-04-01 10:00", "2026-04-01 10:00:00@@msg@@", false},
                      AnswerCase{"LaterTimeSameDay", "2026-04-01", "2026-04-01 0:01@@msg@@", true},
                      AnswerCase{"Earlier", "2026-04-01", "2026-03-31 23:59@@msg@@x", false},
                      AnswerCase{"OnlyTwoParts", "2026-04-01", "2099-01-01@@msg", false},
                      AnswerCase{"FetchFailed", "2026-04-01", "", false},
                      AnswerCase{"NotADate", "2026-04-01", "soon@@msg@@", false},
                      AnswerCase{"DamagedDataDate", "x-y", "2026-04-01@@msg@@", true}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(UpdateCheckTest, ALongNoticeShowsItsFirst2000Characters) {
    start();
    tickTo(300);
    // Well under what a fetch takes in, far over what a box can show.
    os.deliverHttp("2099-01-01@@" + repeated("新", 5000) + "@@x");
    ASSERT_EQ(toolkit.messages.size(), 1u);
    EXPECT_EQ(toolkit.messages[0].text, repeated("新", 2000));
}

TEST_F(UpdateCheckTest, ANoticeOf2000CharactersIsShownWhole) {
    start();
    tickTo(300);
    const std::string notice = repeated("新", 1000) + repeated("ab", 500);
    os.deliverHttp("2099-01-01@@" + notice + "@@x");
    ASSERT_EQ(toolkit.messages.size(), 1u);
    EXPECT_EQ(toolkit.messages[0].text, notice);
}

TEST_F(UpdateCheckTest, AnAnswerAfterTheWindowClosedIsDropped) {
    start();
    MemoryWindow& w = tickTo(300);
    w.close();
    EXPECT_TRUE(os.deliverHttp("2099-01-01@@msg@@"));
    EXPECT_TRUE(toolkit.messages.empty());
}

TEST_F(UpdateCheckTest, AnAnswerAfterTheProgramEndedIsDropped) {
    start();
    tickTo(300);
    program.reset();  // window, handlers and state gone
    EXPECT_TRUE(os.deliverHttp("2099-01-01@@msg@@"));
    EXPECT_TRUE(toolkit.messages.empty());
}

TEST_F(UpdateCheckTest, NoCheckWhenTheUpdateSettingIsOff) {
    setIni("update", "0");
    MemoryWindow& w = start();
    EXPECT_FALSE(w.tick("时钟1"));
    EXPECT_EQ(state().updateTickCount, 0);
}

}  // namespace
}  // namespace tarnwick
