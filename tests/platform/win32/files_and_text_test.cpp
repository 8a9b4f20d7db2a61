// Texts at the Win32 boundary (UTF-8 inside, UTF-16 at the API, the ANSI
// code page in files) and the atomic whole-file writes.

#include <gtest/gtest.h>

#include <algorithm>

#include "app/app_state.h"
#include "data/custom_rule_store.h"
#include "data/list_codec.h"
#include "platform/win32/win32_files.h"
#include "platform/win32/win32_text.h"
#include "win32_test_support.h"

namespace tarnwick {
namespace {

// The store of the lists in state.appDir, which fills the state's lists in force.
CustomRuleStore storeFor(FileAccess& files, const ListCodec& codec, AppState& state) {
    return CustomRuleStore(files, codec, state.appDir, state.rules.customWhiteText, state.rules.customBlackText);
}

using testing::fileBytes;
using testing::putFile;
using testing::TempFolder;

// The test machine is a Chinese Windows: GBK is its ANSI code page.
TEST(CodePage, TheTestPrefixUsesGbk) {
    EXPECT_EQ(::GetACP(), 936u);
}

struct AnsiCase {
    const char* name;
    std::string utf8;
    std::string gbk;
};

class AnsiText : public ::testing::TestWithParam<AnsiCase> {};

TEST_P(AnsiText, ConvertsBothWaysExactly) {
    const AnsiCase& c = GetParam();
    EXPECT_EQ(utf8ToAnsi(c.utf8), c.gbk);
    EXPECT_EQ(ansiToUtf8(c.gbk), c.utf8);
    EXPECT_EQ(utf8ToAnsi(c.utf8, 936), c.gbk);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnsiText,
    ::testing::Values(AnsiCase{"Empty", "", ""}, AnsiCase{"Ascii", "ads.example.com/x?y=1", "ads.example.com/x?y=1"},
                      // 广告 is B9 E3 B8 E6 in GBK.
                      AnsiCase{"Chinese", "\xE5\xB9\xBF\xE5\x91\x8A", "\xB9\xE3\xB8\xE6"},
                      AnsiCase{"Mixed", "a\xE5\xB9\xBF" "b", "a\xB9\xE3" "b"},
                      // 软件已经运行 from the refusal message.
                      AnsiCase{"Message", "\xE8\xBD\xAF\xE4\xBB\xB6", "\xC8\xED\xBC\xFE"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnsiText, ACharacterGbkLacksBecomesAQuestionMarkNotNothing) {
    // U+0E01 (Thai ko kai) has no GBK form; U+00E9 (é) has one (A8 A6).
    EXPECT_EQ(utf8ToAnsi("a\xE0\xB8\x81" "b"), "a?b");
    EXPECT_EQ(utf8ToAnsi("\xC3\xA9"), "\xA8\xA6");
}

TEST(WideText, RoundTripsAndReplacesWhatIsNotUtf8) {
    EXPECT_EQ(widen("\xE5\xB9\xBF"), L"\x5E7F");
    EXPECT_EQ(widen("\xF0\x9F\x98\x80"), L"\xD83D\xDE00");  // a surrogate pair
    EXPECT_EQ(narrow(L"\xD83D\xDE00"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(widen("a\xFF" "b"), L"a\xFFFD" L"b");
    EXPECT_EQ(narrow(L"x\xD800y"), "x\xEF\xBF\xBDy");  // a lone surrogate
    EXPECT_EQ(widen(""), L"");
    EXPECT_EQ(narrow(L""), "");
}

class Win32FilesTest : public ::testing::Test {
protected:
    TempFolder dir{"files"};
    Win32Files files;
};

TEST_F(Win32FilesTest, WritesReplacesAndReadsBackLeavingNoTemporaryFile) {
    const std::string path = dir / "white.db";
    EXPECT_EQ(files.readWholeFile(path), "");
    ASSERT_TRUE(files.writeWholeFile(path, std::string("first\0with zero\r\n", 17)));
    EXPECT_EQ(fileBytes(path), std::string("first\0with zero\r\n", 17));
    ASSERT_TRUE(files.writeWholeFile(path, "second"));
    EXPECT_EQ(files.readWholeFile(path), "second");
    ASSERT_TRUE(files.writeWholeFile(path, ""));
    EXPECT_EQ(fileBytes(path), "");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"white.db"});
}

TEST_F(Win32FilesTest, PathsWithChineseNamesAndForwardSlashesWork) {
    TempFolder chinese{"\xE8\xA7\x84\xE5\x88\x99"};  // 规则
    const std::string path = chinese.path() + "/black.db";
    ASSERT_TRUE(files.writeWholeFile(path, "x"));
    EXPECT_EQ(files.readWholeFile(chinese / "black.db"), "x");
}

TEST_F(Win32FilesTest, AFailedWriteSaysSoAndLeavesTheOldFileAndNoTemporary) {
    const std::string path = dir / "black.db";
    ASSERT_TRUE(files.writeWholeFile(path, "old"));
    // Another program holds the list open: Windows refuses to replace it.
    HANDLE held = ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(files.writeWholeFile(path, "new"));
    ::CloseHandle(held);
    EXPECT_EQ(fileBytes(path), "old");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"black.db"});

    EXPECT_FALSE(files.writeWholeFile(dir / "gone\\white.db", "x"));
    EXPECT_FALSE(files.writeWholeFile("", "x"));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"black.db"});
}

