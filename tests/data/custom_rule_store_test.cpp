#include "data/custom_rule_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/memory/memory_files.h"

namespace tarnwick {
namespace {

using Entries = std::vector<std::string>;

class CustomRuleStoreTest : public testing::Test {
protected:
    CustomRuleStoreTest() { state.appDir = "/prog/"; }

    std::string& file(const char* name) { return files.files[std::string("/prog/") + name]; }
    bool hasFile(const char* name) const { return files.files.count(std::string("/prog/") + name) != 0; }

    // A list file as the program writes it.
    std::string listFile(const Entries& entries) {
        std::string text;
        for (const auto& e : entries) text += codec.encode(e) + "\r\n";
        return text;
    }

    MemoryFiles files;
    ListCodec codec;
    AppState state;
    CustomRuleStore store{files, codec};
};

TEST_F(CustomRuleStoreTest, FirstStartWithoutFilesShowsEmptyListsAndCreatesNothing) {
    store.loadAtStartup(state);
    const CustomLists lists = store.loadForWindow(state);
    EXPECT_TRUE(lists.white.empty());
    EXPECT_TRUE(lists.black.empty());
    EXPECT_EQ(state.rules.customWhiteText.text(), "");
    EXPECT_EQ(state.rules.customBlackText.text(), "");
    EXPECT_TRUE(files.files.empty());
    EXPECT_EQ(files.writeCount, 0);
}

TEST_F(CustomRuleStoreTest, SavedListsLoadBackEntryForEntry) {
    const Entries white = {"good.example", "\xD6\xD0\xCE\xC4.cn", "good.example"};  // double-byte, repeated
    const Entries black = {"ads.example.com", "Tracker.NET"};
    ASSERT_TRUE(store.save(state, ListKind::White, white));
    ASSERT_TRUE(store.save(state, ListKind::Black, black));
    EXPECT_EQ(state.rules.customWhiteText.text(), "good.example\xD6\xD0\xCE\xC4.cngood.example");

    // Each entry is one scrambled line ended by CR LF.
    const std::string& whiteFile = file("white.db");
    ASSERT_GE(whiteFile.size(), 2u);
    EXPECT_EQ(whiteFile.substr(whiteFile.size() - 2), "\r\n");
    EXPECT_EQ(whiteFile.find("good"), std::string::npos);

    AppState fresh;
    fresh.appDir = "/prog/";
    const CustomLists lists = store.loadForWindow(fresh);
    EXPECT_EQ(lists.white, white);
    EXPECT_EQ(lists.black, black);
    EXPECT_EQ(fresh.rules.customWhiteText.text(), state.rules.customWhiteText.text());
    EXPECT_EQ(fresh.rules.customBlackText.text(), "ads.example.comTracker.NET");
}

TEST_F(CustomRuleStoreTest, ReadsLastLineWithoutCrLfAndSkipsEmptyLines) {
    file("black.db") = "\r\n" + codec.encode("a.com") + "\r\n\r\n" + codec.encode("b.com") + "\r\n" +
                       codec.encode("c.com");
    const CustomLists lists = store.loadForWindow(state);
    EXPECT_EQ(lists.black, (Entries{"a.com", "b.com", "c.com"}));
    EXPECT_EQ(state.rules.customBlackText.text(), "a.comb.comc.com");
}

TEST_F(CustomRuleStoreTest, DamagedLineIsKeptAsTheBytesBeforeTheDamage) {
    file("white.db") = codec.encode("ab") + "x$" + codec.encode("cd") + "\r\n" + "garbage\r\n" + listFile({"ok.com"});
    const CustomLists lists = store.loadForWindow(state);
    EXPECT_EQ(lists.white, (Entries{"ab", "", "ok.com"}));
    EXPECT_EQ(state.rules.customWhiteText.text(), "abok.com");
}

TEST_F(CustomRuleStoreTest, EmptyOrMissingFileLeavesTheInMemoryListAsItWas) {
    state.rules.customWhiteText.append("kept.com");
    state.rules.customBlackText.append("also.kept");
    file("white.db") = "";  // empty; black.db missing
    store.loadAtStartup(state);
    EXPECT_EQ(state.rules.customWhiteText.text(), "kept.com");
    EXPECT_EQ(state.rules.customBlackText.text(), "also.kept");
}

TEST_F(CustomRuleStoreTest, SavingOneListLeavesTheOtherUntouched) {
    for (ListKind kind : {ListKind::White, ListKind::Black}) {
        SCOPED_TRACE(static_cast<int>(kind));
        files.files.clear();
        AppState s;
        s.appDir = "/prog/";
        ASSERT_TRUE(store.save(s, ListKind::White, {"w.com"}));
        ASSERT_TRUE(store.save(s, ListKind::Black, {"b.com"}));
        const std::string whiteBefore = file("white.db");
        const std::string blackBefore = file("black.db");

        ASSERT_TRUE(store.save(s, kind, {"new.com"}));
        const bool white = kind == ListKind::White;
        EXPECT_EQ(file(white ? "black.db" : "white.db"), white ? blackBefore : whiteBefore);
        EXPECT_EQ((white ? s.rules.customBlackText : s.rules.customWhiteText).text(), white ? "b.com" : "w.com");
        EXPECT_EQ((white ? s.rules.customWhiteText : s.rules.customBlackText).text(), "new.com");
    }
}

TEST_F(CustomRuleStoreTest, KindOtherThanWhiteMeansBlack) {
    ASSERT_TRUE(store.save(state, static_cast<ListKind>(7), {"x.com"}));
    EXPECT_TRUE(hasFile("black.db"));
    EXPECT_FALSE(hasFile("white.db"));
    EXPECT_EQ(state.rules.customBlackText.text(), "x.com");
}

TEST_F(CustomRuleStoreTest, DeletingTheLastEntryStoresAZeroLengthFile) {
    ASSERT_TRUE(store.save(state, ListKind::White, {"a.com"}));
    ASSERT_TRUE(store.save(state, ListKind::White, {}));
    EXPECT_TRUE(hasFile("white.db"));
    EXPECT_EQ(file("white.db"), "");
    EXPECT_EQ(state.rules.customWhiteText.text(), "");

    AppState next;
    next.appDir = "/prog/";
    EXPECT_TRUE(store.loadForWindow(next).white.empty());
    EXPECT_EQ(next.rules.customWhiteText.text(), "");
}

TEST_F(CustomRuleStoreTest, FailedSaveIsReportedAndKeepsTheOldFile) {
    ASSERT_TRUE(store.save(state, ListKind::Black, {"old.com"}));
    const std::string old = file("black.db");
    files.failWrites = true;
    EXPECT_FALSE(store.save(state, ListKind::Black, {"new.com", "other.com"}));
    EXPECT_EQ(file("black.db"), old);
    // The classifier works with the new list all the same.
    EXPECT_EQ(state.rules.customBlackText.text(), "new.comother.com");
}

// Packets are classified while the codec dispatches events; they must see
// the entries handled so far, starting from an emptied list.
TEST_F(CustomRuleStoreTest, EntriesCountOneByOneDuringLoadAndSave) {
    std::vector<std::string> seen;
    codec.processPendingEvents = [&] { seen.push_back(state.rules.customBlackText.text()); };
    state.rules.customBlackText.append("stale.com");

    ASSERT_TRUE(store.save(state, ListKind::Black, {"a.com", "b.com"}));
    ASSERT_EQ(seen.size(), 10u);  // one call per byte encoded
    EXPECT_EQ(seen.front(), "a.com");
    EXPECT_EQ(seen.back(), "a.comb.com");

    seen.clear();
    store.loadAtStartup(state);
    ASSERT_EQ(seen.size(), 10u);  // one call per piece decoded
    EXPECT_EQ(seen.front(), "");
    EXPECT_EQ(seen[4], "");
    EXPECT_EQ(seen[5], "a.com");
    EXPECT_EQ(state.rules.customBlackText.text(), "a.comb.com");
}

}  // namespace
}  // namespace tarnwick
