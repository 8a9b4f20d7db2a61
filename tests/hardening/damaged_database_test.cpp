// quenmira.db as a crash, a bad download or another program may leave it:
// each kind of damage gives the fault it must give, or a load whose rules
// decide known packets as the undamaged parts say; never a crash or a hang.
// Files of 50 MB load in a child process, whose time and peak memory are
// reported and held to generous bounds only.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "data/signature_database.h"
#include "filter/classify.h"
#include "platform/linux/posix_files.h"
#include "platform/memory/memory_files.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

std::string hosts(int count, const char* tld) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "host" + std::to_string(i) + ".example" + tld + "|";
    return text;
}

struct Database {
    std::string date = "2026-05-01";
    std::string sites = hosts(300, ".com") + "*.wild.net|";
    std::string patterns = "/ads/$banner$.gif?x=";

    std::string bytes() const {
        ListCodec codec;
        return codec.encode(date) + "quenmira" + codec.encode(sites) + "quenmira" + codec.encode(patterns);
    }
};

// The default database scrambled one byte at a time (each byte is a group of
// its own), so that the tests know where every part and every group lies.
struct Layout {
    Database plain;
    std::string bytes;
    std::size_t dateEnd = 0;
    std::size_t sitesBegin = 0, sitesEnd = 0;
    std::size_t patternsBegin = 0;
    // For each plain byte of a section: the offset just past its group.
    std::vector<std::size_t> dateGroupEnds, siteGroupEnds, patternGroupEnds;

    Layout() {
        ListCodec codec;
        auto section = [&](const std::string& text, std::vector<std::size_t>& ends) {
            for (char c : text) {
                bytes += codec.encode(std::string(1, c));
                ends.push_back(bytes.size());
            }
        };
        section(plain.date, dateGroupEnds);
        dateEnd = bytes.size();
        bytes += "quenmira";
        sitesBegin = bytes.size();
        section(plain.sites, siteGroupEnds);
        sitesEnd = bytes.size();
        bytes += "quenmira";
        patternsBegin = bytes.size();
        section(plain.patterns, patternGroupEnds);
    }

    // Where the group of plain byte `index` begins, given the group ends of
    // its section and where that section begins.
    static std::size_t groupBegin(const std::vector<std::size_t>& ends, std::size_t sectionBegin, std::size_t index) {
        return index == 0 ? sectionBegin : ends[index - 1];
    }
};

