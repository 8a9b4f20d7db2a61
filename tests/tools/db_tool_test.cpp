// Runs tarnwick-db as a user would and checks what it prints, writes and
// returns.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "data/custom_rule_store.h"
#include "data/list_codec.h"
#include "platform/linux/posix_files.h"

namespace tarnwick {
namespace {

// The store of the lists in state.appDir, which fills the state's lists in force.
CustomRuleStore storeFor(FileAccess& files, const ListCodec& codec, AppState& state) {
    return CustomRuleStore(files, codec, state.appDir, state.rules.customWhiteText, state.rules.customBlackText);
}


struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

class DbToolTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarnwick-db-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        ASSERT_EQ(::mkdir((dir + "/io").c_str(), 0700), 0);
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    std::string path(const std::string& name) const { return dir + "/" + name; }
    void put(const std::string& name, const std::string& text) { ASSERT_TRUE(files.writeWholeFile(path(name), text)); }
    std::string get(const std::string& name) { return files.readWholeFile(path(name)); }

    // The tool's arguments, its standard input; runs in the fixture's folder.
    ToolRun run(const std::vector<std::string>& args, const std::string& input = "") {
        const std::string in = dir + "/io/stdin", out = dir + "/io/stdout", err = dir + "/io/stderr";
        files.writeWholeFile(in, input);
        const pid_t child = ::fork();
        if (child == 0) {
            const int inFd = ::open(in.c_str(), O_RDONLY);
            const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (inFd < 0 || outFd < 0 || errFd < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
            ::dup2(inFd, 0);
            ::dup2(outFd, 1);
            ::dup2(errFd, 2);
            std::vector<char*> argv;
            std::string tool = TARNWICK_DB_TOOL;
            argv.push_back(tool.data());
            std::vector<std::string> copies = args;
            for (std::string& a : copies) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(tool.c_str(), argv.data());
            ::_exit(127);
        }
        ToolRun result;
        int status = 0;
        ::waitpid(child, &status, 0);
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = files.readWholeFile(out);
        result.err = files.readWholeFile(err);
        return result;
    }

    // Names in the fixture's folder, without the tool's own io folder.
    std::set<std::string> names() const {
        std::set<std::string> result;
        if (DIR* d = ::opendir(dir.c_str())) {
            while (dirent* e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != ".." && n != "io") result.insert(n);
            }
            ::closedir(d);
        }
        return result;
    }

    std::string dir;
    PosixFiles files;
};

TEST_F(DbToolTest, BuildThenDumpShowsTheMergedLists) {
    put("ads.txt",
        "# Title: ads\n"
        "0.0.0.0 Ads.Example.COM\n"
        "127.0.0.1 localhost\n"
        "\n"
        "||tracker.net^\r\n"
        "ads.example.com\n");
    put("more.txt", "! other list\nevil.org\n*.bad.com\ntracker.net\n");
    put("paths.txt", "/ads/\n# comment\n\n/Banner_\n/ads/\n");
    const ToolRun build = run({"build", "--date", "2026-07-18", "--sites", "ads.txt", "--sites=more.txt",
                           "--patterns", "paths.txt", "-o", "quenmira.db"});
    ASSERT_EQ(build.exitCode, 0) << build.err;
    EXPECT_EQ(build.err, "");
    EXPECT_EQ(names(), (std::set<std::string>{"ads.txt", "more.txt", "paths.txt", "quenmira.db"}));

    const std::string database = get("quenmira.db");
    EXPECT_EQ(database.find("example"), std::string::npos);

    const ToolRun dump = run({"dump", "quenmira.db"});
    ASSERT_EQ(dump.exitCode, 0) << dump.err;
    EXPECT_EQ(dump.out,
              "date: 2026-07-18\n"
              "sites: 5\n"
              "patterns: 2\n"
              "[sites]\n"
              "ads.example.com\n"
              "*.tracker.net\n"
              "evil.org\n"
              "*.bad.com\n"
              "tracker.net\n"
              "[patterns]\n"
              "/ads/\n"
              "/banner_\n");
}

struct Refusal {
    const char* name;
    std::string sites;
    std::string patterns;
    std::string date;
    std::vector<std::string> expectedInError;
    friend void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }
};

class DbToolRefusal : public DbToolTest, public testing::WithParamInterface<Refusal> {};

