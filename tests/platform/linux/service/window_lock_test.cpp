/*
 * Checks claimWindowLock, which allows one window per session by a lock file. The file lives in
 * the runtime folder when that folder is absolute, private and no link. Otherwise it lives in a
 * per-user 0700 folder under the given base. A WindowLock keeps its claim while it lives.
 */
#include "platform/linux/service/window_lock.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tarnwick {
namespace {

class WindowLockTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarnwick-window-lock-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base = pattern;
        runtime = base + "/runtime";
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    }
    // Passes the test's folder as the fallback base, so TearDown removes whatever the fallback
    // creates.
    WindowLock claim(const char* runtimeDirectory, const char* session, uid_t uid = ::geteuid()) {
        return claimWindowLock(runtimeDirectory, session, uid, base);
    }

    std::string base;
    std::string runtime;
};

TEST_F(WindowLockTest, OneWindowPerSessionInTheRuntimeFolder) {
    WindowLock first = claim(runtime.c_str(), "3");
    EXPECT_EQ(first.claim, WindowClaim::Held);
    EXPECT_EQ(first.path, runtime + "/tarnwick-window-3.lock");
    EXPECT_EQ(claim(runtime.c_str(), "3").claim, WindowClaim::HeldElsewhere);
    // The user's other session has a window of its own.
    EXPECT_EQ(claim(runtime.c_str(), "4").claim, WindowClaim::Held);
    // The window ends: the session may start one again.
    first = WindowLock{};
    // This succeeds only because assigning an empty WindowLock gave up the first lock.
    EXPECT_EQ(claim(runtime.c_str(), "3").claim, WindowClaim::Held);
}

TEST_F(WindowLockTest, WithoutARuntimeFolderOfItsOwnOneWindowPerUser) {
    const std::string fallback = base + "/tarnwick-" + std::to_string(::geteuid()) + "/tarnwick-window.lock";
    ::chmod(base.c_str(), 0755);
    const std::string shared = base + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ::chmod(shared.c_str(), 0777);
    const std::string link = base + "/link";
    ASSERT_EQ(::symlink(runtime.c_str(), link.c_str()), 0);
    struct Case {
        const char* name;
        const char* runtimeDirectory;
        const char* session;
    };
    const Case cases[] = {
        {"none", nullptr, "3"},
        {"a relative one", "runtime", "3"},
        {"one others can write to", shared.c_str(), "3"},
        {"a link", link.c_str(), "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // first lives for one pass only, so each case can claim the fallback afresh.
        WindowLock first = claim(c.runtimeDirectory, c.session);
        EXPECT_EQ(first.claim, WindowClaim::Held);
        EXPECT_EQ(first.path, fallback);
        // The fallback is per user, not per session, so any other session is turned away.
        EXPECT_EQ(claim(nullptr, "another session").claim, WindowClaim::HeldElsewhere);
    }
    struct stat folder {};
    ASSERT_EQ(::lstat((base + "/tarnwick-" + std::to_string(::geteuid())).c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
}

TEST_F(WindowLockTest, SessionIdsThatAreNoPlainNameShareTheUsersLock) {
    WindowLock first = claim(runtime.c_str(), "../../etc/x");
    // An id that is no plain name falls back to the folder's per-user lock, which an empty id
    // shares too.
    EXPECT_EQ(first.path, runtime + "/tarnwick-window.lock");
    EXPECT_EQ(claim(runtime.c_str(), "").claim, WindowClaim::HeldElsewhere);
}

TEST_F(WindowLockTest, AFolderSomeoneElseMadeFirstGivesNoLockRatherThanNoWindow) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to stand for another user";
    // Root made /tmp/tarnwick-<uid> before the user: not the user's own.
    const uid_t other = 65534;
    ASSERT_EQ(::mkdir((base + "/tarnwick-" + std::to_string(other)).c_str(), 0700), 0);
    // A fallback folder owned by someone else yields Unavailable rather than HeldElsewhere.
    EXPECT_EQ(claim(nullptr, nullptr, other).claim, WindowClaim::Unavailable);
}

}  // namespace
}  // namespace tarnwick
