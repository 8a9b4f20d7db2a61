/*
 * Tests the store that keeps the custom white and black lists in white.db and black.db under the
 * program's folder and mirrors them into the rule texts the classifier reads. Each call builds a
 * fresh CustomRuleStore over the in-memory files, a codec and a ListState, so anything that must
 * last between calls lives in the files map or in the state's rule texts. The first tests cover
 * loading, saving and what the codec's event callback sees midway. withHostOn is then checked as a
 * plain function on two lists. The last group drives putHostOn, which changes both files through
 * an undo record, on a disk that can refuse writes or stop partway.
 */
#include "data/custom_rule_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/memory/memory_files.h"

namespace tarnwick {
namespace {

using Entries = std::vector<std::string>;

// What of the program's state the store works on: the folder of the files
// and the lists in force.
struct ListState {
    std::string appDir;
    RuleSet rules;
};

// The store changes the state's two rule texts in place, as every test checks after the call, so a
// state must outlive any store built on it.
CustomRuleStore storeOn(FileAccess& files, const ListCodec& codec, ListState& state) {
    return CustomRuleStore(files, codec, state.appDir, state.rules.customWhiteText, state.rules.customBlackText);
}

class CustomRuleStoreTest : public testing::Test {
protected:
    // The folder ends in a slash, and file() and hasFile() look up "/prog/" plus the bare name, so
    // the store is expected to join folder and name with nothing between.
    CustomRuleStoreTest() { state.appDir = "/prog/"; }

    // The store over the files for a state.
    CustomRuleStore store(ListState& on) { return storeOn(files, codec, on); }

    // Indexing the map inserts an empty entry for a missing name, so a test that cares whether a
    // file exists must ask hasFile() and not compare file() with "".
    std::string& file(const char* name) { return files.files[std::string("/prog/") + name]; }
    bool hasFile(const char* name) const { return files.files.count(std::string("/prog/") + name) != 0; }

    // A list file as the program writes it.
    std::string listFile(const Entries& entries) {
        std::string text;
        // Each entry is encoded and ended with CR LF, the layout the save test checks, so fixtures
        // built here read back as if the program had written them.
        for (const auto& e : entries) text += codec.encode(e) + "\r\n";
        return text;
    }