TEST_F(Win32FilesTest, AFolderOrMissingFileReadsAsEmpty) {
    EXPECT_EQ(files.readWholeFile(dir.path()), "");
    EXPECT_EQ(files.readWholeFile(dir / "none.db"), "");
}

TEST_F(Win32FilesTest, NextSaveRemovesTemporariesOfEndedWritersOnly) {
    const std::string path = dir / "white.db";
    // A writer that is still running keeps its file; one that has ended
    // (or never ran: pid 4 is the system's, never ours) leaves its file to
    // be cleared.
    testing::Helper living({"wait"});
    ASSERT_TRUE(living.started());
    testing::Helper ended({"open", "C:\\"});
    const DWORD endedPid = ended.pid();
    ended.finish();
    const std::string live = "white.db.tmp-" + std::to_string(living.pid()) + "-0-0";
    const std::string dead = "white.db.tmp-" + std::to_string(endedPid) + "-3-1";
    const std::string other = "black.db.tmp-" + std::to_string(endedPid) + "-0-0";
    const std::string notOurs = "white.db.tmp-x-1";
    for (const std::string& name : {live, dead, other, notOurs}) ASSERT_TRUE(putFile(dir / name, "partial"));

    ASSERT_TRUE(files.writeWholeFile(path, "list"));
    std::vector<std::string> names = dir.names();
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected{live, other, notOurs, "white.db"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    living.finish();
}

// The custom lists hold their entries in the ANSI code page, scrambled, as
// the Windows program always has: a Chinese entry is GBK in the file and
// UTF-8 in the program.
TEST_F(Win32FilesTest, CustomListsKeepEntriesInTheCodePage) {
    ListCodec codec;
    AppState state;
    state.appDir = dir.path() + "\\";
    const std::vector<std::string> entries{"\xE5\xB9\xBF\xE5\x91\x8A.example", "ads.example"};  // 广告.example
    ASSERT_TRUE(storeFor(files, codec, state).save(ListKind::Black, entries));

    const std::string file = fileBytes(dir / "black.db");
    const std::size_t lineEnd = file.find("\r\n");
    ASSERT_NE(lineEnd, std::string::npos);
    EXPECT_EQ(codec.decode(file.substr(0, lineEnd)), "\xB9\xE3\xB8\xE6.example");
    EXPECT_EQ(codec.decode(file.substr(lineEnd + 2, file.size() - lineEnd - 4)), "ads.example");
    EXPECT_TRUE(state.rules.customBlackText.matchesHost("\xE5\xB9\xBF\xE5\x91\x8A.example"));

    AppState next;
    next.appDir = state.appDir;
    EXPECT_EQ(storeFor(files, codec, next).loadForWindow().black, entries);
}

// A save that Windows refuses is reported: the rules window shows its
// notice on false.
TEST_F(Win32FilesTest, ASaveOfAListHeldOpenReportsFalse) {
    ListCodec codec;
    AppState state;
    state.appDir = dir.path() + "\\";
    ASSERT_TRUE(storeFor(files, codec, state).save(ListKind::White, {"kept.example"}));
    testing::Helper holder({"hold", dir / "white.db"});
    ASSERT_EQ(holder.readLine(), "held");
    EXPECT_FALSE(storeFor(files, codec, state).save(ListKind::White, {"kept.example", "new.example"}));
    holder.finish();
    AppState next;
    next.appDir = state.appDir;
    EXPECT_EQ(storeFor(files, codec, next).loadForWindow().white, std::vector<std::string>{"kept.example"});
}

}  // namespace
}  // namespace tarnwick
