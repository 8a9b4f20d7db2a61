#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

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
        PlaceCase{"LinkInAnOpenFolder",
                  [](ProgramPlace& p) {
                      ProgramPlace::make(p.top / "home", 0777);
                      fs::create_symlink(p.program, p.top / "home" / "linked");
                  },
                  "home", "home/linked"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RootOnlyFilesPath, ARelativeOrEmptyPathCannotBeChecked) {
    EXPECT_EQ(firstPathOthersCanChange("tarnwick"), std::optional<std::string>("tarnwick"));
    EXPECT_EQ(firstPathOthersCanChange(""), std::optional<std::string>(""));
}

}  // namespace
}  // namespace tarnwick
