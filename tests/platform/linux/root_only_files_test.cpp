#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "platform/linux/posix_files.h"
#include "platform/linux/root_only_files.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

constexpr uid_t Nobody = 65534;

// A program folder under a temporary folder, every part root's and closed to
// others (mode 0755) until a case opens one of them.
class ProgramPlace {
public:
    ProgramPlace() {
        for (const fs::path& folder : {above, program.parent_path()}) make(folder, 0755);
        for (const char* name : {"tarnwick", "quenmira.db", "ESPI11.dll", "white.db"})
            write(program.parent_path() / name, 0755);
    }
    ~ProgramPlace() { fs::remove_all(top); }

    static void make(const fs::path& folder, mode_t mode) {
        fs::create_directory(folder);
        ::chmod(folder.c_str(), mode);
    }
    static void write(const fs::path& file, mode_t mode) {
        std::ofstream(file) << "x";
        ::chmod(file.c_str(), mode);
    }

    static fs::path makeTop() {
        char pattern[] = "/tmp/root-only-XXXXXX";
        return ::mkdtemp(pattern);
    }

    fs::path top = makeTop();
    fs::path above = top / "opt";
    fs::path program = above / "tarnwick" / "tarnwick";
};

struct PlaceCase {
    const char* name;
    std::function<void(ProgramPlace&)> change;
    // The path expected back, relative to the top folder; "" for none.
    std::string firstChangeable;
    // Ask about another path than the program's (relative to the top).
    std::string asked = "opt/tarnwick/tarnwick";
};

class RootOnlyFiles : public ::testing::TestWithParam<PlaceCase> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "only root can own the files";
    }
};

TEST_P(RootOnlyFiles, GivesTheFirstPathSomeoneElseCanChange) {
    ProgramPlace place;
    GetParam().change(place);
    const std::optional<std::string> expected =
        GetParam().firstChangeable.empty() ? std::nullopt
                                           : std::optional<std::string>((place.top / GetParam().firstChangeable).string());
    EXPECT_EQ(firstPathOthersCanChange((place.top / GetParam().asked).string()), expected);
}

void chownTo(const fs::path& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0); }