std::string request(const std::string& host, const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// The load as the startup runs it: both halves, the second only after the
// first passed.
struct Loaded {
    int fault = -1;
    AppState state;

    Verdict decide(const std::string& host, const std::string& path = "/") const {
        return classifyPacket(state.rules, request(host, path));
    }
};

Loaded loadFrom(FileAccess& files, const std::string& appDir) {
    ListCodec codec;
    SignatureDatabase database(files, codec);
    Loaded loaded;
    loaded.state.appDir = appDir;
    loaded.fault = database.beginLoad(loaded.state.appDir, loaded.state);
    if (loaded.fault == 0) loaded.fault = database.finishLoad(loaded.state, loaded.state.rules);
    return loaded;
}

Loaded load(const std::string& bytes) {
    MemoryFiles files;
    files.files["/p/quenmira.db"] = bytes;
    return loadFrom(files, "/p/");
}

void expectBlocked(const Loaded& loaded, const std::string& host, const std::string& path, const std::string& content) {
    const Verdict v = loaded.decide(host, path);
    EXPECT_EQ(v.decision, Decision::Block) << host << path;
    EXPECT_EQ(v.content, content) << host << path;
}

void expectSilentPass(const Loaded& loaded, const std::string& host, const std::string& path = "/") {
    const Verdict v = loaded.decide(host, path);
    EXPECT_EQ(v.decision, Decision::Pass) << host << path;
    EXPECT_FALSE(v.writesRow) << host << path << ": " << v.content;
}

// The whole site list decides: its first and last names and its wildcard.
void expectWholeSiteList(const Loaded& loaded) {
    expectBlocked(loaded, "host0.example.com", "/", "host0.example.com");
    expectBlocked(loaded, "host299.example.com", "/", "host299.example.com");
    expectBlocked(loaded, "img.wild.net", "/", "*.wild.net");
}

// Every ad pattern decides.
void expectWholePatterns(const Loaded& loaded) {
    expectBlocked(loaded, "plain.org", "/ads/x.gif", "/ads/x.gif 广告文件");
    expectBlocked(loaded, "plain.org", "/x/banner.png", "/x/banner.png 广告文件");
    expectBlocked(loaded, "plain.org", "/t.gif?x=1", "/t.gif?x=1 广告文件");
    expectSilentPass(loaded, "plain.org", "/index.html");
}

TEST(DamagedDatabase, TheUndamagedFileLoadsWhole) {
    const Layout l;
    ASSERT_EQ(load(l.bytes).fault, 0);
    const Loaded loaded = load(l.bytes);
    EXPECT_EQ(loaded.state.dataDateText, "2026-05-01");
    expectWholeSiteList(loaded);
    expectWholePatterns(loaded);
}

// A cut before the second separator is whole leaves fewer than three
// sections (fault 2); a cut right after it leaves no pattern (fault 4). A
// cut inside the patterns keeps the date and the whole site list, and the
// patterns hold the bytes of the groups before the cut, followed by one
// wrong byte (below 0x20, in no request path) when the cut leaves the "@"
// of a group but not its whole number.
TEST(DamagedDatabase, TruncatedFileGivesTheFaultOfWhereItWasCut) {
    const Layout l;
    std::vector<std::size_t> cuts = {0, 1, 7, 8, l.dateEnd, l.dateEnd + 4, l.sitesBegin, l.sitesEnd, l.sitesEnd + 7};
    for (std::size_t cut = l.sitesEnd + 8; cut <= l.bytes.size(); ++cut) cuts.push_back(cut);  // every one
    std::mt19937 random(614);
    for (int i = 0; i < 100; ++i) cuts.push_back(std::uniform_int_distribution<std::size_t>(1, l.sitesEnd)(random));

    for (const std::size_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const Loaded loaded = load(l.bytes.substr(0, cut));
        if (cut == 0) {
            EXPECT_EQ(loaded.fault, 1);
            continue;
        }
        if (cut < l.patternsBegin) {
            EXPECT_EQ(loaded.fault, 2);
            continue;
        }
        std::size_t whole = 0;  // groups whose number the cut leaves complete (the "$" may be gone)
        while (whole < l.patternGroupEnds.size() && l.patternGroupEnds[whole] - 1 <= cut) ++whole;
        const bool partial = whole < l.patternGroupEnds.size() &&
                             cut >= Layout::groupBegin(l.patternGroupEnds, l.patternsBegin, whole) + 2;
        const std::string kept = l.plain.patterns.substr(0, whole);
        if (kept.empty() && !partial) {
            EXPECT_EQ(loaded.fault, 4);
            continue;
        }
        ASSERT_EQ(loaded.fault, 0);
        EXPECT_EQ(loaded.state.dataDateText, "2026-05-01");
        expectWholeSiteList(loaded);
        const std::string& text = loaded.state.adPatternText;
        EXPECT_EQ(text.substr(0, kept.size()), kept);
        ASSERT_EQ(text.size(), kept.size() + (partial ? 1 : 0));
        if (partial) {
            EXPECT_LT(static_cast<unsigned char>(text.back()), 0x20);
        }
        if (kept.find("/ads/$") == 0) expectBlocked(loaded, "plain.org", "/ads/x.gif", "/ads/x.gif 广告文件");
    }
}

// One byte replaced by any other, at a random place of a part whose outcome
// is known: a separator (fault 2), or a section after the bytes that its
// check needs (the date after its "-", the site list after its first
// entry, the patterns after their first byte), which loads with those bytes
// and the other sections whole.
TEST(DamagedDatabase, OneByteReplacedGivesTheOutcomeOfWhereItLies) {
    const Layout l;
    struct Range {
        const char* part;
        std::size_t begin, end;
    };
    const std::size_t firstEntry = std::string("host0.example.com|").size();
    const std::array<Range, 5> ranges = {{
        {"first separator", l.dateEnd, l.dateEnd + 8},
        {"second separator", l.sitesEnd, l.sitesEnd + 8},
        {"date after its dash", l.dateGroupEnds[4], l.dateEnd},
        {"site list after its first entry", l.siteGroupEnds[firstEntry - 1], l.sitesEnd},
        {"patterns after their first byte", l.patternGroupEnds[0], l.bytes.size()},
    }};
    std::mt19937 random(1402);
    for (int variant = 0; variant < 500; ++variant) {
        const Range& range = ranges[static_cast<std::size_t>(variant) % ranges.size()];
        const std::size_t at = std::uniform_int_distribution<std::size_t>(range.begin, range.end - 1)(random);
        std::string bad = l.bytes;
        const auto original = static_cast<unsigned char>(bad[at]);
        const auto replacement = static_cast<unsigned char>(
            (original + std::uniform_int_distribution<int>(1, 255)(random)) % 256);
        bad[at] = static_cast<char>(replacement);
        SCOPED_TRACE(std::string(range.part) + ": byte " + std::to_string(at) + " " + std::to_string(original) +
                     " -> " + std::to_string(replacement));

        const Loaded loaded = load(bad);
        const std::string part = range.part;
        if (part.find("separator") != std::string::npos) {
            EXPECT_EQ(loaded.fault, 2);
            continue;
        }
        ASSERT_EQ(loaded.fault, 0);
        if (part == "date after its dash") {
            EXPECT_EQ(loaded.state.dataDateText.substr(0, 5), "2026-");
            expectWholeSiteList(loaded);
            expectWholePatterns(loaded);
        } else if (part == "site list after its first entry") {
            EXPECT_EQ(loaded.state.dataDateText, "2026-05-01");
            expectBlocked(loaded, "host0.example.com", "/", "host0.example.com");
            expectWholePatterns(loaded);
        } else {
            EXPECT_EQ(loaded.state.dataDateText, "2026-05-01");
            expectWholeSiteList(loaded);
        }
    }
}

// Damage at a chosen place, and what it must give.
struct DamageCase {
    const char* name;
    std::function<std::string(const Layout&)> damage;
    int fault;
    std::function<void(const Loaded&)> check;  // after a load that passed
    friend void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }
};

