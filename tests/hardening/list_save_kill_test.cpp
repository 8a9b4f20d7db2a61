// A list save killed at any moment leaves white.db and black.db each holding
// the old or the new list, never a mix or a truncation. A child process saves
// two lists in turn, for ever; it is killed with SIGKILL at random moments and
// the files are loaded after each kill. A change of both lists at once,
// killed so, leaves both old or both new.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "data/custom_rule_store.h"
#include "platform/linux/posix_files.h"

namespace tarnwick {
namespace {

// The store of the lists in state.appDir, which fills the state's lists in force.
CustomRuleStore storeFor(FileAccess& files, const ListCodec& codec, AppState& state) {
    return CustomRuleStore(files, codec, state.appDir, state.rules.customWhiteText, state.rules.customBlackText);
}


namespace fs = std::filesystem;

std::vector<std::string> makeList(const std::string& tag, int count) {
    std::vector<std::string> entries;
    for (int i = 0; i < count; ++i) entries.push_back(tag + std::to_string(i) + ".example.com");
    return entries;
}

class ListSaveKill : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("tarnwick-kill-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        appDir = dir.string() + "/";
    }
    void TearDown() override { fs::remove_all(dir); }

    CustomLists load() {
        PosixFiles files;
        ListCodec codec;
        AppState state;
        state.appDir = appDir;
        return storeFor(files, codec, state).loadForWindow();
    }

    // Saves the new list and then the old one into both files, in turn, until
    // killed.
    // Tells the parent through `ready` once the new lists are saved the first
    // time, then goes on saving the two back and forth.
    [[noreturn]] void saveForever(const std::vector<std::string>& a, const std::vector<std::string>& b, int ready) {
        PosixFiles files;
        ListCodec codec;
        AppState state;
        state.appDir = appDir;
        for (;;) {
            for (const auto* list : {&b, &a}) {
                storeFor(files, codec, state).save(ListKind::White, *list);
                storeFor(files, codec, state).save(ListKind::Black, *list);
                tellSaved(ready);
            }
        }
    }

    static void tellSaved(int& ready) {
        if (ready < 0) return;
        const char saved = 1;
        (void)!::write(ready, &saved, 1);
        ::close(ready);
        ready = -1;
    }

    // Starts `child` in a forked process and returns its pid once it has told
    // through its pipe that it saved the new lists: the kill's random delay
    // counts from there, not from the fork, however slowly the child starts.
    template <typename Child>
    static pid_t startSaving(Child child) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            child(fds[1]);
        }
        ::close(fds[1]);
        char saved = 0;
        ssize_t got;
        do got = ::read(fds[0], &saved, 1);
        while (got < 0 && errno == EINTR);
        ::close(fds[0]);
        return got == 1 ? pid : -1;
    }

    fs::path dir;
    std::string appDir;
};