// A default access list as setfacl -d -m u:UID:PERMISSIONS makes it on a
// 0755 folder: the owner rwx, the user, group r-x, mask, others r-x.
void setDefaultList(const fs::path& folder, uid_t uid, std::uint16_t permissions) {
    struct Entry {
        std::uint16_t tag, permissions;
        std::uint32_t id;
    };
    constexpr std::uint32_t Any = static_cast<std::uint32_t>(-1);
    const std::uint32_t version = 2;
    const Entry entries[] = {{0x01, 07, Any},          {0x02, permissions, uid}, {0x04, 05, Any},
                             {0x10, static_cast<std::uint16_t>(permissions | 05), Any}, {0x20, 05, Any}};
    std::string blob(reinterpret_cast<const char*>(&version), sizeof version);
    blob.append(reinterpret_cast<const char*>(entries), sizeof entries);
    ASSERT_EQ(::setxattr(folder.c_str(), "system.posix_acl_default", blob.data(), blob.size(), 0), 0)
        << std::strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RootOnlyFiles,
    ::testing::Values(
        PlaceCase{"AllRoots", [](ProgramPlace&) {}, ""},
        // /tmp itself: others may add entries, but not move root's.
        PlaceCase{"StickyFolderAbove", [](ProgramPlace& p) { ::chmod(p.above.c_str(), 01777); }, ""},
        PlaceCase{"ProgramOfAnotherUser", [](ProgramPlace& p) { chownTo(p.program, Nobody); },
                  "opt/tarnwick/tarnwick"},
        PlaceCase{"ProgramWritableByItsGroup", [](ProgramPlace& p) { ::chmod(p.program.c_str(), 0775); },
                  "opt/tarnwick/tarnwick"},
        PlaceCase{"FolderWritableByAll", [](ProgramPlace& p) { ::chmod(p.program.parent_path().c_str(), 0777); },
                  "opt/tarnwick"},
        PlaceCase{"FolderAboveOfAnotherUser", [](ProgramPlace& p) { chownTo(p.above, Nobody); }, "opt"},
        PlaceCase{"FolderAboveWritableByAllWithoutSticky", [](ProgramPlace& p) { ::chmod(p.above.c_str(), 0777); },
                  "opt"},
        PlaceCase{"DataFileOfAnotherUser", [](ProgramPlace& p) { chownTo(p.program.parent_path() / "white.db", Nobody); },
                  "opt/tarnwick/white.db"},
        PlaceCase{"RulesFileWritableByAll",
                  [](ProgramPlace& p) { ::chmod((p.program.parent_path() / "ESPI11.dll").c_str(), 0666); },
                  "opt/tarnwick/ESPI11.dll"},
        PlaceCase{"SubfolderOfAnotherUser",
                  [](ProgramPlace& p) {
                      ProgramPlace::make(p.program.parent_path() / "cache", 0755);
                      chownTo(p.program.parent_path() / "cache", Nobody);
                  },
                  "opt/tarnwick/cache"},
        PlaceCase{"Missing", [](ProgramPlace& p) { fs::remove(p.program); }, "opt/tarnwick/tarnwick"},
        PlaceCase{"AFolderInsteadOfAProgram", [](ProgramPlace&) {}, "opt/tarnwick", "opt/tarnwick"},
        // A link in a closed folder to a program in an open one.
        PlaceCase{"LinkToAnOpenFolder",
                  [](ProgramPlace& p) {
                      ProgramPlace::make(p.top / "home", 0777);
                      ProgramPlace::write(p.top / "home" / "tarnwick", 0755);
                      fs::create_symlink(p.top / "home" / "tarnwick", p.above / "linked");
                  },
                  "home", "opt/linked"},
        PlaceCase{"LinkToAClosedFolder",
                  [](ProgramPlace& p) { fs::create_symlink(p.program, p.above / "linked"); }, "",
                  "opt/linked"},
        // A link in an open folder: its owner can point it elsewhere.
        // Others may add a missing list to a sticky program folder.
        PlaceCase{"StickyProgramFolder",
                  [](ProgramPlace& p) { ::chmod(p.program.parent_path().c_str(), 01777); }, "opt/tarnwick"},
        // A data file read through a link: where it leads counts.
        PlaceCase{"DataFileLinkedIntoAnOpenFolder",
                  [](ProgramPlace& p) {
                      ProgramPlace::make(p.top / "home", 0777);
                      ProgramPlace::write(p.top / "home" / "black.db", 0644);
                      fs::create_symlink(p.top / "home" / "black.db", p.program.parent_path() / "black.db");
                  },
                  "home"},
        PlaceCase{"DataFileLinkedToAFileOthersMayWrite",
                  [](ProgramPlace& p) {
                      ProgramPlace::write(p.above / "black.db", 0666);
                      fs::create_symlink(p.above / "black.db", p.program.parent_path() / "black.db");
                  },
                  "opt/black.db"},
        PlaceCase{"DataFileLinkedToARootFile",
                  [](ProgramPlace& p) {
                      ProgramPlace::write(p.above / "black.db", 0644);
                      fs::create_symlink(p.above / "black.db", p.program.parent_path() / "black.db");
                  },
                  ""},
        // Root would read whatever someone makes there later.
        PlaceCase{"DataFileLinkLeadingNowhere",
                  [](ProgramPlace& p) {
                      fs::create_symlink(p.top / "home" / "black.db", p.program.parent_path() / "black.db");
                  },
                  "opt/tarnwick/black.db"},
        PlaceCase{"DefaultListLettingAnotherUserWrite",
                  [](ProgramPlace& p) { setDefaultList(p.program.parent_path(), Nobody, 07); }, "opt/tarnwick"},
        PlaceCase{"DefaultListLettingAnotherUserRead",
                  [](ProgramPlace& p) { setDefaultList(p.program.parent_path(), Nobody, 05); }, ""},
        PlaceCase{"DefaultListAboveTheProgramFolder", [](ProgramPlace& p) { setDefaultList(p.above, Nobody, 07); },
                  ""},
        PlaceCase{"LinkInAnOpenFolder",
                  [](ProgramPlace& p) {
                      ProgramPlace::make(p.top / "home", 0777);
                      fs::create_symlink(p.program, p.top / "home" / "linked");
                  },
                  "home", "home/linked"}),
    [](const auto& info) { return std::string(info.param.name); });

// What the default list would do: a list root saves into such a folder
// would be another user's to write, but a save sets the file's mode, which
// narrows what the list gives.
TEST(RootOnlyFilesDefaultList, AListSavedIntoTheFolderIsStillNotWritableByTheUserItNames) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can own the files";
    ProgramPlace place;
    const fs::path folder = place.program.parent_path();
    setDefaultList(folder, Nobody, 07);
    const fs::path list = folder / "black.db";
    ASSERT_TRUE(PosixFiles().writeWholeFile(list.string(), "entries"));
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(Nobody) != 0 || ::setuid(Nobody) != 0) ::_exit(2);
        ::_exit(::open(list.c_str(), O_WRONLY | O_CLOEXEC) >= 0 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the user it names may write it";
}

TEST(RootOnlyFilesPath, ARelativeOrEmptyPathCannotBeChecked) {
    EXPECT_EQ(firstPathOthersCanChange("tarnwick"), std::optional<std::string>("tarnwick"));
    EXPECT_EQ(firstPathOthersCanChange(""), std::optional<std::string>(""));
}

}  // namespace
}  // namespace tarnwick
