// Started as root for another user, the window toolkit gets only a local
// display and that user's own authority file: it would read any file the
// user names, as root, and send its cookie to any display they name.

#include "platform/linux/display_access.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

constexpr uid_t Nobody = 65534;

class Environment {
public:
    explicit Environment(std::vector<std::string> entries) : entries_(std::move(entries)) {
        for (const std::string& e : entries_) block_.push_back(e.c_str());
        block_.push_back(nullptr);
    }
    const char* const* block() const { return block_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<const char*> block_;
};

// Authority files of the desktop user (nobody) and of others, in a folder
// of root's.
class Files {
public:
    Files() {
        char pattern[] = "/tmp/display-access-XXXXXX";
        top = ::mkdtemp(pattern);
        ::chmod(top.c_str(), 0755);
        write(top / "users", Nobody);
        write(top / "roots", 0);
        fs::create_symlink(top / "users", top / "link-to-users");
        fs::create_symlink(top / "roots", top / "link-to-roots");
        ::lchown((top / "link-to-users").c_str(), Nobody, Nobody);
        ::lchown((top / "link-to-roots").c_str(), Nobody, Nobody);
        ::mkfifo((top / "fifo").c_str(), 0600);
        ::chown((top / "fifo").c_str(), Nobody, Nobody);
    }
    ~Files() { fs::remove_all(top); }
    static void write(const fs::path& path, uid_t owner) {
        std::ofstream(path) << "cookie";
        ::chmod(path.c_str(), 0600);
        ::chown(path.c_str(), owner, owner);
    }
    fs::path top;
};

struct AccessCase {
    const char* name;
    std::vector<std::string> environment;  // "{top}" stands for the files' folder
    uid_t effectiveUid;
    const char* refusal;  // "" for none; "{top}" as above
    bool fileChecked;
};

std::string filled(std::string text, const fs::path& top) {
    for (std::size_t at; (at = text.find("{top}")) != std::string::npos;) text.replace(at, 5, top.string());
    return text;
}

class DisplayAccessCheck : public ::testing::TestWithParam<AccessCase> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "only root can give the files to another user";
    }
};

TEST_P(DisplayAccessCheck, GivesTheWindowOnlyALocalDisplayAndTheUsersOwnFile) {
    Files files;
    std::vector<std::string> entries;
    for (const std::string& e : GetParam().environment) entries.push_back(filled(e, files.top));
    const Environment environment(entries);
    const DisplayAccess access = checkDisplayAccess(environment.block(), GetParam().effectiveUid);
    EXPECT_EQ(access.refusal, filled(GetParam().refusal, files.top));
    EXPECT_EQ(access.authorityFd >= 0, GetParam().fileChecked);
    if (access.authorityFd >= 0) {
        // The open file is the user's own, and it closes at exec.
        struct stat opened {}, users {};
        ASSERT_EQ(::fstat(access.authorityFd, &opened), 0);
        ASSERT_EQ(::stat((files.top / "users").c_str(), &users), 0);
        EXPECT_EQ(opened.st_ino, users.st_ino);
        EXPECT_TRUE(::fcntl(access.authorityFd, F_GETFD) & FD_CLOEXEC);
        ::close(access.authorityFd);
    }
}

const std::string Pkexec = "PKEXEC_UID=65534";
const std::string Own = "XAUTHORITY={top}/users";

INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayAccessCheck,
    ::testing::ValuesIn(std::vector<AccessCase>{
        {"LocalDisplayAndTheUsersFile", {Pkexec, "DISPLAY=:7", Own}, 0, "", true},
        {"ScreenNumber", {Pkexec, "DISPLAY=:7.1", Own}, 0, "", true},
        {"UnixSocketNamed", {Pkexec, "DISPLAY=unix:7", Own}, 0, "", true},
        {"StartedThroughSudo", {"SUDO_UID=65534", "DISPLAY=:7", Own}, 0, "", true},
        // Nothing to check: not root, or root started it for itself.
        {"NotRoot", {Pkexec, "DISPLAY=evil.example:0", "XAUTHORITY={top}/roots"}, 1000, "", false},
        {"RootForItself", {"DISPLAY=localhost:7", "XAUTHORITY={top}/roots"}, 0, "", false},
        {"StartedByRoot", {"PKEXEC_UID=0", "DISPLAY=localhost:7"}, 0, "", false},
        {"NamedHost", {Pkexec, "DISPLAY=localhost:7", Own}, 0,
         "started for user 65534, and the display \"localhost:7\" is not one of this machine's (only :N is)", false},
        {"NamedAddress", {Pkexec, "DISPLAY=127.0.0.1:7", Own}, 0,
         "started for user 65534, and the display \"127.0.0.1:7\" is not one of this machine's (only :N is)", false},
        {"SocketPath", {Pkexec, "DISPLAY=/tmp/x/org.x:7", Own}, 0,
         "started for user 65534, and the display \"/tmp/x/org.x:7\" is not one of this machine's (only :N is)",
         false},
        {"TextAfterTheNumber", {Pkexec, "DISPLAY=:7x", Own}, 0,
         "started for user 65534, and the display \":7x\" is not one of this machine's (only :N is)", false},
        {"NoDisplay", {Pkexec, Own}, 0, "started for user 65534, and no display is named (DISPLAY is empty)", false},
        {"AnotherUsersFile", {Pkexec, "DISPLAY=:7", "XAUTHORITY={top}/roots"}, 0,
         "started for user 65534, and the authority file {top}/roots belongs to user 0", false},
        // Links are not followed, not even the user's own to their file.
        {"LinkToAnotherUsersFile", {Pkexec, "DISPLAY=:7", "XAUTHORITY={top}/link-to-roots"}, 0,
         "started for user 65534, and the authority file {top}/link-to-roots is not a plain file", false},
        {"LinkToTheUsersFile", {Pkexec, "DISPLAY=:7", "XAUTHORITY={top}/link-to-users"}, 0,
         "started for user 65534, and the authority file {top}/link-to-users is not a plain file", false},
        // Opened, a pipe of the user's would wait for a writer forever.
        {"PipeOfTheUser", {Pkexec, "DISPLAY=:7", "XAUTHORITY={top}/fifo"}, 0,
         "started for user 65534, and the authority file {top}/fifo is not a plain file", false},
        {"MissingFile", {Pkexec, "DISPLAY=:7", "XAUTHORITY={top}/none"}, 0,
         "started for user 65534, and the authority file {top}/none cannot be read: No such file or directory",
         false},
        {"RelativeFile", {Pkexec, "DISPLAY=:7", "XAUTHORITY=users"}, 0,
         "started for user 65534, and the authority file users is not an absolute path", false},
        // Without XAUTHORITY, the user's own default (nobody's home is none).
        {"DefaultFileOfTheUser", {Pkexec, "DISPLAY=:7"}, 0,
         "started for user 65534, and the authority file /nonexistent/.Xauthority cannot be read: No such file or "
         "directory",
         false},
        {"StarterNotANumber", {"PKEXEC_UID=root", "SUDO_UID=0", "DISPLAY=:7", Own}, 0,
         "PKEXEC_UID \"root\" names no user", false},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// What the toolkit is then given: the checked file through this process's
// descriptor, or no display at all.
TEST(DisplayAccessApplied, NamesTheCheckedFileOrLeavesNoDisplay) {
    ::setenv("DISPLAY", ":7", 1);
    ::setenv("XAUTHORITY", "/home/u/.Xauthority", 1);
    ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    applyDisplayAccess(DisplayAccess{"", 9});
    EXPECT_STREQ(::getenv("XAUTHORITY"), "/proc/self/fd/9");
    EXPECT_STREQ(::getenv("QT_QPA_PLATFORM"), "xcb");
    EXPECT_STREQ(::getenv("DISPLAY"), ":7");
    EXPECT_EQ(::getenv("WAYLAND_DISPLAY"), nullptr);

    applyDisplayAccess(DisplayAccess{"why", -1});
    EXPECT_STREQ(::getenv("QT_QPA_PLATFORM"), "offscreen");
    EXPECT_EQ(::getenv("DISPLAY"), nullptr);
    EXPECT_EQ(::getenv("XAUTHORITY"), nullptr);

    // Nothing checked: nothing changes.
    ::setenv("DISPLAY", "host:3", 1);
    applyDisplayAccess(DisplayAccess{});
    EXPECT_STREQ(::getenv("DISPLAY"), "host:3");
    EXPECT_STREQ(::getenv("QT_QPA_PLATFORM"), "offscreen");
}

}  // namespace
}  // namespace tarnwick