TEST_F(ListSaveKill, EveryKillLeavesTheOldOrTheNewList) {
    // Big enough that a save takes a while, so kills land inside writes.
    const std::vector<std::string> a = makeList("old", 1500);
    const std::vector<std::string> b = makeList("new", 1000);
    std::chrono::steady_clock::duration saveTime{};
    {
        PosixFiles files;
        ListCodec codec;
        AppState state;
        state.appDir = appDir;
        // How long the child's first two saves take here (sanitizers and a
        // busy machine make it vary): kills are spread over a few of them.
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(storeFor(files, codec, state).save(ListKind::White, a));
        ASSERT_TRUE(storeFor(files, codec, state).save(ListKind::Black, a));
        saveTime = std::chrono::steady_clock::now() - started;
    }

    const int kills = std::getenv("TARNWICK_KILL_ROUNDS") ? std::atoi(std::getenv("TARNWICK_KILL_ROUNDS")) : 150;
    std::mt19937 random(std::random_device{}());
    const auto spread = std::chrono::duration_cast<std::chrono::microseconds>(saveTime).count() * 2 + 2000;
    std::uniform_int_distribution<long> delayMicros(0, spread);
    int sawOld = 0, sawNew = 0;
    for (int round = 0; round < kills; ++round) {
        const pid_t child = startSaving([&](int ready) { saveForever(a, b, ready); });
        ASSERT_GT(child, 0) << "the saving child did not start";
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        const CustomLists lists = load();
        for (const auto* list : {&lists.white, &lists.black}) {
            const bool isOld = *list == a, isNew = *list == b;
            ASSERT_TRUE(isOld || isNew) << "round " << round << ": a list of " << list->size() << " entries";
            sawOld += isOld;
            sawNew += isNew;
        }
    }
    // Both lists were seen, so the kills fell at different points of the loop.
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0);

    // A killed write leaves its temporary file beside the lists until the next
    // save clears the ones whose writer is gone.
    PosixFiles cleaner;
    ASSERT_TRUE(cleaner.writeWholeFile((dir / "white.db").string(), cleaner.readWholeFile((dir / "white.db").string())));
    ASSERT_TRUE(cleaner.writeWholeFile((dir / "black.db").string(), cleaner.readWholeFile((dir / "black.db").string())));
    int leftovers = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().find(".tmp-") != std::string::npos) ++leftovers;
    EXPECT_EQ(leftovers, 0);
    RecordProperty("kills", kills);
    RecordProperty("leftover_temporary_files", leftovers);
    std::printf("%d kills: old list seen %d times, new %d times, %d temporary files left behind\n", kills, sawOld,
                sawNew, leftovers);
}

// The child changes both lists as one, back and forth between two pairs;
// after each kill the next load finds one of the pairs whole.
TEST_F(ListSaveKill, EveryKillLeavesBothListsOldOrBothNew) {
    const CustomLists a{makeList("old-white", 300), makeList("old-black", 300)};
    const CustomLists b{makeList("new-white", 200), makeList("new-black", 200)};
    std::chrono::steady_clock::duration saveTime{};
    {
        PosixFiles files;
        ListCodec codec;
        AppState state;
        state.appDir = appDir;
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(storeFor(files, codec, state).saveBoth(a));
        saveTime = std::chrono::steady_clock::now() - started;
    }

    const int kills = std::getenv("TARNWICK_KILL_ROUNDS") ? std::atoi(std::getenv("TARNWICK_KILL_ROUNDS")) : 60;
    std::mt19937 random(std::random_device{}());
    const auto spread = std::chrono::duration_cast<std::chrono::microseconds>(saveTime).count() * 3 + 2000;
    std::uniform_int_distribution<long> delayMicros(0, spread);
    int sawOld = 0, sawNew = 0, putBack = 0;
    for (int round = 0; round < kills; ++round) {
        const pid_t child = startSaving([&](int ready) {
            PosixFiles files;
            ListCodec codec;
            AppState state;
            state.appDir = appDir;
            for (;;) {
                storeFor(files, codec, state).saveBoth(b);
                tellSaved(ready);
                storeFor(files, codec, state).saveBoth(a);
            }
        });
        ASSERT_GT(child, 0) << "the saving child did not start";
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        putBack += fs::exists(dir / "lists.undo");
        const CustomLists lists = load();
        const bool isOld = lists.white == a.white && lists.black == a.black;
        const bool isNew = lists.white == b.white && lists.black == b.black;
        ASSERT_TRUE(isOld || isNew) << "round " << round << ": white of " << lists.white.size()
                                    << " entries, black of " << lists.black.size();
        ASSERT_FALSE(fs::exists(dir / "lists.undo"));
        sawOld += isOld;
        sawNew += isNew;
    }
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0);
    std::printf("%d kills: old pair %d times, new pair %d times, %d of them put back from the undo file\n", kills,
                sawOld, sawNew, putBack);
}

}  // namespace
}  // namespace tarnwick
