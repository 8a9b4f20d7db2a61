// quenmira.db as a crash, a bad download or another program may leave it:
// every damaged form ends in one of the five faults or in a clean load, with
// the loaded fields holding what the checks promise; never a crash or a hang.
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

// The load as the startup runs it: both halves, the second only after the
// first passed. Checks what a clean load promises; gives the fault.
int loadAndCheck(FileAccess& files, const std::string& appDir) {
    ListCodec codec;
    SignatureDatabase database(files, codec);
    AppState state;
    state.appDir = appDir;
    int fault = database.beginLoad(state);
    if (fault == 0) {
        EXPECT_EQ(state.databaseSections.size(), 3u);
        EXPECT_NE(state.dataDateText.find('-'), std::string::npos);
        fault = database.finishLoad(state);
    }
    if (fault == 0) {
        EXPECT_NE(state.rules.siteListText.text().find(".com"), std::string::npos);
        EXPECT_GT(state.rules.adPatterns.size(), 0u);
        // The loaded rules answer packets.
        classifyPacket(state.rules, "GET /ads/x.gif HTTP/1.1\r\nHost: host1.example.com\r\n\r\n");
    }
    return fault;
}

int loadBytes(const std::string& bytes) {
    MemoryFiles files;
    files.files["/p/quenmira.db"] = bytes;
    return loadAndCheck(files, "/p/");
}

bool isKnownOutcome(int fault) { return fault >= 0 && fault <= 5; }

TEST(DamagedDatabase, TruncatedAtAnyPoint) {
    const std::string good = Database{}.bytes();
    ASSERT_EQ(loadBytes(good), 0);
    std::mt19937 random(614);
    std::vector<std::size_t> cuts = {0, 1, 7, 8, good.size() / 2, good.size() - 1};
    for (int i = 0; i < 300; ++i) cuts.push_back(std::uniform_int_distribution<std::size_t>(0, good.size())(random));
    for (std::size_t cut : cuts) {
        const int fault = loadBytes(good.substr(0, cut));
        ASSERT_TRUE(isKnownOutcome(fault)) << "cut at " << cut << ": " << fault;
        if (cut == 0) {
            EXPECT_EQ(fault, 1);
        }
    }
}

TEST(DamagedDatabase, BytesFlipped) {
    const std::string good = Database{}.bytes();
    std::mt19937 random(1402);
    std::uniform_int_distribution<std::size_t> position(0, good.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int variant = 0; variant < 300; ++variant) {
        std::string bad = good;
        const int flips = 1 + variant % 16;
        for (int i = 0; i < flips; ++i) bad[position(random)] = static_cast<char>(byte(random));
        const int fault = loadBytes(bad);
        ASSERT_TRUE(isKnownOutcome(fault)) << "variant " << variant << ": " << fault;
    }
}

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
    for (const Case& c : cases) EXPECT_EQ(loadBytes(c.bytes), c.fault) << c.name;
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
        const int fault = loadAndCheck(files, fs::path(path).parent_path().string() + "/");
        ::_exit(::testing::Test::HasFailure() ? 100 : fault);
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
