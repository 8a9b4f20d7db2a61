/*
 * Tests the INI helpers on plain strings and on a real file. findIniItem reads one item from file
 * text. withIniItem returns the whole new text with one item set, or nullopt for an input it
 * refuses. LinuxOsServices::readIniItem and writeIniItem apply these to a path and fall back to a
 * default where nothing can be read. The read table fixes the parse rules: names match without
 * regard to case, blanks are trimmed, paired quotes are removed and the first match wins. The
 * write table checks that every byte outside the item survives, CRLF breaks included, and the last
 * test reads each write back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/linux/ini_profile.h"
#include "platform/linux/linux_os_services.h"

namespace tarnwick {
namespace {

// A row of the read table. `expected` is nullopt where the item must not be found, and "" where it
// exists with an empty value.
struct ReadCase {
    const char* name;
    const char* file;
    const char* section;
    const char* key;
    std::optional<std::string> expected;
};

class IniRead : public ::testing::TestWithParam<ReadCase> {};

// std::optional equality tells "k=" (an empty string) apart from a missing key (nullopt), so both
// presence and text are checked.
TEST_P(IniRead, FindsTheItemAsTheProfileFunctionsDo) {
    const ReadCase& c = GetParam();
    EXPECT_EQ(findIniItem(c.file, c.section, c.key), c.expected);
}

// Worked example, "BlanksAroundNamesAndValue": the line "  auto  =  yes please  " gives key "auto"
// and value "yes please"; the outer blanks go and the inner one stays. "UnmatchedQuoteStays" shows
// that a quote is removed only as half of a pair. "KeyBeforeAnySection" shows that an item above
// the first header belongs to no section.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniRead,
    ::testing::Values(
        ReadCase{"Plain", "[quenmira]\nauto=1\nupdate=0\n", "quenmira", "update", "0"},
        ReadCase{"NamesIgnoreCase", "[QuenMira]\r\nAUTO=1\r\n", "quenmira", "auto", "1"},
        ReadCase{"BlanksAroundNamesAndValue", "  [ quenmira ]  \n  auto  =  yes please  \n", "quenmira", "auto",
                 "yes please"},
        ReadCase{"QuotesAreTakenOff", "[s]\nk=\"a b\"\n", "s", "k", "a b"},
        ReadCase{"UnmatchedQuoteStays", "[s]\nk=\"a b\n", "s", "k", "\"a b"},
        ReadCase{"FirstOfRepeatedKeys", "[s]\nk=1\nk=2\n", "s", "k", "1"},
        ReadCase{"FirstOfRepeatedSections", "[s]\nk=1\n[s]\nk=2\n", "s", "k", "1"},
        ReadCase{"KeyOnlyInItsSection", "[other]\nauto=1\n[quenmira]\nupdate=1\n", "quenmira", "auto",
                 std::nullopt},
        ReadCase{"KeyBeforeAnySection", "auto=1\n[quenmira]\n", "quenmira", "auto", std::nullopt},
        ReadCase{"CommentIsNoKey", "[s]\n;k=1\n", "s", "k", std::nullopt},
        ReadCase{"EmptyValue", "[s]\nk=\n", "s", "k", ""},
        ReadCase{"EqualsInValue", "[s]\nk=a=b\n", "s", "k", "a=b"},
        ReadCase{"NoLineBreakAtEnd", "[s]\nk=v", "s", "k", "v"},
        ReadCase{"MissingSection", "", "s", "k", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A row of the write table. `after` is the whole file text expected, or nullopt where the write
// must be refused and nothing produced.
struct WriteCase {
    const char* name;
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    std::optional<std::string> after;
};

class IniWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(IniWrite, ChangesOnlyTheItem) {
    const WriteCase& c = GetParam();
    // The whole text is compared, so any byte changed outside the item fails the case.
    EXPECT_EQ(withIniItem(c.before, c.section, c.key, c.value), c.after);
}

// "KeepsTheKeysSpelling": the line "  AUTO = 0  " becomes "AUTO=1", so the stored spelling of the
// key is kept but its blanks are not. "AddsToTheEndOfItsSection" places the new key after the
// section's last item and before the blank line. Each refused input holds a character that, once
// written, would change how the file parses: a line break in the value, '=' in the key, ']' in the
// section, or a key of blanks only.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniWrite,
    ::testing::Values(
        WriteCase{"NewFile", "", "quenmira", "auto", "1", "[quenmira]\nauto=1\n"},
        WriteCase{"ReplacesInPlaceKeepingTheRest",
                  "; mine\r\n[Other]\r\nauto=7\r\n[QUENMIRA]\r\nUpdate = 1\r\nauto=0\r\n[tail]\r\nx=y\r\n",
                  "quenmira", "auto", "1",
                  "; mine\r\n[Other]\r\nauto=7\r\n[QUENMIRA]\r\nUpdate = 1\r\nauto=1\r\n[tail]\r\nx=y\r\n"},
        WriteCase{"KeepsTheKeysSpelling", "[s]\n  AUTO = 0  \n", "s", "auto", "1", "[s]\nAUTO=1\n"},
        WriteCase{"AddsToTheEndOfItsSection", "[s]\na=1\n\n[t]\nb=2\n", "s", "c", "3", "[s]\na=1\nc=3\n\n[t]\nb=2\n"},
        WriteCase{"AddsUnderAnEmptySection", "[s]\n[t]\n", "S", "k", "v", "[s]\nk=v\n[t]\n"},
        WriteCase{"AddsAfterALastLineWithoutBreak", "[s]\na=1", "s", "b", "2", "[s]\na=1\nb=2\n"},
        WriteCase{"AddsTheSectionWithTheFilesLineBreaks", "[a]\r\nx=1", "s", "k", "v",
                  "[a]\r\nx=1\r\n[s]\r\nk=v\r\n"},
        WriteCase{"RefusesALineBreakInTheValue", "[s]\n", "s", "k", "1\n[evil]", std::nullopt},
        WriteCase{"RefusesEqualsInTheKey", "[s]\n", "s", "a=b", "1", std::nullopt},
        WriteCase{"RefusesABracketInTheSection", "", "a]b", "k", "1", std::nullopt},
        WriteCase{"RefusesAnEmptyKey", "", "s", " ", "1", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Each test gets a folder named after the process id and the test name, so parallel runs do not
// share files. remove_all runs before create_directories to clear anything an interrupted run left
// behind.
class IniFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("ini-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        path = (dir / "Config.ini").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // The file is read in binary mode so that line endings are compared byte for byte.
    std::string content() {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path dir;
    std::string path;
    LinuxOsServices os{LinuxOsServicesOptions{}};
};

// While the file is missing the default comes back. The write creates the file holding only the
// section and the item. The read after it uses other casing to show that names match without
// regard to case.
TEST_F(IniFile, MissingFileGivesTheDefaultAndAWriteCreatesIt) {
    EXPECT_EQ(os.readIniItem(path, "quenmira", "update", "1"), "1");
    EXPECT_TRUE(os.writeIniItem(path, "quenmira", "update", "0"));
    EXPECT_EQ(os.readIniItem(path, "QUENMIRA", "Update", "1"), "0");
    EXPECT_EQ(content(), "[quenmira]\nupdate=0\n");
}

TEST_F(IniFile, AWriteKeepsTheOtherContent) {
    std::ofstream(path, std::ios::binary) << "# notes\n[quenmira]\nauto=0\nupdate=1\n[x]\ny=z\n";
    EXPECT_TRUE(os.writeIniItem(path, "quenmira", "auto", "1"));
    EXPECT_EQ(content(), "# notes\n[quenmira]\nauto=1\nupdate=1\n[x]\ny=z\n");
}

// A missing parent folder is not created: the write returns false, and reads of the path that was
// never made still return the default.
TEST_F(IniFile, AWriteIntoAMissingFolderFailsAndReadsStayDefault) {
    const std::string nowhere = (dir / "gone" / "Config.ini").string();
    EXPECT_FALSE(os.writeIniItem(nowhere, "quenmira", "auto", "1"));
    EXPECT_EQ(os.readIniItem(nowhere, "quenmira", "auto", "0"), "0");
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// Found by fuzzing: a last line ending in a lone CR got the new item glued to
// it ("a\ra=1"), and the item written could not be read back.
TEST(IniWriteLastLine, ALoneCarriageReturnAtTheEndIsNoLineBreak) {
    // Three lone-CR endings: after a text line, after the section header, and after an item. Each
    // result must read back the new value. It must also begin with the original text unchanged, so
    // the item goes after the last line rather than into it.
    for (const char* file : {"[quenmira]\nnote\r", "[quenmira]\r", "[quenmira]\nauto=0\r"}) {
        SCOPED_TRACE(file);
        const auto written = withIniItem(file, "quenmira", "update", "0");
        ASSERT_TRUE(written);
        EXPECT_EQ(findIniItem(*written, "quenmira", "update"), "0");
        EXPECT_EQ(written->substr(0, std::string_view(file).size()), file);
    }
}

}  // namespace
}  // namespace tarnwick
