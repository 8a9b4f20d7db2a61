/*
 * Tests LinuxOsServices and the helpers around it on a live system: autostart entries, the path of
 * the executable, the single-instance lock, the database lock, opening web addresses for the
 * desktop user, HTTP and HTTPS fetches, and the local clock. Tests that must give files or
 * processes to uid 65534 need root and skip otherwise. Work done as another user runs in a forked
 * child, and the child's exit code carries the result back. Fetches report only through a
 * PostedQueue that stands in for the GUI thread, so a test gets its answer by running that queue.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "platform/linux/desktop_user.h"
#include "platform/linux/instance_lock.h"
#include "platform/linux/linux_os_services.h"
#include "platform/linux/proc_processes.h"
#include "platform/linux/xdg_autostart.h"
#include "tls_loopback_server.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A missing or unreadable file gives an empty string, because the failed stream yields no
// characters.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates or truncates the file. A failure to open is silent, so callers notice it through later
// reads or stat.
void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A fresh folder from mkdtemp under /tmp, removed with everything in it when the object is
// destroyed.
class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/linux-services-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The uid, and the gid used with it, that tests give files and processes to. The DesktopUserOf
// cases expect it to resolve to the user "nobody" with home /nonexistent.
constexpr uid_t Nobody = 65534;

// --- start with the system -----------------------------------------------

// Entries are written only for a program that nobody but root can change,
// so these tests need root to own one.
class Autostart : public ::testing::Test {
protected:
    // Builds a program folder of mode 0755 holding two scripts of mode 0755, all owned by root, so
    // only root can change what an entry names. Entries are written to a separate folder next to
    // it.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "only root can own a program that an entry may name";
        fs::create_directories(programFolder);
        fs::permissions(programFolder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
        for (const char* name : {"tarnwick", "blocker"}) {
            writeFile(programFolder / name, "#!/bin/sh\n");
            fs::permissions(programFolder / name, fs::perms::owner_all | fs::perms::group_read |
                                                      fs::perms::group_exec | fs::perms::others_read |
                                                      fs::perms::others_exec);
        }
        fs::create_directories(entries);
    }
    // Only the autostart folder is set, so each test can point the services at an entries folder
    // of its own, or at a missing one.
    LinuxOsServices makeOs(const fs::path& folder) {
        LinuxOsServicesOptions options;
        options.autostartFolder = folder.string();
        return LinuxOsServices(std::move(options));
    }
    // The command line in the form the program writes it: the path in double quotes followed by
    // "/c". XdgAutostart::programOf takes the quoted part as the program whose ownership is
    // checked.
    std::string command(const char* name) const { return "\"" + (programFolder / name).string() + "\" /c"; }

    TempFolder temp;
    const fs::path programFolder = temp.path() / "program";
    const fs::path entries = temp.path() / "autostart";
};

// Round trip. With no entry, the read gives the default. The write creates "tarnwick.desktop" from
// the value name "Tarnwick", with the command copied verbatim into Exec and no pkexec anywhere. A
// second write replaces the command in place.
TEST_F(Autostart, WritingMakesAnEntryThatStartsTheWindowAsTheUserWhoLogsIn) {
    LinuxOsServices os = makeOs(entries);
    EXPECT_EQ(os.readRunValue("Tarnwick", ""), "");
    ASSERT_EQ(os.writeRunValue("Tarnwick", command("tarnwick")), RunValueWrite::Written);

    const std::string entry = readFile(entries / "tarnwick.desktop");
    EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(entry.find("\nExec=" + command("tarnwick") + "\n"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("pkexec"), std::string::npos) << entry;
    EXPECT_EQ(os.readRunValue("Tarnwick", "none"), command("tarnwick"));
    // Others must be able to read a machine-wide entry.
    struct stat info {};
    ASSERT_EQ(::stat((entries / "tarnwick.desktop").c_str(), &info), 0);
    // Checked because the entry lives in a machine-wide folder and is read at every user's login,
    // not only root's.
    EXPECT_TRUE(info.st_mode & S_IROTH);

    ASSERT_EQ(os.writeRunValue("Tarnwick", command("blocker")), RunValueWrite::Written);
    EXPECT_EQ(os.readRunValue("Tarnwick", ""), command("blocker"));

    // An older version's entry ran the program as root through pkexec: it
    // reads as none, and so the service writes it anew at its start.
    std::ofstream(entries / "tarnwick.desktop")
        << "[Desktop Entry]\nType=Application\nName=Tarnwick\nExec=pkexec " << command("tarnwick") << "\n";
    // An Exec line that starts with pkexec counts as no entry, so the default "" comes back even
    // though the file exists.
    EXPECT_EQ(os.readRunValue("Tarnwick", ""), "");
}

// pkexec hands the caller's umask on: under a umask of 0 the entry, which
// every user's login starts, the settings and the lists are still writable
// by root alone.
TEST_F(Autostart, UnderAUmaskOfZeroNothingWrittenIsWritableByOthers) {
    // The umask is 0 only around the three writes and is restored before any assertion, so a
    // failed assertion cannot leave the process running with it.
    LinuxOsServices os = makeOs(entries);
    const fs::path config = programFolder / "Config.ini";
    const fs::path list = programFolder / "white.db";
    const mode_t saved = ::umask(0);
    const RunValueWrite entry = os.writeRunValue("Tarnwick", command("tarnwick"));
    const bool ini = os.writeIniItem(config.string(), "quenmira", "auto", "1");
    const bool listWritten = os.writeWholeFile(list.string(), "entries");
    ::umask(saved);
    ASSERT_EQ(entry, RunValueWrite::Written);
    ASSERT_TRUE(ini);
    ASSERT_TRUE(listWritten);
    for (const fs::path& path : {entries / "tarnwick.desktop", config, list}) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
        // Exactly 0644: only the owner may write. A umask of 0 alone would let a file created with
        // 0666 become writable by everyone.
        EXPECT_EQ(info.st_mode & 07777, 0644u) << path;
    }
}

// The entry was written by hand and names another program. readRunValue still returns its Exec
// value, and deleteRunValue removes it without comparing. Deleting an entry that is already gone
// still reports success.
TEST_F(Autostart, DeletingRemovesTheEntryWhateverItHolds) {
    writeFile(entries / "tarnwick.desktop", "[Desktop Entry]\nExec=/somewhere/else -x\n");
    LinuxOsServices os = makeOs(entries);
    EXPECT_EQ(os.readRunValue("Tarnwick", ""), "/somewhere/else -x");
    EXPECT_TRUE(os.deleteRunValue("Tarnwick"));
    EXPECT_FALSE(fs::exists(entries / "tarnwick.desktop"));
    EXPECT_EQ(os.readRunValue("Tarnwick", "default"), "default");
    EXPECT_TRUE(os.deleteRunValue("Tarnwick"));  // already gone
}

// Without an Exec line there is no command to return, so the default "d" comes back.
TEST_F(Autostart, AnEntryWithoutExecReadsAsTheDefault) {
    writeFile(entries / "tarnwick.desktop", "[Desktop Entry]\nType=Application\n");
    EXPECT_EQ(makeOs(entries).readRunValue("Tarnwick", "d"), "d");
}

// The autostart folder does not exist. The write reports Failed instead of creating the folder,
// and the read gives the default.
TEST_F(Autostart, FailsQuietlyWhereItCannotWrite) {
    LinuxOsServices os = makeOs(temp.path() / "missing");
    EXPECT_EQ(os.writeRunValue("Tarnwick", command("tarnwick")), RunValueWrite::Failed);
    EXPECT_EQ(os.readRunValue("Tarnwick", ""), "");
}

// "../escape" would place the file outside the entries folder, and a line break would add a second
// Exec line. Both are refused, and no file appears in either folder.
TEST_F(Autostart, RefusesWhatWouldLeaveTheFolderOrAddLines) {
    LinuxOsServices os = makeOs(entries);
    EXPECT_EQ(os.writeRunValue("../escape", command("tarnwick")), RunValueWrite::Failed);
    EXPECT_EQ(os.writeRunValue("Tarnwick", command("tarnwick") + "\nExec=/bin/evil"), RunValueWrite::Failed);
    EXPECT_FALSE(fs::exists(temp.path() / "escape.desktop"));
    EXPECT_TRUE(fs::is_empty(entries));
}

// Every user who logs in would start what the entry names.
TEST_F(Autostart, NoEntryNamesAProgramThatOthersCanChange) {
    // white.db is given to nobody inside the otherwise root-owned program folder. That alone is
    // enough for ProgramNotProtected, even though the named script is still root's.
    LinuxOsServices os = makeOs(entries);
    writeFile(programFolder / "white.db", "list");
    ASSERT_EQ(::chown((programFolder / "white.db").c_str(), Nobody, Nobody), 0);
    EXPECT_EQ(os.writeRunValue("Tarnwick", command("tarnwick")), RunValueWrite::ProgramNotProtected);
    // A bare name with no path, and a path to a missing file, get the same refusal, and no entry
    // is written for either.
    EXPECT_EQ(os.writeRunValue("Tarnwick", "tarnwick /c"), RunValueWrite::ProgramNotProtected);
    EXPECT_EQ(os.writeRunValue("Tarnwick", "\"" + (programFolder / "missing").string() + "\" /c"),
              RunValueWrite::ProgramNotProtected);
    EXPECT_TRUE(fs::is_empty(entries));

    // The near miss: the same folder once the file is root's again.
    ASSERT_EQ(::chown((programFolder / "white.db").c_str(), 0, 0), 0);
    // Only the owner of white.db changed between the refusal above and this write, so that one
    // file decides the result.
    EXPECT_EQ(os.writeRunValue("Tarnwick", command("tarnwick")), RunValueWrite::Written);
}

// Installed by root into a user's checkout: the installed files are root's,
// but the checkout's owner can move the folder and put another in its place.
TEST_F(Autostart, NoEntryNamesAProgramInsideAFolderOfAUser) {
    // Copied by root, the program file is root's, but the checkout folder is nobody's, and nobody
    // could move "install" aside and put another folder in its place. The write is refused, so the
    // owners of enclosing folders count as well.
    const fs::path checkout = temp.path() / "checkout";
    fs::create_directories(checkout / "install");
    fs::copy_file(programFolder / "tarnwick", checkout / "install" / "tarnwick");
    ASSERT_EQ(::chown(checkout.c_str(), Nobody, Nobody), 0);
    LinuxOsServices os = makeOs(entries);
    EXPECT_EQ(os.writeRunValue("Tarnwick", "\"" + (checkout / "install" / "tarnwick").string() + "\" /c"),
              RunValueWrite::ProgramNotProtected);
    EXPECT_TRUE(fs::is_empty(entries));
}

// A command line and the program path programOf should take from it ("" where there is none).
struct ProgramOfCase {
    std::string commandLine;
    std::string program;
};

class AutostartProgram : public ::testing::TestWithParam<ProgramOfCase> {};

TEST_P(AutostartProgram, IsTheQuotedPartOrTheFirstWord) {
    EXPECT_EQ(XdgAutostart::programOf(GetParam().commandLine), GetParam().program);
}

// A quoted path keeps its blanks, an unquoted line gives its first word, and an unclosed quote or
// an empty line gives "".
INSTANTIATE_TEST_SUITE_P(Values, AutostartProgram,
                         ::testing::Values(ProgramOfCase{"\"/opt/my tools/tarnwick\" /c", "/opt/my tools/tarnwick"},
                                           ProgramOfCase{"/opt/tarnwick/tarnwick /c", "/opt/tarnwick/tarnwick"},
                                           ProgramOfCase{"/opt/tarnwick/tarnwick", "/opt/tarnwick/tarnwick"},
                                           ProgramOfCase{"\"/opt/unclosed /c", ""}, ProgramOfCase{"", ""}));

// --- processes -----------------------------------------------------------

std::string rawExeLink(pid_t pid) {
    // readlink adds no terminator and returns -1 on error. A result of 0 or less gives "", and a
    // target longer than 4095 bytes is cut at that length.
    char target[4096];
    const ssize_t length = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// A copy of sleep started from `path`; killed when it goes.
class RunningCopy {
public:
    // Copies /bin/sleep to `path` and runs it for 60 s in a child. The parent then polls
    // /proc/<pid>/exe for up to 250 × 20 ms = 5 s until the link names the copy, so the test goes
    // on only after exec has taken place.
    explicit RunningCopy(const fs::path& path) {
        fs::create_directories(path.parent_path());
        fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(path.c_str(), path.c_str(), "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 250 && rawExeLink(pid_) != path.string(); ++i)  // until the child runs the copy
            std::this_thread::sleep_for(20ms);
    }
    // The copy is killed and reaped so that no child or zombie outlives the test.
    ~RunningCopy() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// An upgrade replaces the file while the old program runs on.
void replaceFile(const fs::path& path) {
    // A fresh copy is written beside the file and renamed over it. The running process keeps the
    // old inode, and its exe link gains the kernel's " (deleted)" suffix.
    const fs::path fresh = path.string() + ".new";
    fs::copy_file("/bin/sleep", fresh);
    fs::rename(fresh, path);
}

// readExecutableLink removes the " (deleted)" suffix and gives the path the program was started
// from. An unreadable link gives "".
TEST(ProgramPlace, AnExecutableReplacedSinceItStartedKeepsItsPath) {
    TempFolder temp;
    const fs::path program = temp.path() / "upgraded";
    RunningCopy copy(program);
    replaceFile(program);
    const std::string link = "/proc/" + std::to_string(copy.pid()) + "/exe";
    // The raw link shows the suffix, which proves the replacement took effect before the helper is
    // tested on it.
    ASSERT_EQ(rawExeLink(copy.pid()), program.string() + " (deleted)");
    EXPECT_EQ(readExecutableLink(link), program.string());
    EXPECT_EQ(readExecutableLink(temp.path() / "none"), "");
}

// --- the single instance ---------------------------------------------------

// Runs `work` in a child process as the user `uid` (root stays root); its
// exit code.
int asUser(uid_t uid, const std::function<int()>& work) {
    // The child drops supplementary groups, then the gid, then the uid. That order matters: once
    // setuid gives up root, the groups and gid can no longer be changed. Exit code 90 marks a
    // failed switch and 91 a child that did not exit normally, for example one killed by a signal.
    const pid_t child = ::fork();
    if (child == 0) {
        if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(90);
        ::_exit(work());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 91;
}

// The claim is made and released inside the child, whose lock ends when it exits. The
// InstanceClaim value comes back as the exit code.
int claimAs(uid_t uid, const std::string& folder, const std::string& name) {
    return asUser(uid, [&] { return static_cast<int>(takeInstanceLock(folder, name).claim); });
}

class InstanceLockTest : public ::testing::Test {
protected:
    // The temp folder is opened to 0755 so that a child running as nobody can reach the lock
    // folder inside it, as it could under /run.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "only root takes the lock";
        ::chmod(temp.path().c_str(), 0755);  // others may look, as under /run
    }
    TempFolder temp;
    // The lock folder is not created here; takeInstanceLock creates it.
    const std::string folder = (temp.path() / "run-tarnwick").string();
};

// The umask of 077 around the first claim shows that the modes checked below do not depend on the
// caller's umask.
TEST_F(InstanceLockTest, OneHolderOfAProgramFileNameAtATimeUntilItEnds) {
    LinuxOsServicesOptions options;
    options.instanceLockFolder = folder;
    const mode_t saved = ::umask(077);
    // std::optional lets the test end the first holder at a chosen point with reset() and then see
    // the lock become free.
    std::optional<LinuxOsServices> first{std::in_place, options};
    EXPECT_EQ(first->claimInstance(), InstanceClaim::Held);
    ::umask(saved);
    // A second holder in the same process is refused as well, not only one in another process.
    EXPECT_EQ(LinuxOsServices(options).claimInstance(), InstanceClaim::HeldElsewhere);
    EXPECT_EQ(claimAs(0, folder, first->programFileName()), static_cast<int>(InstanceClaim::HeldElsewhere));
    // Another file name is another program (a copy for a benchmark).
    EXPECT_EQ(claimAs(0, folder, "twbench"), static_cast<int>(InstanceClaim::Held));

    // Root's alone, whatever the umask was: others can see it, not open it.
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // Mode 0755 lets others look up the folder and find the lock, while the file's mode of 0600
    // keeps them from opening it.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((folder + "/" + first->programFileName() + ".lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);

    // Once the first holder is destroyed, the lock is free at once and the next claim gets Held.
    first.reset();
    EXPECT_EQ(LinuxOsServices(options).claimInstance(), InstanceClaim::Held);
}

// What a user could do to keep the program from starting, with the process
// list it counted before: run a copy of another program under its name,
// stop it, leave a zombie of that name, or go for the lock itself.
TEST_F(InstanceLockTest, NoProcessOfAnotherUserKeepsItFromStarting) {
    // The name includes this process id so that no process already on the machine shares it.
    const std::string name = "tarnwick-" + std::to_string(::getpid());
    const fs::path home = temp.path() / "home";
    fs::create_directories(home);
    ::chown(home.c_str(), Nobody, Nobody);
    // A copy of sleep owned by nobody, in a folder owned by nobody: a process of that user can run
    // under the program's name.
    fs::copy_file("/bin/sleep", home / name);
    ::chown((home / name).c_str(), Nobody, Nobody);

    // A copy of sleep under the program's name, stopped.
    const pid_t stopped = ::fork();
    // The gid is set before the uid because a process that is no longer root cannot change its
    // gid.
    if (stopped == 0) {
        if (::setgid(Nobody) != 0 || ::setuid(Nobody) != 0) ::_exit(90);
        ::execl((home / name).c_str(), name.c_str(), "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // A zombie of that name, whose executable nobody can read any more.
    const pid_t parent = ::fork();
    // This child runs as nobody and forks a grandchild that runs the copy for 0 s, then never
    // waits for it. The grandchild ends at once and stays a zombie under a parent blocked in
    // pause().
    if (parent == 0) {
        if (::setgid(Nobody) != 0 || ::setuid(Nobody) != 0) ::_exit(90);
        if (::fork() == 0) {
            ::execl((home / name).c_str(), name.c_str(), "0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::pause();
        ::_exit(0);
    }
    // Waits up to 5 s until the child runs the copy, so that SIGSTOP stops the copy and not the
    // forked image of the test.
    for (int i = 0; i < 250 && rawExeLink(stopped) != (home / name).string(); ++i) std::this_thread::sleep_for(20ms);
    ::kill(stopped, SIGSTOP);
    bool zombie = false;
    // Scans every /proc/<pid>/status for a zombie with this name and this parent, for up to 250
    // rounds of 20 ms. The Name field holds at most 15 characters, so only the first 15 of the
    // name are compared.
    for (int i = 0; i < 250 && !zombie; ++i) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream status(entry.path() / "status");
            std::string text(std::istreambuf_iterator<char>(status), {});
            if (text.find("Name:\t" + name.substr(0, 15) + "\n") != std::string::npos &&
                text.find("State:\tZ") != std::string::npos && text.find("PPid:\t" + std::to_string(parent) + "\n") != std::string::npos)
                zombie = true;
        }
        if (!zombie) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(zombie) << "no zombie came";

    // The user cannot make the lock, nor open it once root has made it.
    EXPECT_EQ(claimAs(Nobody, folder, name), static_cast<int>(InstanceClaim::Unavailable));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(claimAs(0, folder, name), static_cast<int>(InstanceClaim::Held));  // released as the child ends
    // The child returns errno as its exit code. The lock file is root's with mode 0600, so
    // nobody's open fails with EACCES.
    EXPECT_EQ(asUser(Nobody, [&] { return ::open((folder + "/" + name + ".lock").c_str(), O_RDONLY | O_CLOEXEC) < 0 ? errno : 0; }),
              EACCES);

    // With the stopped copy and the zombie still present, root can take the lock again, so neither
    // process counts against it.
    EXPECT_EQ(claimAs(0, folder, name), static_cast<int>(InstanceClaim::Held));
    ::kill(stopped, SIGKILL);
    ::kill(parent, SIGKILL);
    ::waitpid(stopped, nullptr, 0);
    ::waitpid(parent, nullptr, 0);
}

// While root holds the lock, nobody's claim on the same name sees HeldElsewhere. A name that has
// no lock file is Unavailable, because nobody cannot create it. After held.fd is closed, nobody
// gets Unavailable rather than Held.
TEST_F(InstanceLockTest, AnOrdinaryUserSeesRootsLockHeldButCannotTakeIt) {
    const std::string name = "tarnwick";
    InstanceLock held = takeInstanceLock(folder, name);
    ASSERT_EQ(held.claim, InstanceClaim::Held);
    EXPECT_EQ(claimAs(Nobody, folder, name), static_cast<int>(InstanceClaim::HeldElsewhere));
    EXPECT_EQ(claimAs(Nobody, folder, "tarnwick-x"), static_cast<int>(InstanceClaim::Unavailable));
    ::close(held.fd);
    EXPECT_EQ(claimAs(Nobody, folder, name), static_cast<int>(InstanceClaim::Unavailable));
}

// A lock where others may write is none: they could have made it.
TEST_F(InstanceLockTest, AFolderOrFileOthersCouldHaveMadeIsNotUsed) {
    // Refused one after another: a folder that others can write, a folder owned by nobody, a lock
    // file owned by nobody, and a symlink to that file. The folder is given back to root (0755,
    // uid 0) before the file checks, so each step tests only the new fault.
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0777);
    EXPECT_EQ(claimAs(0, folder, "tarnwick"), static_cast<int>(InstanceClaim::Unavailable));
    ::chmod(folder.c_str(), 0755);
    ::chown(folder.c_str(), Nobody, Nobody);
    EXPECT_EQ(claimAs(0, folder, "tarnwick"), static_cast<int>(InstanceClaim::Unavailable));
    ::chown(folder.c_str(), 0, 0);
    writeFile(fs::path(folder) / "tarnwick.lock", "");
    ::chown((fs::path(folder) / "tarnwick.lock").c_str(), Nobody, Nobody);
    EXPECT_EQ(claimAs(0, folder, "tarnwick"), static_cast<int>(InstanceClaim::Unavailable));
    // The link is created by this root process and so is root's, but it points at nobody's file,
    // and the claim through it is still Unavailable.
    fs::create_symlink(fs::path(folder) / "tarnwick.lock", fs::path(folder) / "linked.lock");
    EXPECT_EQ(claimAs(0, folder, "linked"), static_cast<int>(InstanceClaim::Unavailable));
    // The near miss: root's own file in root's folder.
    EXPECT_EQ(claimAs(0, folder, "other"), static_cast<int>(InstanceClaim::Held));
}

// --- the database lock ---------------------------------------------------

TEST(FileLock, ASecondOpenerIsRefusedInThisProcessAndInAnother) {
    // A first holder in this process takes the lock. A second holder in the same process and one
    // in a forked child are both refused. The child exits with 1 if it got the lock, so 0 means it
    // was refused.
    TempFolder temp;
    const fs::path db = temp.path() / "quenmira.db";
    writeFile(db, "data");
    LinuxOsServices first{LinuxOsServicesOptions{}};
    ASSERT_TRUE(first.holdFileSharingDenied(db.string()));

    LinuxOsServices second{LinuxOsServicesOptions{}};
    EXPECT_FALSE(second.holdFileSharingDenied(db.string()));

    const pid_t child = ::fork();
    if (child == 0) {
        LinuxOsServices other{LinuxOsServicesOptions{}};
        ::_exit(other.holdFileSharingDenied(db.string()) ? 1 : 0);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process got the lock";
    // Holding the lock leaves the file's content as it was.
    EXPECT_EQ(readFile(db), "data");
}

TEST(FileLock, AMissingFileIsNotHeldAndTheLockEndsWithItsHolder) {
    TempFolder temp;
    const fs::path db = temp.path() / "quenmira.db";
    // The hold fails while the file does not exist.
    EXPECT_FALSE(LinuxOsServices(LinuxOsServicesOptions{}).holdFileSharingDenied(db.string()));
    writeFile(db, "x");
    {
        // The holder lives only in this block. Once it is destroyed, a new holder gets the lock,
        // so the lock ends with its object.
        LinuxOsServices holder{LinuxOsServicesOptions{}};
        ASSERT_TRUE(holder.holdFileSharingDenied(db.string()));
    }
    EXPECT_TRUE(LinuxOsServices(LinuxOsServicesOptions{}).holdFileSharingDenied(db.string()));
}

// --- web addresses -------------------------------------------------------

// An environment block as the program could have been started with.
class Environment {
public:
    // Keeps the strings and a null-terminated array of pointers into them, shaped like environ.
    // The pointers stay valid because entries_ never changes after construction.
    explicit Environment(std::vector<std::string> entries) : entries_(std::move(entries)) {
        for (const std::string& e : entries_) pointers_.push_back(e.c_str());
        pointers_.push_back(nullptr);
    }
    const char* const* block() const { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<const char*> pointers_;
};

// A folder the opener can use whoever it runs as: its script and record
// ("@RECORD@" in the script).
class OpenerFolder {
public:
    // Replaces every "@RECORD@" (8 characters) with the record's path. The folder gets all
    // permission bits so that an opener running as nobody can write the record there, and the
    // script is 0755 so any user can run it.
    explicit OpenerFolder(std::string script) {
        for (std::size_t at; (at = script.find("@RECORD@")) != std::string::npos;)
            script.replace(at, 8, record.string());
        fs::permissions(temp.path(), fs::perms::all);
        writeFile(opener, "#!/bin/sh\n" + script);
        fs::permissions(opener, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    }
    // The record once it has `lines` lines (or after a while, whatever it holds).
    std::string waitForRecord(std::size_t lines) const {
        // Polls up to 500 × 20 ms = 10 s and counts newline characters. If fewer lines arrive in
        // that time, it returns whatever was read.
        std::string text;
        for (int i = 0; i < 500; ++i) {
            text = readFile(record);
            if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
            std::this_thread::sleep_for(20ms);
        }
        return text;
    }

    TempFolder temp;
    const fs::path opener = temp.path() / "opener";
    const fs::path record = temp.path() / "opened";
};

TEST(WebAddress, OnlyHttpAddressesReachTheOpenerAsOneArgument) {
    // Each run appends one line holding the argument count and the first argument, so the record
    // shows how many runs took place and whether an address was split.
    OpenerFolder folder("printf '%s|%s\\n' \"$#\" \"$1\" >> '@RECORD@'\n");
    // Run as root, the opener runs as the desktop user who started the program.
    const Environment started({"PKEXEC_UID=" + std::to_string(Nobody)});
    LinuxOsServicesOptions options;
    options.webOpener = folder.opener.string();
    options.environment = started.block();
    LinuxOsServices os(std::move(options));
    // The file and javascript schemes and the "-h" that looks like an option are refused. The
    // upper-case HTTP address and the https address with a blank, a semicolon and quotes each
    // reach the opener as one argument, and the touch after the semicolon never runs.
    os.openWebAddress("file:///etc/passwd");
    os.openWebAddress("javascript:alert(1)");
    os.openWebAddress("-h");
    os.openWebAddress("HTTP://www.tarnwick.example/Article.Asp?ID=614#help");
    os.openWebAddress("https://x.example/a b;touch '" + (folder.temp.path() / "pwned").string() + "'");

    folder.waitForRecord(2);
    // The two accepted runs are waited for. The pause then gives any wrongly started run time to
    // write a third line.
    std::this_thread::sleep_for(100ms);  // anything refused would have come by now
    const std::string opened = readFile(folder.record);
    EXPECT_NE(opened.find("1|HTTP://www.tarnwick.example/Article.Asp?ID=614#help\n"), std::string::npos) << opened;
    EXPECT_NE(opened.find("1|https://x.example/a b;touch '"), std::string::npos) << opened;
    EXPECT_EQ(std::count(opened.begin(), opened.end(), '\n'), 2) << opened;
    EXPECT_FALSE(fs::exists(folder.temp.path() / "pwned"));
}

// Who the program, run as root, opens pages for.
struct DesktopUserCase {
    // `user` is nullopt where desktopUserOf must find no user.
    const char* name;
    std::vector<std::string> environment;
    std::optional<uid_t> user;
};

class DesktopUserOf : public ::testing::TestWithParam<DesktopUserCase> {};

// The uid comes from the environment variable. The name, primary gid and groups come from the user
// database, here all those of nobody.
TEST_P(DesktopUserOf, IsTheUserWhoStartedTheProgramThroughPkexecOrSudo) {
    const Environment started(GetParam().environment);
    const std::optional<DesktopUser> user = desktopUserOf(started.block());
    ASSERT_EQ(user.has_value(), GetParam().user.has_value());
    if (!user) return;
    EXPECT_EQ(user->uid, *GetParam().user);
    EXPECT_EQ(user->name, "nobody");
    EXPECT_EQ(user->gid, 65534u);
    EXPECT_EQ(user->groups, std::vector<gid_t>{65534});
}

// PKEXEC_UID is used before SUDO_UID, and a PKEXEC_UID that is present but invalid is not replaced
// by SUDO_UID. Root's uid, an empty value, text after the digits, a leading blank, a sign, extra
// leading zeros, an unknown uid, and variables whose names only resemble these all give no user.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopUserOf,
    ::testing::Values(DesktopUserCase{"Pkexec", {"PKEXEC_UID=65534"}, Nobody},
                      DesktopUserCase{"Sudo", {"SUDO_UID=65534"}, Nobody},
                      DesktopUserCase{"PkexecBeforeSudo", {"SUDO_UID=1", "PKEXEC_UID=65534"}, Nobody},
                      DesktopUserCase{"Neither", {"USER=root", "HOME=/root"}, std::nullopt},
                      DesktopUserCase{"Root", {"PKEXEC_UID=0"}, std::nullopt},
                      DesktopUserCase{"Empty", {"PKEXEC_UID="}, std::nullopt},
                      DesktopUserCase{"TrailingText", {"PKEXEC_UID=65534x"}, std::nullopt},
                      DesktopUserCase{"LeadingBlank", {"SUDO_UID= 65534"}, std::nullopt},
                      DesktopUserCase{"Negative", {"SUDO_UID=-1"}, std::nullopt},
                      DesktopUserCase{"NoSuchUser", {"PKEXEC_UID=3999999"}, std::nullopt},
                      DesktopUserCase{"TooLong", {"PKEXEC_UID=000000000065534"}, std::nullopt},
                      DesktopUserCase{"NameAlike", {"PKEXEC_UIDX=65534", "XSUDO_UID=65534"}, std::nullopt},
                      DesktopUserCase{"BadPkexecIsNotMadeUpForBySudo", {"PKEXEC_UID=x", "SUDO_UID=65534"},
                                      std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The session the browser needs, and nothing else of the program's
// environment (which may be root's, or a user's hostile one).
class BrowserEnvironment : public ::testing::Test {
protected:
    // The runtime folder is <temp>/65534 and owned by nobody, following the /run/user/<uid> layout
    // that browserEnvironment is given the base of.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a runtime folder to another user";
        user = *desktopUserOf(Environment({"PKEXEC_UID=65534"}).block());
        fs::create_directories(runtime);
        ASSERT_EQ(::chown(runtime.c_str(), Nobody, Nobody), 0);
    }
    // bind creates the socket file "bus" in the runtime folder. The descriptor is closed at once
    // because only the file and its owner matter here, and lchown changes the file's own owner.
    void makeBus(uid_t owner) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, (runtime / "bus").c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        ASSERT_EQ(::lchown((runtime / "bus").c_str(), owner, owner), 0);
    }

    TempFolder temp;
    const fs::path runtime = temp.path() / "65534";
    DesktopUser user;
    // Mixes what the browser should receive (DISPLAY, XAUTHORITY, LANG) with root's HOME, PATH and
    // bus address, and with loader, plugin and library paths a user could set.
    const Environment started{{"PKEXEC_UID=65534", "DISPLAY=:7", "XAUTHORITY=/home/someone/.Xauthority",
                               "LANG=zh_CN.UTF-8", "LD_PRELOAD=/tmp/hostile.so", "QT_PLUGIN_PATH=/tmp/hostile",
                               "XTABLES_LIBDIR=/tmp/hostile", "PATH=/tmp/hostile:/usr/bin", "HOME=/root",
                               "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/dbus/root-session", "SUDO_UID=0"}};
};

// HOME, USER, LOGNAME and SHELL come from nobody's entry in the user database, and PATH is fixed.
// DISPLAY, XAUTHORITY and LANG are copied. XDG_RUNTIME_DIR and the bus address are built from the
// runtime folder under the given base. The vector is compared whole, so the order is part of the
// result.
TEST_F(BrowserEnvironment, HoldsTheUsersSessionAndNothingElseOfTheProgramsEnvironment) {
    makeBus(Nobody);
    const std::vector<std::string> expected = {"HOME=/nonexistent",
                                               "USER=nobody",
                                               "LOGNAME=nobody",
                                               "PATH=/usr/local/bin:/usr/bin:/bin",
                                               "SHELL=/usr/sbin/nologin",
                                               "DISPLAY=:7",
                                               "XAUTHORITY=/home/someone/.Xauthority",
                                               "LANG=zh_CN.UTF-8",
                                               "XDG_RUNTIME_DIR=" + runtime.string(),
                                               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime.string() + "/bus"};
    EXPECT_EQ(browserEnvironment(user, started.block(), temp.path().string()), expected);
}

// A bus owned by root is dropped while the runtime folder is kept. Once the folder is root's too,
// both are dropped and LANG is the last entry.
TEST_F(BrowserEnvironment, ARuntimeFolderOrBusOfAnotherOwnerIsLeftOut) {
    makeBus(0);
    std::vector<std::string> got = browserEnvironment(user, started.block(), temp.path().string());
    EXPECT_EQ(got.back(), "XDG_RUNTIME_DIR=" + runtime.string());

    ASSERT_EQ(::chown(runtime.c_str(), 0, 0), 0);
    got = browserEnvironment(user, started.block(), temp.path().string());
    EXPECT_EQ(got.back(), "LANG=zh_CN.UTF-8");
}

// Run as root, the opener runs as the desktop user: that user's IDs and
// groups, no capability, none of the program's descriptors or terminal.
TEST(WebAddressAsRoot, TheOpenerRunsAsTheDesktopUserWithoutCapabilitiesOrDescriptors) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // The script writes to a ".part" file and renames it at the end, so waitForRecord never reads
    // half a record. It records the argument, the ids, the capability sets, whether descriptor 37
    // is open, whether stdin or stderr is a terminal, any loader, toolkit or starter variable, and
    // the session values.
    OpenerFolder folder(
        "exec > '@RECORD@.part'\n"
        "echo \"arg=$1\"\n"
        "echo \"ids=$(id -u) $(id -g) $(id -G)\"\n"
        "grep -E '^Cap(Inh|Prm|Eff|Amb):' /proc/self/status\n"
        "if [ -e /proc/$$/fd/37 ]; then echo fd37=open; else echo fd37=closed; fi\n"
        "if [ -t 0 ] || [ -t 2 ]; then echo terminal=yes; else echo terminal=no; fi\n"
        "echo \"env=$(env | grep -E '^(LD_|QT_|XTABLES_|PKEXEC_UID|SUDO_UID)' | tr '\\n' ' ')\"\n"
        "echo \"home=$HOME user=$USER display=$DISPLAY\"\n"
        "mv '@RECORD@.part' '@RECORD@'\n");
    // A descriptor the program holds without close-on-exec, as a library's
    // socket may be.
    const int held = ::open("/dev/null", O_RDONLY);
    // Descriptor 37 has no close-on-exec flag, so exec alone would pass it to the opener. The
    // record still requires it to be closed there.
    ASSERT_EQ(::dup2(held, 37), 37);
    ::close(held);

    const Environment started({"PKEXEC_UID=65534", "DISPLAY=:7", "LD_PRELOAD=/tmp/hostile.so",
                               "QT_PLUGIN_PATH=/tmp/hostile", "XTABLES_LIBDIR=/tmp/hostile"});
    LinuxOsServicesOptions options;
    options.webOpener = folder.opener.string();
    options.environment = started.block();
    LinuxOsServices os(std::move(options));
    os.openWebAddress("http://www.tarnwick.example/Article.Asp?ID=614");
    // Ten lines, and the rename makes the record appear only when it is complete, so it is read
    // once, whole.
    const std::string record = folder.waitForRecord(10);
    ::close(37);

    // Ids and groups are all nobody's and every capability set is zero. "env=" with nothing after
    // it means none of the LD_, QT_ or XTABLES_ variables, PKEXEC_UID or SUDO_UID reached the
    // opener.
    EXPECT_EQ(record,
              "arg=http://www.tarnwick.example/Article.Asp?ID=614\n"
              "ids=65534 65534 65534\n"
              "CapInh:\t0000000000000000\n"
              "CapPrm:\t0000000000000000\n"
              "CapEff:\t0000000000000000\n"
              "CapAmb:\t0000000000000000\n"
              "fd37=closed\n"
              "terminal=no\n"
              "env=\n"
              "home=/nonexistent user=nobody display=:7\n");
}

struct NoDesktopUserCase {
    const char* name;
    std::vector<std::string> environment;
};

class WebAddressWithoutDesktopUser : public ::testing::TestWithParam<NoDesktopUserCase> {};

// With no desktop user to be found, the address goes to stderr with a fixed message and the opener
// is never started.
TEST_P(WebAddressWithoutDesktopUser, OpensNothingAndPrintsTheAddress) {
    if (::geteuid() != 0) GTEST_SKIP() << "run by an ordinary user, the opener runs as that user";
    OpenerFolder folder("echo opened > '@RECORD@'\n");
    const Environment started(GetParam().environment);
    LinuxOsServicesOptions options;
    options.webOpener = folder.opener.string();
    options.environment = started.block();
    LinuxOsServices os(std::move(options));
    ::testing::internal::CaptureStderr();
    os.openWebAddress("http://www.tarnwick.example/Article.Asp?ID=614#update");
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed,
              "Tarnwick runs as root and knows no desktop user to open this address for: "
              "http://www.tarnwick.example/Article.Asp?ID=614#update\n");
    // The decision is made before anything is started: no opener to wait for.
    EXPECT_FALSE(fs::exists(folder.record));
}

// No starter variable at all, both starters naming root, and a uid with no user.
INSTANTIATE_TEST_SUITE_P(Cases, WebAddressWithoutDesktopUser,
                         ::testing::Values(NoDesktopUserCase{"RootsOwnSession", {"HOME=/root", "DISPLAY=:0"}},
                                           NoDesktopUserCase{"StartedByRoot", {"PKEXEC_UID=0", "SUDO_UID=0"}},
                                           NoDesktopUserCase{"UnknownUser", {"SUDO_UID=3999999"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- HTTP ----------------------------------------------------------------

// A loopback HTTP server answering each connection with one canned reply;
// with an empty reply it holds the connection open and says nothing.
class LoopbackServer {
public:
    // Binding to port 0 on loopback lets the kernel choose a free port, which getsockname reads
    // back. The serving thread starts last, once the socket is listening.
    explicit LoopbackServer(std::string reply) : reply_(std::move(reply)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(listener_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    // shutdown makes the blocking accept fail so that serve returns. The held connections are
    // closed only after join, once the thread no longer touches held_.
    ~LoopbackServer() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
        for (int fd : held_) ::close(fd);
    }
    std::string address(const std::string& path = "/UploadFiles/Soft/614.txt") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int requests() const { return requests_; }

private:
    // Counts each connection and reads until the blank line that ends the headers, or until EOF.
    // It then sends the reply and closes. With an empty reply it keeps the socket open, so the
    // client waits on silence.
    void serve() {
        while (!stop_) {
            const int client = ::accept(listener_, nullptr, nullptr);
            // accept fails once the listener has been shut down, which ends the loop.
            if (client < 0) return;
            ++requests_;
            char buffer[4096];
            std::string request;
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            if (reply_.empty()) {
                held_.push_back(client);
                continue;
            }
            ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    std::string reply_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::vector<int> held_;
};

// Stands in for the GUI thread: posted functions wait here until run.
class PostedQueue {
public:
    // Each call appends under the mutex and wakes a waiting runPosted, so any thread may post.
    std::function<void(std::function<void()>)> poster() {
        return [this](std::function<void()> fn) {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(fn));
            ready_.notify_all();
        };
    }
    // Runs what has been posted, waiting up to `wait` for the first.
    int runPosted(std::chrono::milliseconds wait) {
        // Waits up to `wait` for at least one item, then swaps out the whole queue and runs it
        // unlocked, so a function that posts again does not deadlock. It returns how many
        // functions ran, 0 when the wait times out.
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait_for(lock, wait, [this] { return !queue_.empty(); });
        std::deque<std::function<void()>> taken;
        taken.swap(queue_);
        lock.unlock();
        for (auto& fn : taken) fn();
        return static_cast<int>(taken.size());
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
};

struct HttpCase {
    const char* name;
    std::string reply;
    std::string expectedBody;
};

// Content-Length is the size in bytes, so a UTF-8 body counts its bytes, not its characters.
std::string okReply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

// A 200 answer whose headers take about `bytes` bytes, then the body "ok".
std::string headersReply(std::size_t bytes) {
    // Each filler line is 1012 bytes. Lines are added while the total stays under `bytes`. For
    // example, with 10000: 17 bytes plus 9 lines makes 9125, since a tenth would reach 10137. The
    // closing headers and "ok" follow.
    std::string reply = "HTTP/1.1 200 OK\r\n";
    const std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
    while (reply.size() + line.size() < bytes) reply += line;
    return reply + "Content-Length: 2\r\nConnection: close\r\n\r\nok";
}

class HttpGet : public ::testing::TestWithParam<HttpCase> {};

// The callback must not run inside httpGet. It runs exactly once, when the queue is run, with the
// body or with "" on any failure, and the server sees one request.
TEST_P(HttpGet, AnswersOnceThroughThePosterWithTheBodyOrNothing) {
    const HttpCase& c = GetParam();
    LoopbackServer server(c.reply);
    PostedQueue gui;
    LinuxOsServicesOptions options;
    options.postToGuiThread = gui.poster();
    LinuxOsServices os(std::move(options));

    // `calls` and `body` are written only by the callback, which runs on this thread through
    // runPosted.
    int calls = 0;
    std::string body = "<not called>";
    // The silent cases hold the connection far longer than the 10 s the test
    // waits: an answer within that wait is the client's own time limit.
    os.httpGet(server.address(), 700, [&](std::string b) {
        ++calls;
        body = std::move(b);
    });
    EXPECT_EQ(calls, 0) << "the answer must not come on the caller's stack";
    EXPECT_EQ(gui.runPosted(10s), 1);
    EXPECT_EQ(gui.runPosted(300ms), 0) << "a second answer was posted";
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(body, c.expectedBody);
    EXPECT_EQ(server.requests(), 1);
}

// A status other than 200, a body shorter than its Content-Length, silence past the 700 ms limit,
// and a body or header block past HttpBodyLimit all give "". Headers 4096 bytes under the limit
// still give "ok".
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpGet,
    ::testing::Values(
        HttpCase{"Ok", okReply("2026-07-19@@新数据\r\nline@@x"), "2026-07-19@@新数据\r\nline@@x"},
        HttpCase{"NotFound", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found",
                 ""},
        HttpCase{"CutShort", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\npartial", ""},
        HttpCase{"NeverAnswers", "", ""},
        // The body is taken in up to HttpBodyLimit bytes; one byte more is a
        // failed fetch, with or without an announced length.
        HttpCase{"BodyAtTheLimit", okReply(std::string(HttpBodyLimit, 'a')), std::string(HttpBodyLimit, 'a')},
        HttpCase{"BodyOneByteOver", okReply(std::string(HttpBodyLimit + 1, 'a')), ""},
        HttpCase{"BodyOverWithoutLength",
                 "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(HttpBodyLimit + 1, 'a'), ""},
        HttpCase{"HeadersUnderTheLimit", headersReply(HttpBodyLimit - 4096), "ok"},
        HttpCase{"HeadersOverTheLimit", headersReply(HttpBodyLimit + 1024), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Answers that never end: the client stops reading at the limit and fails
// there, long before the time allowed, and the server sees it leave. Each
// server offers 64 MB and then holds the connection open.
struct EndlessCase {
    // `head` is sent once and `filler` is then repeated until 64 MB have been offered.
    const char* name;
    std::string head;
    std::string filler;
};

// Makes gtest print the case's name instead of the bytes of its long strings.
void PrintTo(const EndlessCase& c, std::ostream* out) { *out << c.name; }

class HttpGetEndless : public ::testing::TestWithParam<EndlessCase> {};

TEST_P(HttpGetEndless, StopsReadingAtTheLimitAndAnswersEmpty) {
    const EndlessCase& c = GetParam();
    // Without a certificate the server speaks plain http, sending the head and then the filler, up
    // to 64 << 20 bytes.
    testing::TlsLoopbackServer server(nullptr, testing::LoopbackAnswer::endless(c.head, c.filler, 64u << 20));
    PostedQueue gui;
    LinuxOsServicesOptions options;
    options.postToGuiThread = gui.poster();
    LinuxOsServices os(std::move(options));
    std::vector<std::string> bodies;
    // A ten-minute time limit means only the size limit can end the fetch within the 60 s the test
    // waits.
    os.httpGet(server.site() + "/UploadFiles/Soft/614.txt", 10 * 60 * 1000,
               [&](std::string b) { bodies.push_back(std::move(b)); });
    // Ten minutes allowed; the answer has to come from the limit.
    EXPECT_EQ(gui.runPosted(60s), 1) << "still reading after " << server.bytesSent << " bytes";
    EXPECT_EQ(bodies, std::vector<std::string>{""});
    EXPECT_EQ(server.requests.load(), 1);
    // What the socket buffers hold besides, never the 64 MB on offer.
    EXPECT_LT(server.bytesSent.load(), 24u << 20);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HttpGetEndless,
    ::testing::Values(
        EndlessCase{"Body", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string(16384, 'a')},
        EndlessCase{"ChunkedBody", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                    "4000\r\n" + std::string(16384, 'a') + "\r\n"},
        // a redirect's body on a connection kept open is read and dropped
        // before the next request, but not for ever
        EndlessCase{"RedirectBody", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nTransfer-Encoding: chunked\r\n\r\n",
                    "4000\r\n" + std::string(16384, 'a') + "\r\n"},
        EndlessCase{"Headers", "HTTP/1.1 200 OK\r\n", "X-Filler: " + std::string(1000, 'a') + "\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// https: the server's certificate is checked against the authorities the
// client trusts (here one made for the test, through the client's setting)
// and against the address's host; an answer over https may not send the
// client on to plain http.
struct HttpsCase {
    const char* name;
    bool trustTheServersAuthority;
    const char* serverName;
    std::string expectedBody;
};

void PrintTo(const HttpsCase& c, std::ostream* out) { *out << c.name; }

class HttpsGet : public ::testing::TestWithParam<HttpsCase> {};

TEST_P(HttpsGet, TakesTheBodyOnlyFromAServerItCanCheck) {
    const HttpsCase& c = GetParam();
    testing::TestCertificateAuthority authority;
    testing::TestCertificateAuthority stranger("Some other CA");
    const testing::TestCertificate certificate = authority.issue(c.serverName);
    testing::TlsLoopbackServer server(&certificate, testing::LoopbackAnswer::whole(okReply("2026-07-19@@new@@x")));
    PostedQueue gui;
    LinuxOsServicesOptions options;
    options.postToGuiThread = gui.poster();
    // The client is pointed at the given CA file, and the stranger's file leaves the test
    // authority untrusted.
    options.trustedCaFile = c.trustTheServersAuthority ? authority.pemFile() : stranger.pemFile();
    LinuxOsServices os(std::move(options));
    std::vector<std::string> bodies;
    os.httpGet(server.site() + "/UploadFiles/Soft/614.txt", 10000, [&](std::string b) { bodies.push_back(b); });
    EXPECT_EQ(gui.runPosted(20s), 1);
    EXPECT_EQ(bodies, std::vector<std::string>{c.expectedBody});
    EXPECT_EQ(server.accepted.load(), 1);
    EXPECT_EQ(server.requests.load(), c.expectedBody.empty() ? 0 : 1) << "a request went to an unchecked server";
}

INSTANTIATE_TEST_SUITE_P(
    Servers, HttpsGet,
    ::testing::Values(HttpsCase{"TrustedAndNamed", true, "IP:127.0.0.1", "2026-07-19@@new@@x"},
                      HttpsCase{"AnotherAuthority", false, "IP:127.0.0.1", ""},
                      HttpsCase{"AnotherName", true, "DNS:maker.test", ""},
                      HttpsCase{"AnotherAddress", true, "IP:127.0.0.2", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct RedirectCase {
    const char* name;
    bool toHttps;
    std::string expectedBody;
};

void PrintTo(const RedirectCase& c, std::ostream* out) { *out << c.name; }

class HttpsRedirect : public ::testing::TestWithParam<RedirectCase> {};

// The first server, over https, redirects to the target. An https target is followed and its body
// returned. A plain-http target gives "" and receives no request at all.
TEST_P(HttpsRedirect, StaysOnHttps) {
    const RedirectCase& c = GetParam();
    testing::TestCertificateAuthority authority;
    const testing::TestCertificate certificate = authority.issue("IP:127.0.0.1");
    testing::TlsLoopbackServer target(c.toHttps ? &certificate : nullptr,
                                      testing::LoopbackAnswer::whole(okReply("moved@@here@@x")));
    testing::TlsLoopbackServer first(&certificate, testing::LoopbackAnswer::whole(
                                                       "HTTP/1.1 302 Found\r\nLocation: " + target.site() +
                                                       "/614.txt\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    PostedQueue gui;
    LinuxOsServicesOptions options;
    options.postToGuiThread = gui.poster();
    options.trustedCaFile = authority.pemFile();
    LinuxOsServices os(std::move(options));
    std::vector<std::string> bodies;
    os.httpGet(first.site() + "/UploadFiles/Soft/614.txt", 10000, [&](std::string b) { bodies.push_back(b); });
    EXPECT_EQ(gui.runPosted(20s), 1);
    EXPECT_EQ(bodies, std::vector<std::string>{c.expectedBody});
    EXPECT_EQ(first.requests.load(), 1);
    EXPECT_EQ(target.requests.load(), c.expectedBody.empty() ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Targets, HttpsRedirect,
                         ::testing::Values(RedirectCase{"ToHttps", true, "moved@@here@@x"},
                                           RedirectCase{"ToPlainHttp", false, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The port comes from a server that is destroyed at once, so nothing should listen on it. An ftp
// address is refused as well. Each fetch answers "" exactly once, and a second run of the queue
// catches an answer that comes later than the first.
TEST(HttpGetFailure, AnAddressNobodyListensOnAnswersEmpty) {
    int port = 0;
    {
        LoopbackServer closed("x");
        port = std::stoi(closed.address("").substr(std::string("http://127.0.0.1:").size()));
    }
    PostedQueue gui;
    LinuxOsServicesOptions options;
    options.postToGuiThread = gui.poster();
    LinuxOsServices os(std::move(options));
    std::vector<std::string> bodies;
    os.httpGet("http://127.0.0.1:" + std::to_string(port) + "/", 2000, [&](std::string b) { bodies.push_back(b); });
    os.httpGet("ftp://127.0.0.1/file", 2000, [&](std::string b) { bodies.push_back(b); });
    gui.runPosted(10s);
    if (bodies.size() < 2) gui.runPosted(10s);
    EXPECT_EQ(bodies, (std::vector<std::string>{"", ""}));
}

// A fetch with a 60 s limit goes to a server that never answers. The destructor must return well
// within the 20 s wait, and the callback must not run then or later through the queue.
TEST(HttpGetFailure, DestroyingTheServicesAbandonsAPendingRequestAtOnce) {
    LoopbackServer silent("");
    PostedQueue gui;
    // The request may wait 60 s; the services are destroyed on a thread of
    // their own so that a destructor that waited for it shows as not done
    // well before then, instead of as a slow test.
    std::promise<void> destroyed;
    auto done = destroyed.get_future();
    std::thread owner([&] {
        {
            LinuxOsServicesOptions options;
            options.postToGuiThread = gui.poster();
            LinuxOsServices os(std::move(options));
            os.httpGet(silent.address(), 60000, [](std::string) { ADD_FAILURE() << "answered after the end"; });
            std::this_thread::sleep_for(200ms);
        }
        destroyed.set_value();
    });
    const bool abandoned = done.wait_for(20s) == std::future_status::ready;
    owner.join();
    EXPECT_TRUE(abandoned) << "destroying the services waited for the pending request";
    EXPECT_EQ(gui.runPosted(100ms), 0);
}

// --- the rest ------------------------------------------------------------

TEST(ProgramPlace, NamesThisExecutable) {
    // The name and folder are those of the running test executable, the arguments are the ones
    // given in the options, and the path separator is "/".
    LinuxOsServicesOptions options;
    options.arguments = {"/c"};
    LinuxOsServices os(std::move(options));
    EXPECT_EQ(os.programFileName(), "linux_services_test");
    EXPECT_TRUE(fs::exists(fs::path(os.programDirectory()) / "linux_services_test"));
    EXPECT_EQ(os.commandLineArguments(), std::vector<std::string>{"/c"});
    EXPECT_EQ(os.pathSeparator(), "/");
}

// Seconds since 1970 of a calendar date and time, by the civil calendar.
std::int64_t secondsSinceEpoch(const LocalTime& t) {
    const std::int64_t y = t.month <= 2 ? t.year - 1 : t.year;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yearOfEra = y - era * 400;
    const std::int64_t dayOfYear = (153 * (t.month + (t.month > 2 ? -3 : 9)) + 2) / 5 + t.day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const std::int64_t days = era * 146097 + dayOfEra - 719468;
    return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

// The reading is the local time of a zone five and a half hours ahead of
// UTC, taken between two readings of the system clock.
TEST(LocalClock, ReadsTheTimeOfTheLocalZone) {
    // In POSIX TZ syntax, "-5:30" is 5 h 30 min ahead of UTC. The former TZ is restored and tzset
    // runs again before any assertion.
    const char* saved = std::getenv("TZ");
    const std::string previous = saved ? saved : "";
    ::setenv("TZ", "TWT-5:30", 1);
    ::tzset();
    LinuxOsServices os{LinuxOsServicesOptions{}};
    const std::time_t before = std::time(nullptr);
    const LocalTime t = os.localTime();
    const std::time_t after = std::time(nullptr);
    if (saved) ::setenv("TZ", previous.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();

    // Subtracting the zone's offset turns the local reading back into UTC seconds, which must fall
    // between the two clock readings. A second of 60 allows for a leap second.
    const std::int64_t utc = secondsSinceEpoch(t) - (5 * 3600 + 30 * 60);
    EXPECT_GE(utc, before);
    EXPECT_LE(utc, after);
    EXPECT_GE(t.month, 1);
    EXPECT_LE(t.month, 12);
    EXPECT_LE(t.minute, 59);
    EXPECT_LE(t.second, 60);
}

}  // namespace
}  // namespace tarnwick
