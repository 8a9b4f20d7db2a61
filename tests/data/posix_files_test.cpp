/*
 * Tests PosixFiles, the file access on a real POSIX disk, each test in its own temporary folder. A
 * save goes through a temporary file named after the target and the writer's process id, as the
 * leftover names and the failed replacement of a directory show. The tests check replacing and
 * reading back contents with zero bytes and the file mode under any umask. They also cover
 * failures that leave nothing behind, clearing only dead writers' temporaries for the same file,
 * and a save cut off by the file size limit that keeps the old list.
 */
#include "app/app_state.h"
#include "platform/linux/posix_files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "data/custom_rule_store.h"

namespace tarnwick {
namespace {

// The store of the lists in state.appDir, which fills the state's lists in force.
CustomRuleStore storeFor(FileAccess& files, const ListCodec& codec, AppState& state) {
    return CustomRuleStore(files, codec, state.appDir, state.rules.customWhiteText, state.rules.customBlackText);
}


class PosixFilesTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so pattern holds the new folder's name afterwards.
        char pattern[] = "/tmp/tarnwick-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    // Removes the folder and all in it through the shell; the path is quoted.
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // Lists the folder without "." and "..", so a test can show no temporary file is left.
    std::set<std::string> names() const {
        std::set<std::string> result;
        if (DIR* d = ::opendir(dir.c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") result.insert(e->d_name);
            ::closedir(d);
        }
        return result;
    }

    std::string dir;
    PosixFiles files;
};

TEST_F(PosixFilesTest, WritesReplacesAndReadsBackLeavingNoTemporaryFile) {
    const std::string path = dir + "/white.db";
    // A missing file reads as "", the same as an empty one.
    EXPECT_EQ(files.readWholeFile(path), "");
    // The length is given so the string keeps the zero byte and the bytes after it.
    ASSERT_TRUE(files.writeWholeFile(path, std::string("first\0with zero", 15)));
    EXPECT_EQ(files.readWholeFile(path), std::string("first\0with zero", 15));
    ASSERT_TRUE(files.writeWholeFile(path, "second"));
    EXPECT_EQ(files.readWholeFile(path), "second");
    ASSERT_TRUE(files.writeWholeFile(path, ""));
    EXPECT_EQ(files.readWholeFile(path), "");
    EXPECT_EQ(names(), (std::set<std::string>{"white.db"}));
}

// pkexec hands the caller's umask on, 0 included: whatever it is, a saved
// file is never writable by others. A replaced file keeps a stricter mode.
struct ModeCase {
    const char* name;
    std::optional<mode_t> before;  // none: the file is new
    mode_t after;
};

class SavedFileMode : public PosixFilesTest, public testing::WithParamInterface<ModeCase> {};

TEST_P(SavedFileMode, IsSetWhateverTheUmask) {
    const std::string path = dir + "/black.db";
    if (GetParam().before) {
        ASSERT_TRUE(files.writeWholeFile(path, "old"));
        ASSERT_EQ(::chmod(path.c_str(), *GetParam().before), 0);
    }
    // umask is set to 0 for the write alone and restored before any assertion, so a failed check
    // cannot leave the test process with umask 0.
    const mode_t saved = ::umask(0);
    const bool written = files.writeWholeFile(path, "new");
    ::umask(saved);
    ASSERT_TRUE(written);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Masking with 07777 keeps the permission, set-id and sticky bits and drops the file type.
    EXPECT_EQ(info.st_mode & 07777, GetParam().after);
    EXPECT_EQ(files.readWholeFile(path), "new");
}

// Each replaced case ends with the old mode masked by 0644: 0640 stays, 0666 and 0664 become 0644,
// and 04755 loses set-user-id and every execute bit.
INSTANTIATE_TEST_SUITE_P(Cases, SavedFileMode,
                         testing::Values(ModeCase{"New", std::nullopt, 0644},
                                         ModeCase{"ReplacedKeepsATighterMode", 0640, 0640},
                                         ModeCase{"ReplacedPrivateStaysPrivate", 0600, 0600},
                                         ModeCase{"ReplacedWritableByAllIsNoLonger", 0666, 0644},
                                         ModeCase{"ReplacedWritableByItsGroupIsNoLonger", 0664, 0644},
                                         ModeCase{"ReplacedSetUserIdAndRunnableIsNeither", 04755, 0644}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PosixFilesTest, FailuresReportFalseAndLeaveNothingBehind) {
    EXPECT_FALSE(files.writeWholeFile(dir + "/missing/white.db", "x"));
    ASSERT_EQ(::mkdir((dir + "/a-directory").c_str(), 0755), 0);
    EXPECT_FALSE(files.writeWholeFile(dir + "/a-directory", "x"));  // rename cannot replace a directory
    EXPECT_EQ(files.readWholeFile(dir + "/a-directory"), "");
    EXPECT_EQ(names(), (std::set<std::string>{"a-directory"}));
}

// A crash in the middle of a save leaves its temporary file behind; the next
// save clears those of writers that are gone, never a live writer's.
TEST_F(PosixFilesTest, NextSaveRemovesTemporariesOfDeadWritersOnly) {
    // The child exits at once and is reaped, so its id names a writer that is gone.
    const pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(dead, &status, 0), dead);

    const std::string orphan = "white.db.tmp-" + std::to_string(dead) + "-0-42";
    // The parent of the test process runs while the test does, so this names a live writer.
    const std::string live = "white.db.tmp-" + std::to_string(::getppid()) + "-0-42";
    // This temporary belongs to black.db, so saving white.db leaves it even though its writer is
    // dead.
    const std::string other = "black.db.tmp-" + std::to_string(dead) + "-0-42";
    for (const auto& name : {orphan, live, other}) std::ofstream(dir + "/" + name) << "half a list";

    ASSERT_TRUE(files.writeWholeFile(dir + "/white.db", "whole"));
    EXPECT_EQ(names(), (std::set<std::string>{"white.db", live, other}));
}

// A write cut off halfway (here by the file size limit) must leave the old
// list intact, so the user does not lose it.
TEST_F(PosixFilesTest, WriteCutOffHalfwayKeepsTheOldList) {
    ListCodec codec;
    AppState state;
    state.appDir = dir + "/";
    ASSERT_TRUE(storeFor(files, codec, state).save(ListKind::White, {"kept.example", "also.kept"}));
    const std::string old = files.readWholeFile(dir + "/white.db");

    std::vector<std::string> many(2000, "long-entry.example.com");
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ is ignored so that writing past the limit fails the write instead of ending the
    // process.
    const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // 2000 entries of 22 bytes each, at four or more characters per byte, go far past 4096 bytes,
    // while the two-entry list fitted.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool stored = storeFor(files, codec, state).save(ListKind::White, many);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(stored);
    EXPECT_EQ(files.readWholeFile(dir + "/white.db"), old);
    EXPECT_EQ(names(), (std::set<std::string>{"white.db"}));

    AppState next;
    next.appDir = dir + "/";
    EXPECT_EQ(storeFor(files, codec, next).loadForWindow().white, (std::vector<std::string>{"kept.example", "also.kept"}));
}

}  // namespace
}  // namespace tarnwick