    MemoryFiles files;
    ListCodec codec;
    ListState state;
};

TEST_F(CustomRuleStoreTest, FirstStartWithoutFilesShowsEmptyListsAndCreatesNothing) {
    store(state).loadAtStartup();
    const CustomLists lists = store(state).loadForWindow();
    EXPECT_TRUE(lists.white.empty());
    EXPECT_TRUE(lists.black.empty());
    EXPECT_EQ(state.rules.customWhiteText.text(), "");
    EXPECT_EQ(state.rules.customBlackText.text(), "");
    EXPECT_TRUE(files.files.empty());
    // writeCount shows that loading never writes, even to create the missing files.
    EXPECT_EQ(files.writeCount, 0);
}

TEST_F(CustomRuleStoreTest, SavedListsLoadBackEntryForEntry) {
    // The list keeps entry order and keeps the duplicate; the rule text joins the entries with no
    // separator, giving "good.example", the double-byte entry, then "good.example" again.
    const Entries white = {"good.example", "\xD6\xD0\xCE\xC4.cn", "good.example"};  // double-byte, repeated
    const Entries black = {"ads.example.com", "Tracker.NET"};
    ASSERT_TRUE(store(state).save(ListKind::White, white));
    ASSERT_TRUE(store(state).save(ListKind::Black, black));
    EXPECT_EQ(state.rules.customWhiteText.text(), "good.example\xD6\xD0\xCE\xC4.cngood.example");

    // Each entry is one scrambled line ended by CR LF.
    const std::string& whiteFile = file("white.db");
    ASSERT_GE(whiteFile.size(), 2u);
    EXPECT_EQ(whiteFile.substr(whiteFile.size() - 2), "\r\n");
    // The plain word must not occur in the file, which shows entries are stored only in encoded
    // form.
    EXPECT_EQ(whiteFile.find("good"), std::string::npos);

    // A new state over the same files stands for the program started again.
    ListState fresh;
    fresh.appDir = "/prog/";
    const CustomLists lists = store(fresh).loadForWindow();
    EXPECT_EQ(lists.white, white);
    EXPECT_EQ(lists.black, black);
    EXPECT_EQ(fresh.rules.customWhiteText.text(), state.rules.customWhiteText.text());
    EXPECT_EQ(fresh.rules.customBlackText.text(), "ads.example.comTracker.NET");
}

TEST_F(CustomRuleStoreTest, ReadsLastLineWithoutCrLfAndSkipsEmptyLines) {
    // The layout is a leading CR LF, a blank line between a and b, and c with no CR LF after it;
    // blank lines give no entry and the unended last line still counts.
    file("black.db") = "\r\n" + codec.encode("a.com") + "\r\n\r\n" + codec.encode("b.com") + "\r\n" +
                       codec.encode("c.com");
    const CustomLists lists = store(state).loadForWindow();
    EXPECT_EQ(lists.black, (Entries{"a.com", "b.com", "c.com"}));
    EXPECT_EQ(state.rules.customBlackText.text(), "a.comb.comc.com");
}

TEST_F(CustomRuleStoreTest, DamagedLineIsKeptAsTheBytesBeforeTheDamage) {
    // The first line decodes to "ab" and stops at the damage, dropping "cd". The "garbage" line
    // decodes to nothing, yet unlike a blank line it stays as an empty entry in the window list.
    // It adds nothing to the rule text, giving "abok.com".
    file("white.db") = codec.encode("ab") + "x$" + codec.encode("cd") + "\r\n" + "garbage\r\n" + listFile({"ok.com"});
    const CustomLists lists = store(state).loadForWindow();
    EXPECT_EQ(lists.white, (Entries{"ab", "", "ok.com"}));
    EXPECT_EQ(state.rules.customWhiteText.text(), "abok.com");
}

TEST_F(CustomRuleStoreTest, EmptyOrMissingFileLeavesTheInMemoryListAsItWas) {
    state.rules.customWhiteText.append("kept.com");
    state.rules.customBlackText.append("also.kept");
    // A zero-length file and a missing one both leave the in-memory text as it was.
    file("white.db") = "";  // empty; black.db missing
    store(state).loadAtStartup();
    EXPECT_EQ(state.rules.customWhiteText.text(), "kept.com");
    EXPECT_EQ(state.rules.customBlackText.text(), "also.kept");
}

TEST_F(CustomRuleStoreTest, SavingOneListLeavesTheOtherUntouched) {
    // Each round clears the files and uses a new state, so both directions run through the same
    // body from the same start.
    for (ListKind kind : {ListKind::White, ListKind::Black}) {
        SCOPED_TRACE(static_cast<int>(kind));
        files.files.clear();
        ListState s;
        s.appDir = "/prog/";
        ASSERT_TRUE(store(s).save(ListKind::White, {"w.com"}));
        ASSERT_TRUE(store(s).save(ListKind::Black, {"b.com"}));
        const std::string whiteBefore = file("white.db");
        const std::string blackBefore = file("black.db");

        ASSERT_TRUE(store(s).save(kind, {"new.com"}));
        const bool white = kind == ListKind::White;
        EXPECT_EQ(file(white ? "black.db" : "white.db"), white ? blackBefore : whiteBefore);
        EXPECT_EQ((white ? s.rules.customBlackText : s.rules.customWhiteText).text(), white ? "b.com" : "w.com");
        EXPECT_EQ((white ? s.rules.customWhiteText : s.rules.customBlackText).text(), "new.com");
    }
}

TEST_F(CustomRuleStoreTest, KindOtherThanWhiteMeansBlack) {
    // 7 is no named kind; the store sends it to black.db.
    ASSERT_TRUE(store(state).save(static_cast<ListKind>(7), {"x.com"}));
    EXPECT_TRUE(hasFile("black.db"));
    EXPECT_FALSE(hasFile("white.db"));
    EXPECT_EQ(state.rules.customBlackText.text(), "x.com");
}

TEST_F(CustomRuleStoreTest, DeletingTheLastEntryStoresAZeroLengthFile) {
    ASSERT_TRUE(store(state).save(ListKind::White, {"a.com"}));
    // Saving an empty list writes a zero-length file and does not remove it; hasFile tells the two
    // apart.
    ASSERT_TRUE(store(state).save(ListKind::White, {}));
    EXPECT_TRUE(hasFile("white.db"));
    EXPECT_EQ(file("white.db"), "");
    EXPECT_EQ(state.rules.customWhiteText.text(), "");

    ListState next;
    next.appDir = "/prog/";
    EXPECT_TRUE(store(next).loadForWindow().white.empty());
    EXPECT_EQ(next.rules.customWhiteText.text(), "");
}

TEST_F(CustomRuleStoreTest, FailedSaveIsReportedAndKeepsTheOldFile) {
    ASSERT_TRUE(store(state).save(ListKind::Black, {"old.com"}));
    const std::string old = file("black.db");
    // With failWrites set, the store reports false, yet the rule text has already taken the new
    // list.
    files.failWrites = true;
    EXPECT_FALSE(store(state).save(ListKind::Black, {"new.com", "other.com"}));
    EXPECT_EQ(file("black.db"), old);
    // The classifier works with the new list all the same.
    EXPECT_EQ(state.rules.customBlackText.text(), "new.comother.com");
}

// Packets are classified while the codec dispatches events; they must see
// the entries handled so far, starting from an emptied list.
TEST_F(CustomRuleStoreTest, EntriesCountOneByOneDuringLoadAndSave) {
    std::vector<std::string> seen;
    // The callback records the black rule text each time the codec runs it.
    codec.processPendingEvents = [&] { seen.push_back(state.rules.customBlackText.text()); };
    state.rules.customBlackText.append("stale.com");

    ASSERT_TRUE(store(state).save(ListKind::Black, {"a.com", "b.com"}));
    // "a.com" and "b.com" are ten bytes, one call each. The first call already sees "a.com" and
    // not "stale.com". So the old text is emptied and each entry is added before its bytes are
    // encoded.
    ASSERT_EQ(seen.size(), 10u);  // one call per byte encoded
    EXPECT_EQ(seen.front(), "a.com");
    EXPECT_EQ(seen.back(), "a.comb.com");

    seen.clear();
    store(state).loadAtStartup();
    // Calls 0 to 4 decode "a.com" and see "", so loading empties the list first and adds an entry
    // only once it is fully decoded. Call 5, the first byte of "b.com", sees "a.com".
    ASSERT_EQ(seen.size(), 10u);  // one call per piece decoded
    EXPECT_EQ(seen.front(), "");
    EXPECT_EQ(seen[4], "");
    EXPECT_EQ(seen[5], "a.com");
    EXPECT_EQ(state.rules.customBlackText.text(), "a.comb.com");
}

// ---- one change of both lists, from a log row

struct HostOnCase {
    // Names the case in test output through PrintTo and the name generator.
    const char* name;
    ListKind to;
    const char* host;
    // Both lists as they stand before the change; after holds both as expected once the host is
    // put on the list named by to.
    CustomLists before;
    CustomLists after;
};

void PrintTo(const HostOnCase& c, std::ostream* os) { *os << c.name; }

class WithHostOn : public testing::TestWithParam<HostOnCase> {};

TEST_P(WithHostOn, AddsTheHostOnceAndTakesEveryMatchingEntryOffTheOtherList) {
    const HostOnCase& c = GetParam();
    // withHostOn returns new lists and touches no file and no rule text.
    const CustomLists after = withHostOn(c.before, c.to, c.host);
    EXPECT_EQ(after.white, c.after.white);
    EXPECT_EQ(after.black, c.after.black);
}

// In the first case, "ads.example.com", "ADS.Example.com", "*.ads.example.com" and
// "*.Ads.Example.COM" leave the black list. The subdomain, the ".cn" suffix and "*.example.com"
// stay. So an entry matches when it is the host, or "*." before the host, compared without case. A
// match or a covering wildcard already on the target list stops a second copy, and "*com.net",
// lacking the dot, is no match.
INSTANTIATE_TEST_SUITE_P(
    Cases, WithHostOn,
    testing::Values(
        HostOnCase{"AllowTakesBothFormsInAnyCaseOffTheBlackList",
                   ListKind::White,
                   "ads.example.com",
                   {{"keep.example"},
                    {"ads.example.com", "img.ads.example.com", "ADS.Example.com", "*.ads.example.com",
                     "ads.example.com.cn", "*.example.com", "*.Ads.Example.COM"}},
                   {{"keep.example", "ads.example.com"}, {"img.ads.example.com", "ads.example.com.cn", "*.example.com"}}},
        HostOnCase{"BlockTakesBothFormsOffTheWhiteList",
                   ListKind::Black,
                   "x.test",
                   {{"*.X.test", "y.x.test", "x.test", "x.test"}, {"other.test"}},
                   {{"y.x.test"}, {"other.test", "x.test"}}},
        HostOnCase{"AHostTheListHoldsInAnyCaseIsNotAddedAgain",
                   ListKind::White,
                   "a.test",
                   {{"A.Test", "b.test"}, {}},
                   {{"A.Test", "b.test"}, {}}},
        HostOnCase{"NorOneItsWildcardFormCovers",
                   ListKind::Black,
                   "a.test",
                   {{}, {"*.a.test"}},
                   {{}, {"*.a.test"}}},
        HostOnCase{"NearMissesStay",
                   ListKind::White,
                   "com.net",
                   {{}, {"telecom.net", "*.telecom.net", "com.net.cn", "*com.net"}},
                   {{"com.net"}, {"telecom.net", "*.telecom.net", "com.net.cn", "*com.net"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Files on a disk that can refuse a write or a removal, and that can stop
// taking any change after a number of them, as a machine that goes down in
// the middle of a save: from then on nothing reaches the disk.
class TestDisk : public FileAccess {
public:
    // Reads pass straight through and are never counted; only writes and removals go through
    // change().
    explicit TestDisk(MemoryFiles& disk) : disk_(disk) {}

    std::string readWholeFile(const std::string& path) override { return disk_.readWholeFile(path); }
    bool writeWholeFile(const std::string& path, const std::string& bytes) override {
        if (!change("write " + path)) return false;
        return disk_.writeWholeFile(path, bytes);
    }
    bool removeFile(const std::string& path) override {
        if (!change("remove " + path)) return false;
        return disk_.removeFile(path);
    }

    // Once changes holds this many entries, every later write or removal fails; 0 fails from the
    // first.
    int changesBeforeStop = -1;  // negative: never stops
    // Gets "write <path>" or "remove <path>"; returning true refuses that one change.
    std::function<bool(const std::string& change)> refuses;
    std::vector<std::string> changes;  // those carried out

private:
    bool change(const std::string& what) {
        // The stop limit is checked before refuses, and a refused change is not recorded, so it
        // does not count toward the limit.
        if (changesBeforeStop >= 0 && static_cast<int>(changes.size()) >= changesBeforeStop) return false;
        if (refuses && refuses(what)) return false;
        changes.push_back(what);
        return true;
    }

    MemoryFiles& disk_;
};

class ListPairTest : public CustomRuleStoreTest {
protected:
    // Both files exist before each test body runs; the copies are the exact bytes later compared
    // against.
    ListPairTest() {
        file("white.db") = listFile(oldWhite);
        file("black.db") = listFile(oldBlack);
        oldWhiteFile = file("white.db");
        oldBlackFile = file("black.db");
    }

    // What a program started afresh loads.
    CustomLists loadAfresh() {
        ListState fresh;
        fresh.appDir = "/prog/";
        return storeOn(files, codec, fresh).loadForWindow();
    }

    const Entries oldWhite = {"w.test"};
    // The host sits here both plain and as a wildcard, so allowing "ads.example" takes two entries
    // off.
    const Entries oldBlack = {"ads.example", "*.ads.example", "b.test"};
    std::string oldWhiteFile, oldBlackFile;
    // disk wraps the same map that file() and hasFile() read, so both see every change; files
    // belongs to the base class and is built first.
    TestDisk disk{files};
    // The store over the disk that counts and refuses changes.
    CustomRuleStore pairStore() { return storeOn(disk, codec, state); }
};

TEST_F(ListPairTest, AllowChangesBothFilesAndTheInMemoryListsAndLeavesNoUndoFile) {
    ASSERT_TRUE(pairStore().putHostOn(ListKind::White, "ads.example"));
    // The undo record is written before either list file and removed only after both.
    EXPECT_EQ(disk.changes, (Entries{"write /prog/lists.undo", "write /prog/white.db", "write /prog/black.db",
                                     "remove /prog/lists.undo"}));
    EXPECT_FALSE(hasFile("lists.undo"));
    const CustomLists lists = loadAfresh();
    EXPECT_EQ(lists.white, (Entries{"w.test", "ads.example"}));
    EXPECT_EQ(lists.black, Entries{"b.test"});
    EXPECT_EQ(state.rules.customWhiteText.text(), "w.testads.example");
    EXPECT_EQ(state.rules.customBlackText.text(), "b.test");
}

TEST_F(ListPairTest, NothingIsWrittenWhenTheListsAreThatWayAlready) {
    // "W.TEST" already matches "w.test" in any case, and no black entry matches, so not even the
    // undo record is written.
    ASSERT_TRUE(pairStore().putHostOn(ListKind::White, "W.TEST"));
    EXPECT_TRUE(disk.changes.empty());
    EXPECT_EQ(file("white.db"), oldWhiteFile);
}

// A failure between the two files: the first is put back and the change is
// reported as not stored, on disk and in memory.
TEST_F(ListPairTest, AFailedSecondWriteLeavesBothOldFilesAndTheOldListsInMemory) {
    // Only the black.db write is refused, so the writes that put white.db back and remove the undo
    // record still go through.
    disk.refuses = [](const std::string& change) { return change == "write /prog/black.db"; };
    EXPECT_FALSE(pairStore().putHostOn(ListKind::White, "ads.example"));
    EXPECT_EQ(file("white.db"), oldWhiteFile);
    EXPECT_EQ(file("black.db"), oldBlackFile);
    EXPECT_FALSE(hasFile("lists.undo"));
    EXPECT_EQ(state.rules.customWhiteText.text(), "w.test");
    EXPECT_EQ(state.rules.customBlackText.text(), "ads.example*.ads.exampleb.test");
}

// A machine that goes down after each step of the change: the next start
// finds the old pair or, once the change has ended, the new one; never one
// new file beside an old one.
TEST_F(ListPairTest, ACrashAtAnyStepLeavesTheOldOrTheNewPair) {
    const CustomLists newPair{{"w.test", "ads.example"}, {"b.test"}};
    const CustomLists oldPair{oldWhite, oldBlack};
    // steps is how many changes the disk takes before it stops: 1 leaves only the undo record, 2
    // adds white.db, 3 adds black.db, 4 also removes the record. With 3 both files are new, yet
    // the old pair is expected: the change ends only when the record is gone. loadAfresh uses the
    // plain files, so its restore always succeeds.
    for (int steps = 0; steps <= 4; ++steps) {
        SCOPED_TRACE(steps);
        file("white.db") = oldWhiteFile;
        file("black.db") = oldBlackFile;
        disk.changes.clear();
        disk.changesBeforeStop = steps;
        pairStore().putHostOn(ListKind::White, "ads.example");
        EXPECT_EQ(static_cast<int>(disk.changes.size()), steps);
        const bool whiteWritten = steps >= 2, blackWritten = steps >= 3;
        EXPECT_EQ(file("white.db") != oldWhiteFile, whiteWritten) << "what the crash left";
        EXPECT_EQ(file("black.db") != oldBlackFile, blackWritten);

        const CustomLists after = loadAfresh();
        const CustomLists& expected = steps == 4 ? newPair : oldPair;
        EXPECT_EQ(after.white, expected.white);
        EXPECT_EQ(after.black, expected.black);
        EXPECT_FALSE(hasFile("lists.undo"));
    }
}

TEST_F(ListPairTest, AnUndoFileThatCannotBePutBackYetStaysAndNoChangeGoesOverIt) {
    disk.changesBeforeStop = 2;  // down after the undo file and white.db
    pairStore().putHostOn(ListKind::White, "ads.example");
    ASSERT_TRUE(hasFile("lists.undo"));

    // A start on a disk that takes no write: the undo file waits.
    files.failWrites = true;
    ListState first;
    first.appDir = "/prog/";
    // With every write failing, the start cannot put the old pair back and keeps the record for a
    // later start.
    store(first).loadAtStartup();
    EXPECT_TRUE(hasFile("lists.undo"));
    files.failWrites = false;

    // While black.db cannot be written, the old pair cannot be put back,
    // and no new change is made over the half-done one.
    disk.changesBeforeStop = -1;
    disk.refuses = [](const std::string& change) { return change == "write /prog/black.db"; };
    // The half-done change is still pending, so the new host is not put on and the call fails.
    EXPECT_FALSE(pairStore().putHostOn(ListKind::Black, "c.test"));
    EXPECT_TRUE(hasFile("lists.undo"));

    // On the plain files the restore succeeds, the old pair returns and the record is removed.
    const CustomLists after = loadAfresh();
    EXPECT_EQ(after.white, oldWhite);
    EXPECT_EQ(after.black, oldBlack);
    EXPECT_FALSE(hasFile("lists.undo"));
}

TEST_F(ListPairTest, ADamagedUndoFileIsDroppedAndTheListsStayAsTheyAre) {
    // The record is a header line, a byte count and newline, that many bytes of white.db, then the
    // same for black.db: here "abcde" and "xyz". A byte short, a byte over, a missing header or an
    // impossible count each get the record dropped unused.
    const std::string undo = "tarnwick lists undo\n5\nabcde3\nxyz";
    for (const std::string& damaged : {undo.substr(0, undo.size() - 1), undo + "!", std::string("junk"),
                                       std::string("tarnwick lists undo\n99999999999999\n")}) {
        file("lists.undo") = damaged;
        const CustomLists lists = loadAfresh();
        EXPECT_EQ(lists.white, oldWhite);
        EXPECT_EQ(lists.black, oldBlack);
        EXPECT_FALSE(hasFile("lists.undo"));
    }
    // The whole record is put back as it stands.
    file("lists.undo") = undo;
    loadAfresh();
    EXPECT_EQ(file("white.db"), "abcde");
    EXPECT_EQ(file("black.db"), "xyz");
}

}  // namespace
}  // namespace tarnwick
