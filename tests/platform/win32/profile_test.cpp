// Config.ini through the profile API, in the code page the system gives it.

#include <gtest/gtest.h>

#include <optional>

#include "platform/linux/ini_profile.h"
#include "platform/win32/win32_os_services.h"
#include "win32_test_support.h"

namespace tarnwick {
namespace {

using testing::fileBytes;
using testing::putFile;
using testing::TempFolder;

class ProfileTest : public ::testing::Test {
protected:
    TempFolder dir{"ini"};
    Win32OsServices os;
};

TEST_F(ProfileTest, MissingFileGivesTheDefaultAndAWriteCreatesIt) {
    const std::string path = dir / "Config.ini";
    EXPECT_EQ(os.readIniItem(path, "quenmira", "update", "1"), "1");
    EXPECT_EQ(fileBytes(path), "<missing>");
    EXPECT_TRUE(os.writeIniItem(path, "quenmira", "auto", "1"));
    EXPECT_EQ(os.readIniItem(path, "QUENMIRA", "Auto", "0"), "1");
    EXPECT_EQ(fileBytes(path), "[quenmira]\r\nauto=1\r\n");
}

// The startup names the file with two separators before its name
// ("C:\Tools\\Config.ini"): the same file.
TEST_F(ProfileTest, TheStartupsDoubledSeparatorNamesTheSameFile) {
    ASSERT_TRUE(putFile(dir / "Config.ini", "[quenmira]\r\nupdate=0\r\n"));
    const std::string doubled = dir.path() + "\\\\Config.ini";
    EXPECT_EQ(os.readIniItem(doubled, "quenmira", "update", "1"), "0");
    EXPECT_TRUE(os.writeIniItem(doubled, "quenmira", "auto", "1"));
    EXPECT_EQ(fileBytes(dir / "Config.ini"), "[quenmira]\r\nupdate=0\r\nauto=1\r\n");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"Config.ini"});
}

// Written as a Windows program writes it: the text in the ANSI code page
// (GBK here), read back as UTF-8.
TEST_F(ProfileTest, ValuesAreGbkInTheFileAndUtf8InTheProgram) {
    const std::string path = dir / "Config.ini";
    EXPECT_TRUE(os.writeIniItem(path, "quenmira", "note", "\xE5\xB9\xBF\xE5\x91\x8A"));  // 广告
    EXPECT_EQ(fileBytes(path), "[quenmira]\r\nnote=\xB9\xE3\xB8\xE6\r\n");
    EXPECT_EQ(os.readIniItem(path, "quenmira", "note", ""), "\xE5\xB9\xBF\xE5\x91\x8A");

    ASSERT_TRUE(putFile(path, "[quenmira]\r\nauto=\xCA\xC7\r\n"));  // 是 in GBK
    EXPECT_EQ(os.readIniItem(path, "quenmira", "auto", "0"), "\xE6\x98\xAF");
}

TEST_F(ProfileTest, AWriteKeepsTheOtherContentAndAMissingFolderFails) {
    const std::string path = dir / "Config.ini";
    ASSERT_TRUE(putFile(path, "; notes\r\n[quenmira]\r\nauto=0\r\nupdate=1\r\n[x]\r\ny=z\r\n"));
    EXPECT_TRUE(os.writeIniItem(path, "quenmira", "auto", "1"));
    EXPECT_EQ(fileBytes(path), "; notes\r\n[quenmira]\r\nauto=1\r\nupdate=1\r\n[x]\r\ny=z\r\n");

    const std::string nowhere = dir / "gone\\Config.ini";
    EXPECT_FALSE(os.writeIniItem(nowhere, "quenmira", "auto", "1"));
    EXPECT_EQ(os.readIniItem(nowhere, "quenmira", "auto", "0"), "0");
}

TEST_F(ProfileTest, ALongValueIsReadWhole) {
    const std::string path = dir / "Config.ini";
    const std::string value(3000, 'v');
    ASSERT_TRUE(putFile(path, "[quenmira]\r\nauto=" + value + "\r\n"));
    EXPECT_EQ(os.readIniItem(path, "quenmira", "auto", "0"), value);
}

// The Linux program reads INI files with its own reader, which claims to
// read them as the profile functions do: here both read the same files.
struct SameReadingCase {
    const char* name;
    const char* file;
    const char* section;
    const char* key;
};

class SameReading : public ProfileTest, public ::testing::WithParamInterface<SameReadingCase> {};

TEST_P(SameReading, TheLinuxReaderAgreesWithTheProfileApi) {
    const SameReadingCase& c = GetParam();
    const std::string path = dir / "Config.ini";
    ASSERT_TRUE(putFile(path, c.file));
    const std::string missing = "<default>";
    EXPECT_EQ(findIniItem(c.file, c.section, c.key).value_or(missing), os.readIniItem(path, c.section, c.key, missing));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SameReading,
    ::testing::Values(SameReadingCase{"Plain", "[quenmira]\r\nauto=1\r\nupdate=0\r\n", "quenmira", "update"},
                      SameReadingCase{"NamesIgnoreCase", "[QuenMira]\r\nAUTO=1\r\n", "quenmira", "auto"},
                      SameReadingCase{"BlanksAroundNamesAndValue", "  [ quenmira ]  \r\n  auto  =  yes please  \r\n",
                                      "quenmira", "auto"},
                      SameReadingCase{"QuotesAreTakenOff", "[s]\r\nk=\"a b\"\r\n", "s", "k"},
                      SameReadingCase{"UnmatchedQuoteStays", "[s]\r\nk=\"a b\r\n", "s", "k"},
                      SameReadingCase{"FirstOfRepeatedKeys", "[s]\r\nk=1\r\nk=2\r\n", "s", "k"},
                      SameReadingCase{"KeyOnlyInItsSection", "[other]\r\nauto=1\r\n[quenmira]\r\nupdate=1\r\n",
                                      "quenmira", "auto"},
                      SameReadingCase{"KeyBeforeAnySection", "auto=1\r\n[quenmira]\r\n", "quenmira", "auto"},
                      SameReadingCase{"CommentIsNoKey", "[s]\r\n;k=1\r\n", "s", "k"},
                      SameReadingCase{"EmptyValue", "[s]\r\nk=\r\n", "s", "k"},
                      SameReadingCase{"EqualsInValue", "[s]\r\nk=a=b\r\n", "s", "k"},
                      SameReadingCase{"NoLineBreakAtEnd", "[s]\r\nk=v", "s", "k"},
                      SameReadingCase{"UnixLineBreaks", "[s]\nk=v\n", "s", "k"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick
