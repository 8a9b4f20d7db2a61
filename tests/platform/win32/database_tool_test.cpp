// The database tool as a Windows program, and the database it built at
// build time under Wine, read through the Windows file access.

#include <gtest/gtest.h>

#include <regex>

#include "app/app_state.h"
#include "data/custom_rule_store.h"
#include "data/list_codec.h"
#include "data/signature_database.h"
#include "platform/win32/win32_files.h"
#include "win32_test_support.h"

namespace tarnwick {
namespace {

using testing::Helper;
using testing::TempFolder;
using testing::windowsPathOf;

// Reads the database built alongside the tool from its Windows path; appDir is its folder with the
// trailing backslash. beginLoad and finishLoad must both return 0, in that order, and the checks
// then demand a date of the form YYYY-MM-DD, large lower bounds on both lists and three known
// hosts.
TEST(ShippedDatabase, TheToolsDatabaseLoadsAndHoldsItsLists) {
    const std::string path = windowsPathOf(TARNWICK_DATABASE_PATH);
    Win32Files files;
    ListCodec codec;
    AppState state;
    state.appDir = path.substr(0, path.find_last_of('\\') + 1);
    SignatureDatabase database(files, codec);
    ASSERT_EQ(database.beginLoad(state.appDir, state), 0) << path;
    ASSERT_EQ(database.finishLoad(state, state.rules), 0);
    EXPECT_TRUE(std::regex_match(state.dataDateText, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}")));
    EXPECT_GT(state.rules.siteListText.size(), 300000u);
    EXPECT_GT(state.rules.adPatterns.size(), 1000u);
    for (const char* host : {"0.fls.doubleclick.net", "000apple000.com", "25z5g623wpqpdwis.onion.to"})
        EXPECT_TRUE(state.rules.siteListText.contains(host)) << host;
}

class DatabaseTool : public ::testing::Test {
protected:
    struct Run {
        DWORD exitCode;
        std::string out;
    };
    // Starts the built tool, feeds input to it, then collects all its output before waiting for it
    // to end and taking the exit code.
    Run run(const std::vector<std::string>& arguments, const std::string& input = "") {
        Helper tool(arguments, windowsPathOf(TARNWICK_DB_TOOL));
        EXPECT_TRUE(tool.started());
        tool.write(input);
        Run result;
        result.out = tool.readAll();
        result.exitCode = tool.finish();
        return result;
    }
    TempFolder dir{"db"};
};

// The tool reads and writes UTF-8; the list file holds the code page's bytes,
// as the program keeps them.
TEST_F(DatabaseTool, WritesAListInTheCodePageAndDumpsItAsUtf8) {
    const std::string list = dir / "black.db";
    // The input mixes CRLF and LF line ends and holds a blank line; the dump below shows the blank
    // line dropped and every line ending in LF.
    const Run written = run({"write-list", list}, "\xE5\xB9\xBF\xE5\x91\x8A.example\r\n\r\nads.example\n");
    EXPECT_EQ(written.exitCode, 0u) << written.out;
    const std::string file = testing::fileBytes(list);
    ListCodec codec;
    EXPECT_EQ(codec.decode(file.substr(0, file.find("\r\n"))), "\xB9\xE3\xB8\xE6.example");

    const Run dumped = run({"dump", list});
    EXPECT_EQ(dumped.exitCode, 0u);
    EXPECT_EQ(dumped.out, "\xE5\xB9\xBF\xE5\x91\x8A.example\nads.example\n");

    // A missing list file exits with 1 and an unknown command with 2.
    EXPECT_EQ(run({"dump", dir / "none.db"}).exitCode, 1u);
    EXPECT_EQ(run({"no-such-command"}).exitCode, 2u);
}

// The folder holds a copy of the shipped database beside a white list naming one of its hosts. The
// first field of the classify output is 0 for the allowed host and 3 for a listed one, and --dir
// works with or without a trailing backslash.
TEST_F(DatabaseTool, ClassifiesAPacketWithTheFilesOfAFolder) {
    ASSERT_TRUE(::CopyFileW(widen(windowsPathOf(TARNWICK_DATABASE_PATH)).c_str(), widen(dir / "quenmira.db").c_str(),
                            FALSE));
    ASSERT_EQ(run({"write-list", dir / "white.db"}, "0.fls.doubleclick.net\n").exitCode, 0u);
    const std::string allowed = "GET / HTTP/1.1\r\nHost: 0.fls.doubleclick.net\r\n\r\n";
    const std::string listed = "GET / HTTP/1.1\r\nHost: 000apple000.com\r\n\r\n";
    EXPECT_EQ(run({"classify", "--dir", dir.path()}, allowed).out.substr(0, 6), "0\trow\t");
    EXPECT_EQ(run({"classify", "--dir", dir.path() + "\\"}, listed).out.substr(0, 6), "3\trow\t");
}

}  // namespace
}  // namespace tarnwick