// The bytes with the "@" of the group of plain byte `index` replaced by a
// letter: that group and everything after it in the section no longer
// decode.
std::string breakGroup(const Layout& l, const std::vector<std::size_t>& ends, std::size_t sectionBegin,
                       std::size_t index) {
    std::string bytes = l.bytes;
    const std::size_t at = Layout::groupBegin(ends, sectionBegin, index) + 1;
    EXPECT_EQ(bytes[at], '@');
    bytes[at] = 'x';
    return bytes;
}

std::size_t siteIndex(const Layout& l, const std::string& text) { return l.plain.sites.find(text); }

class DamagedDatabaseAt : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedDatabaseAt, GivesItsOutcome) {
    const Layout l;
    const Loaded loaded = load(GetParam().damage(l));
    ASSERT_EQ(loaded.fault, GetParam().fault);
    if (GetParam().check) GetParam().check(loaded);
}

INSTANTIATE_TEST_SUITE_P(
    Places, DamagedDatabaseAt,
    ::testing::ValuesIn(std::vector<DamageCase>{
        {"SecondSeparatorInCapitals",
         [](const Layout& l) { return std::string(l.bytes).replace(l.sitesEnd, 8, "QUENMIRA"); }, 2, nullptr},
        {"SeparatorInsideTheSiteList",
         [](const Layout& l) { return std::string(l.bytes).replace((l.sitesBegin + l.sitesEnd) / 2, 8, "quenmira"); },
         2, nullptr},
        {"DashesOfTheDateReplaced",
         [](const Layout& l) {
             std::string bytes = l.bytes;
             for (const std::size_t dash : {7, 4}) {  // from the back, so that offsets hold
                 const std::size_t begin = l.dateGroupEnds[dash - 1];
                 bytes.replace(begin, l.dateGroupEnds[dash] - begin, ListCodec().encode("/"));
             }
             return bytes;
         },
         3, nullptr},
        {"DateBrokenBeforeItsDash", [](const Layout& l) { return breakGroup(l, l.dateGroupEnds, 0, 2); }, 3, nullptr},
        {"DateBrokenAfterItsDash", [](const Layout& l) { return breakGroup(l, l.dateGroupEnds, 0, 5); }, 0,
         [](const Loaded& loaded) {
             EXPECT_EQ(loaded.state.dataDateText, "2026-");
             expectWholeSiteList(loaded);
             expectWholePatterns(loaded);
         }},
        {"SiteListBrokenAtItsStart",
         [](const Layout& l) { return breakGroup(l, l.siteGroupEnds, l.sitesBegin, 0); }, 5, nullptr},
        // The part before the damage ends in "host0.example.", short of ".com".
        {"SiteListBrokenInsideItsFirstDotCom",
         [](const Layout& l) { return breakGroup(l, l.siteGroupEnds, l.sitesBegin, siteIndex(l, "com|")); }, 5,
         nullptr},
        {"SiteListBrokenAfterItsFirstEntry",
         [](const Layout& l) { return breakGroup(l, l.siteGroupEnds, l.sitesBegin, siteIndex(l, "host1.")); }, 0,
         [](const Loaded& loaded) {
             EXPECT_EQ(loaded.state.rules.siteListText.text(), "host0.example.com|");
             expectBlocked(loaded, "host0.example.com", "/", "host0.example.com");
             expectSilentPass(loaded, "host1.example.com");
             expectSilentPass(loaded, "img.wild.net");
             expectWholePatterns(loaded);
         }},
        // A stray letter in a number reads as 0: one wrong byte, and only
        // the entry that holds it stops matching.
        {"StrayLetterInOneSiteEntry",
         [](const Layout& l) {
             const std::size_t begin = Layout::groupBegin(l.siteGroupEnds, l.sitesBegin, siteIndex(l, "host150."));
             return std::string(l.bytes).insert(begin + 2, "z");
         },
         0,
         [](const Loaded& loaded) {
             expectSilentPass(loaded, "host150.example.com");
             expectBlocked(loaded, "host149.example.com", "/", "host149.example.com");
             expectBlocked(loaded, "host151.example.com", "/", "host151.example.com");
             expectWholeSiteList(loaded);
             expectWholePatterns(loaded);
         }},
        {"PatternsBrokenAtTheirStart",
         [](const Layout& l) { return breakGroup(l, l.patternGroupEnds, l.patternsBegin, 0); }, 4, nullptr},
        {"PatternsBrokenInTheirSecond",
         [](const Layout& l) {
             return breakGroup(l, l.patternGroupEnds, l.patternsBegin, l.plain.patterns.find("banner"));
         },
         0,
         [](const Loaded& loaded) {
             EXPECT_EQ(loaded.state.rules.adPatterns.patterns(), std::vector<std::string>{"/ads/"});
             expectBlocked(loaded, "plain.org", "/ads/x.gif", "/ads/x.gif 广告文件");
             expectSilentPass(loaded, "plain.org", "/x/banner.png");
             expectWholeSiteList(loaded);
         }},
    }),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

TEST(DamagedDatabase, SectionsSwappedRepeatedOrRenamed) {
    const Database db;
    ListCodec codec;
    const std::array<std::string, 3> s = {codec.encode(db.date), codec.encode(db.sites), codec.encode(db.patterns)};
    struct Case {
        const char* name;
        std::string bytes;
        int fault;
    };
    const std::vector<Case> cases = {
        // The site list holds no "-", so as a date it fails; a date as the
        // site list has no ".com".
        {"site list first", s[1] + "quenmira" + s[0] + "quenmira" + s[2], 3},
        {"patterns as site list", s[0] + "quenmira" + s[2] + "quenmira" + s[1], 5},
        {"date as patterns", s[0] + "quenmira" + s[1] + "quenmira" + s[0], 0},
        {"site list as patterns", s[0] + "quenmira" + s[1] + "quenmira" + s[1], 0},
        {"a fourth section", s[0] + "quenmira" + s[1] + "quenmira" + s[2] + "quenmira" + s[2], 2},
        {"two sections", s[0] + "quenmira" + s[1], 2},
        {"separators in capitals", s[0] + "QUENMIRA" + s[1] + "QUENMIRA" + s[2], 2},
        {"sections empty", "quenmiraquenmira", 3},
        {"patterns empty", s[0] + "quenmira" + s[1] + "quenmira", 4},
        {"a long run of separators", [] {
             std::string t;
             for (int i = 0; i < 100000; ++i) t += "quenmira";
             return t;
         }(),
         2},
        {"plain text, not scrambled", "2026-05-01quenmiraa.com|quenmira/ads/", 3},
    };
    for (const Case& c : cases) EXPECT_EQ(load(c.bytes).fault, c.fault) << c.name;
}

// A child process loads the file; its time and peak memory are what the
// parent reads from wait4.
struct ChildLoad {
    int fault = -1;
    double seconds = 0;
    long peakRssMb = 0;
};

ChildLoad loadInChild(const std::string& path) {
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        PosixFiles files;
        const Loaded loaded = loadFrom(files, fs::path(path).parent_path().string() + "/");
        // Every valid database here lists host1.example.com.
        if (loaded.fault == 0) expectBlocked(loaded, "host1.example.com", "/", "host1.example.com");
        ::_exit(::testing::Test::HasFailure() ? 100 : loaded.fault);
    }
    ChildLoad out;
    int status = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child) return out;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    out.peakRssMb = usage.ru_maxrss / 1024;
    out.fault = WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
    return out;
}

class HugeDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("tarnwick-huge-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        path = (dir / "quenmira.db").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    void write(const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

    fs::path dir;
    std::string path;
};

constexpr std::size_t FiftyMb = 50u << 20;
// Far above the few hundred megabytes a 50 MB load needs; a load that
// copies its input without end runs into it.
constexpr long PeakRssBoundMb = 4096;

TEST_F(HugeDatabase, FiftyMegabytesLoadWithinBounds) {
    // Each file is made, written and dropped before its child starts, so the
    // child's peak memory is its own load's.
    struct Case {
        const char* name;
        std::function<std::string()> make;
        int fault;
    };
    const std::vector<Case> cases = {
        {"valid, 420000 sites",
         [] {
             Database valid;  // about 7 scrambled bytes per plain byte
             valid.sites = hosts(420000, ".com");
             return valid.bytes();
         },
         0},
        {"millions of tiny patterns",
         [] {
             Database db;
             db.patterns.clear();
             while (db.patterns.size() < FiftyMb / 5) db.patterns += "p$";
             return db.bytes();
         },
         0},
        {"no separator", [] { return std::string(FiftyMb, '%'); }, 2},
        {"only separators",
         [] {
             std::string s;
             while (s.size() < FiftyMb) s += "quenmira";
             return s;
         },
         2},
        {"huge unscrambled site list",
         [] {
             ListCodec codec;
             return codec.encode("2026-05-01") + "quenmira" + std::string(FiftyMb, 'x') + "quenmira" +
                    codec.encode("/ads/");
         },
         5},
        {"one huge damaged group",
         [] {
             ListCodec codec;
             return codec.encode("2026-05-01") + "quenmira" + std::string(FiftyMb, '1') + "@1$" + "quenmira" +
                    codec.encode("/a");
         },
         5},
    };

    for (const Case& c : cases) {
        std::size_t size = 0;
        {
            const std::string bytes = c.make();
            size = bytes.size();
            write(bytes);
        }
        ASSERT_GT(size, FiftyMb * 9 / 10) << c.name;
        const ChildLoad load = loadInChild(path);
        std::printf("%-28s %3zu MB: fault %d in %.2f s, peak RSS %ld MB\n", c.name, size >> 20, load.fault,
                    load.seconds, load.peakRssMb);
        EXPECT_EQ(load.fault, c.fault) << c.name;
        EXPECT_LT(load.peakRssMb, PeakRssBoundMb) << c.name;
    }
}

}  // namespace
}  // namespace tarnwick