TEST_P(DbToolRefusal, WritesNothingAndSaysWhy) {
    const Refusal& c = GetParam();
    put("sites.txt", c.sites);
    put("paths.txt", c.patterns);
    const ToolRun r = run({"build", "--date", c.date, "--sites", "sites.txt", "--patterns", "paths.txt", "-o", "out.db"});
    EXPECT_EQ(r.exitCode, 1);
    for (const std::string& part : c.expectedInError) EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
    EXPECT_EQ(names(), (std::set<std::string>{"sites.txt", "paths.txt"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DbToolRefusal,
    testing::ValuesIn(std::vector<Refusal>{
        {"DateWithoutDash", "a.com\n", "/ads/\n", "2026/07/18", {"fault 3", "数据库被破坏，请重新下载本软件3！"}},
        {"NoComSite", "a.net\nb.org\n", "/ads/\n", "2026-07-18", {"fault 5", "数据库被破坏，请重新下载本软件5！"}},
        {"NoPattern", "a.com\n", "# only a comment\n\n", "2026-07-18", {"fault 4", "数据库被破坏，请重新下载本软件4！"}},
        {"BarInSite", "a.com\nbad|name.com\n", "/ads/\n", "2026-07-18", {"sites.txt:2:", "\"|\""}},
        {"DollarInPattern", "a.com\n", "/ads/\n! c\n&ad.vid=$~xml\n", "2026-07-18", {"paths.txt:3:", "\"$\""}},
        {"UnsupportedAdblockRule", "||a.com^$third-party\n", "/ads/\n", "2026-07-18", {"sites.txt:1:"}},
    }),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(DbToolTest, MissingInputFileIsNamed) {
    put("paths.txt", "/ads/\n");
    const ToolRun r = run({"build", "--date", "2026-07-18", "--sites", "nowhere.txt", "--patterns", "paths.txt", "-o", "out.db"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("nowhere.txt"), std::string::npos) << r.err;
    EXPECT_EQ(names(), (std::set<std::string>{"paths.txt"}));
}

// A file named quenmira.db, or any file given with --database, is read as a
// database whatever it holds: damage gives the fault of the program's load,
// exit status 1 and nothing on standard output.
struct DamagedDump {
    const char* name;
    std::string file;  // where the bytes go
    std::vector<std::string> args;
    std::function<std::string(const ListCodec&)> bytes;
    int fault;
    friend void PrintTo(const DamagedDump& c, std::ostream* os) { *os << c.name; }
};

class DbToolDamagedDump : public DbToolTest, public testing::WithParamInterface<DamagedDump> {};

TEST_P(DbToolDamagedDump, GivesTheFault) {
    const DamagedDump& c = GetParam();
    ListCodec codec;
    if (const std::size_t slash = c.file.find('/'); slash != std::string::npos)
        ASSERT_EQ(::mkdir(path(c.file.substr(0, slash)).c_str(), 0700), 0);
    put(c.file, c.bytes(codec));
    std::vector<std::string> args = {"dump"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun r = run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    const std::string n = std::to_string(c.fault);
    EXPECT_NE(r.err.find(c.file + ": fault " + n + ": 数据库被破坏，请重新下载本软件" + n + "！"), std::string::npos)
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DbToolDamagedDump,
    testing::ValuesIn(std::vector<DamagedDump>{
        {"TwoSections", "quenmira.db", {"quenmira.db"},
         [](const ListCodec& k) { return k.encode("2026-07-18") + "quenmira" + k.encode("a.com|"); }, 2},
        {"NoComSite", "quenmira.db", {"quenmira.db"},
         [](const ListCodec& k) {
             return k.encode("2026-07-18") + "quenmira" + k.encode("a.net|") + "quenmira" + k.encode("/a");
         },
         5},
        {"NoPattern", "quenmira.db", {"quenmira.db"},
         [](const ListCodec& k) { return k.encode("2026-07-18") + "quenmira" + k.encode("a.com|") + "quenmira"; }, 4},
        {"NoSeparatorLeft", "quenmira.db", {"quenmira.db"},
         [](const ListCodec& k) { return k.encode("2026-07-18") + k.encode("a.com|") + k.encode("/a"); }, 2},
        {"Empty", "quenmira.db", {"quenmira.db"}, [](const ListCodec&) { return std::string(); }, 1},
        {"NoSeparatorInAFolder", "old/quenmira.db", {"old/quenmira.db"},
         [](const ListCodec& k) { return k.encode("2026-07-18"); }, 2},
        {"OtherNameWithDatabaseOption", "backup.bin", {"--database", "backup.bin"},
         [](const ListCodec& k) { return k.encode("2026-07-18") + k.encode("a.com|"); }, 2},
        {"OptionAfterTheFile", "backup.bin", {"backup.bin", "--database"},
         [](const ListCodec&) { return std::string(); }, 1},
    }),
    [](const testing::TestParamInfo<DamagedDump>& info) { return std::string(info.param.name); });

// Without the name or the option, a file is a custom list unless it holds
// the separator word, which no custom list can.
TEST_F(DbToolTest, DumpTellsADatabaseUnderAnotherNameFromACustomList) {
    ListCodec codec;
    put("backup.db", codec.encode("2026-07-18") + "quenmira" + codec.encode("a.com|") + "quenmira" + codec.encode("/a"));
    const ToolRun database = run({"dump", "backup.db"});
    EXPECT_EQ(database.exitCode, 0) << database.err;
    EXPECT_EQ(database.out, "date: 2026-07-18\nsites: 1\npatterns: 1\n[sites]\na.com\n[patterns]\n/a\n");

    // A near miss of the name: a custom list.
    put("quenmira.db.txt", codec.encode("a.com") + "\r\n");
    const ToolRun list = run({"dump", "quenmira.db.txt"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(list.out, "a.com\n");
}

TEST_F(DbToolTest, WriteListMakesAFileTheProgramLoads) {
    const ToolRun write = run({"write-list", "black.db"}, "ads.example.com\r\n\n\xD6\xD0\xCE\xC4.cn\nads.example.com");
    ASSERT_EQ(write.exitCode, 0) << write.err;

    ListCodec codec;
    AppState state;
    state.appDir = dir + "/";
    const std::vector<std::string> expected = {"ads.example.com", "\xD6\xD0\xCE\xC4.cn", "ads.example.com"};
    EXPECT_EQ(storeFor(files, codec, state).loadForWindow().black, expected);

    const ToolRun dump = run({"dump", "black.db"});
    ASSERT_EQ(dump.exitCode, 0) << dump.err;
    EXPECT_EQ(dump.out, "ads.example.com\n\xD6\xD0\xCE\xC4.cn\nads.example.com\n");
}

TEST_F(DbToolTest, EncodeAndDecodeRoundTripStandardInput) {
    const std::string text = "GET /\xE4\xB8\xAD\r\n\x01\xFF";
    const ToolRun encoded = run({"encode"}, text);
    ASSERT_EQ(encoded.exitCode, 0) << encoded.err;
    EXPECT_EQ(encoded.out.find_first_of("0123456789abcdefghijklmnopqrstuvwxyzGET\r\n"), std::string::npos);
    const ToolRun decoded = run({"decode"}, encoded.out);
    ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
    EXPECT_EQ(decoded.out, text);
    EXPECT_EQ(run({"encode"}, std::string("a\0b", 3)).exitCode, 1);
}

TEST_F(DbToolTest, ClassifyTellsHowThePacketIsDecided) {
    put("sites.txt", "evil.com\n||tracker.net^\nboth.com\n");
    put("paths.txt", "/ads/\n");
    ASSERT_EQ(run({"build", "--date", "2026-07-18", "--sites", "sites.txt", "--patterns", "paths.txt", "-o",
                   "quenmira.db"}).exitCode, 0);
    ASSERT_EQ(run({"write-list", "white.db"}, "both.com\nfriend.org\n").exitCode, 0);
    ASSERT_EQ(run({"write-list", "black.db"}, "both.com\n").exitCode, 0);
    ASSERT_EQ(::mkdir(path("other").c_str(), 0700), 0);
    ASSERT_TRUE(files.writeWholeFile(path("other/quenmira.db"), get("quenmira.db")));

    const auto request = [](const std::string& path, const std::string& host) {
        return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    };
    const struct {
        std::string packet;
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {request("/", "evil.com"), {"classify"}, "3\trow\tevil.com\n"},
        {request("/", "img.tracker.net"), {"classify", "--dir", "."}, "3\trow\t*.tracker.net\n"},
        {request("/", "both.com"), {"classify"}, "3\trow\tboth.com自定义黑名单\n"},
        {request("/ads/x.gif", "friend.org"), {"classify"}, "0\trow\tfriend.org自定义白名单\n"},
        {request("/ads/x.gif", "plain.org"), {"classify", "--dir=" + dir + "/"}, "3\trow\t/ads/x.gif 广告文件\n"},
        {request("/index.html", "plain.org"), {"classify"}, "0\tno-row\t\n"},
        {std::string("GET /ads/ HTTP/1.1\r\n\0Host: x.org\r\n\r\n", 37), {"classify"}, "0\tno-row\t\n"},
        // Without the custom lists the white-listed host is just another host.
        {request("/ads/x.gif", "friend.org"), {"classify", "--dir", "other"}, "3\trow\t/ads/x.gif 广告文件\n"},
    };
    for (const auto& c : cases) {
        const ToolRun r = run(c.args, c.packet);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.expected) << c.packet;
    }
}

TEST_F(DbToolTest, ClassifyWithoutADatabaseFailsLikeTheProgram) {
    const ToolRun r = run({"classify"}, "GET / HTTP/1.1\r\nHost: a.com\r\n\r\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("fault 1: 数据库被破坏，请重新下载本软件1！"), std::string::npos) << r.err;
}

TEST_F(DbToolTest, BadArgumentsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"build", "--sites", "s.txt", "--patterns", "p.txt", "-o", "out.db"},
        {"build", "--date"},
        {"build", "--date", "2026-01-01", "--sites", "s.txt", "--patterns", "p.txt", "-o", "out.db", "--extra"},
        {"dump"},
        {"dump", "a.db", "b.db"},
        {"dump", "--database"},
        {"dump", "--list", "a.db"},
        {"write-list"},
        {"encode", "now"},
        {"classify", "--folder", "."},
        {"classify", "--dir"},
    };
    for (const auto& args : cases) {
        const ToolRun r = run(args);
        EXPECT_EQ(r.exitCode, 2) << (args.empty() ? "(none)" : args.front());
        EXPECT_FALSE(r.err.empty());
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(names(), std::set<std::string>{});

    const ToolRun help = run({"build", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("usage: tarnwick-db"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
