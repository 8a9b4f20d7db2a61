#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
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
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "app/startup.h"
#include "platform/linux/desktop_user.h"
#include "platform/linux/linux_os_services.h"
#include "platform/linux/proc_processes.h"
#include "platform/linux/xdg_autostart.h"
#include "tls_loopback_server.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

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

constexpr uid_t Nobody = 65534;

// --- start with the system -----------------------------------------------

// Entries are written only for a program that nobody but root can change,
// so these tests need root to own one.
class Autostart : public ::testing::Test {
protected:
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
    LinuxOsServices makeOs(const fs::path& folder) {
        LinuxOsServicesOptions options;
        options.autostartFolder = folder.string();
        return LinuxOsServices(std::move(options));
    }
    std::string command(const char* name) const { return "\"" + (programFolder / name).string() + "\" /c"; }

    TempFolder temp;
    const fs::path programFolder = temp.path() / "program";
    const fs::path entries = temp.path() / "autostart";
};

TEST_F(Autostart, WritingMakesAnEntryThatStartsTheProgramThroughPkexec) {
    LinuxOsServices os = makeOs(entries);
    EXPECT_EQ(os.readRunValue("Tarnwick", ""), "");
    ASSERT_EQ(os.writeRunValue("Tarnwick", command("tarnwick")), RunValueWrite::Written);

    const std::string entry = readFile(entries / "tarnwick.desktop");
    EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(entry.find("\nExec=pkexec " + command("tarnwick") + "\n"), std::string::npos) << entry;
    EXPECT_EQ(os.readRunValue("Tarnwick", "none"), command("tarnwick"));
    // Others must be able to read a machine-wide entry.
    struct stat info {};
    ASSERT_EQ(::stat((entries / "tarnwick.desktop").c_str(), &info), 0);
    EXPECT_TRUE(info.st_mode & S_IROTH);

    ASSERT_EQ(os.writeRunValue("Tarnwick", command("blocker")), RunValueWrite::Written);
    EXPECT_EQ(os.readRunValue("Tarnwick", ""), command("blocker"));
}

TEST_F(Autostart, DeletingRemovesTheEntryWhateverItHolds) {
    writeFile(entries / "tarnwick.desktop", "[Desktop Entry]\nExec=/somewhere/else -x\n");
    LinuxOsServices os = makeOs(entries);
    EXPECT_EQ(os.readRunValue("Tarnwick", ""), "/somewhere/else -x");
    EXPECT_TRUE(os.deleteRunValue("Tarnwick"));
    EXPECT_FALSE(fs::exists(entries / "tarnwick.desktop"));
    EXPECT_EQ(os.readRunValue("Tarnwick", "default"), "default");
    EXPECT_TRUE(os.deleteRunValue("Tarnwick"));  // already gone
}

TEST_F(Autostart, AnEntryWithoutExecReadsAsTheDefault) {
    writeFile(entries / "tarnwick.desktop", "[Desktop Entry]\nType=Application\n");
    EXPECT_EQ(makeOs(entries).readRunValue("Tarnwick", "d"), "d");
}

TEST_F(Autostart, FailsQuietlyWhereItCannotWrite) {
    LinuxOsServices os = makeOs(temp.path() / "missing");
    EXPECT_EQ(os.writeRunValue("Tarnwick", command("tarnwick")), RunValueWrite::Failed);
    EXPECT_EQ(os.readRunValue("Tarnwick", ""), "");
}

TEST_F(Autostart, RefusesWhatWouldLeaveTheFolderOrAddLines) {
    LinuxOsServices os = makeOs(entries);
    EXPECT_EQ(os.writeRunValue("../escape", command("tarnwick")), RunValueWrite::Failed);
    EXPECT_EQ(os.writeRunValue("Tarnwick", command("tarnwick") + "\nExec=/bin/evil"), RunValueWrite::Failed);
    EXPECT_FALSE(fs::exists(temp.path() / "escape.desktop"));
    EXPECT_TRUE(fs::is_empty(entries));
}

// Every user who logs in would start what the entry names.
TEST_F(Autostart, NoEntryNamesAProgramThatOthersCanChange) {
    LinuxOsServices os = makeOs(entries);
    writeFile(programFolder / "white.db", "list");
    ASSERT_EQ(::chown((programFolder / "white.db").c_str(), Nobody, Nobody), 0);
    EXPECT_EQ(os.writeRunValue("Tarnwick", command("tarnwick")), RunValueWrite::ProgramNotProtected);
    EXPECT_EQ(os.writeRunValue("Tarnwick", "tarnwick /c"), RunValueWrite::ProgramNotProtected);
    EXPECT_EQ(os.writeRunValue("Tarnwick", "\"" + (programFolder / "missing").string() + "\" /c"),
              RunValueWrite::ProgramNotProtected);
    EXPECT_TRUE(fs::is_empty(entries));

    // The near miss: the same folder once the file is root's again.
    ASSERT_EQ(::chown((programFolder / "white.db").c_str(), 0, 0), 0);
    EXPECT_EQ(os.writeRunValue("Tarnwick", command("tarnwick")), RunValueWrite::Written);
}

// Installed by root into a user's checkout: the installed files are root's,
// but the checkout's owner can move the folder and put another in its place.
TEST_F(Autostart, NoEntryNamesAProgramInsideAFolderOfAUser) {
    const fs::path checkout = temp.path() / "checkout";
    fs::create_directories(checkout / "install");
    fs::copy_file(programFolder / "tarnwick", checkout / "install" / "tarnwick");
    ASSERT_EQ(::chown(checkout.c_str(), Nobody, Nobody), 0);
    LinuxOsServices os = makeOs(entries);
    EXPECT_EQ(os.writeRunValue("Tarnwick", "\"" + (checkout / "install" / "tarnwick").string() + "\" /c"),
              RunValueWrite::ProgramNotProtected);
    EXPECT_TRUE(fs::is_empty(entries));
}

struct ProgramOfCase {
    std::string commandLine;
    std::string program;
};

class AutostartProgram : public ::testing::TestWithParam<ProgramOfCase> {};

TEST_P(AutostartProgram, IsTheQuotedPartOrTheFirstWord) {
    EXPECT_EQ(XdgAutostart::programOf(GetParam().commandLine), GetParam().program);
}

INSTANTIATE_TEST_SUITE_P(Values, AutostartProgram,
                         ::testing::Values(ProgramOfCase{"\"/opt/my tools/tarnwick\" /c", "/opt/my tools/tarnwick"},
                                           ProgramOfCase{"/opt/tarnwick/tarnwick /c", "/opt/tarnwick/tarnwick"},
                                           ProgramOfCase{"/opt/tarnwick/tarnwick", "/opt/tarnwick/tarnwick"},
                                           ProgramOfCase{"\"/opt/unclosed /c", ""}, ProgramOfCase{"", ""}));

// --- processes -----------------------------------------------------------

bool hasEntry(const std::vector<ProcessEntry>& entries, const std::string& name, const std::string& path) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const ProcessEntry& e) { return e.fileName == name && e.executablePath == path; });
}

std::string rawExeLink(pid_t pid) {
    char target[4096];
    const ssize_t length = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// A copy of sleep started from `path`; killed when it goes.
class RunningCopy {
public:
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
    const fs::path fresh = path.string() + ".new";
    fs::copy_file("/bin/sleep", fresh);
    fs::rename(fresh, path);
}

TEST(ProcessList, GivesEachExecutablesPathAndFileName) {
    TempFolder temp;
    const fs::path program = temp.path() / "a-rather-long-executable-name";
    RunningCopy copy(program);
    LinuxOsServices os{LinuxOsServicesOptions{}};
    const std::vector<ProcessEntry> entries = os.processes();
    EXPECT_TRUE(hasEntry(entries, "a-rather-long-executable-name", program.string()));
    // This process too, as the program's own path names it.
    EXPECT_EQ(os.programPath(), fs::canonical("/proc/self/exe").string());
    EXPECT_TRUE(hasEntry(entries, "linux_services_test", os.programPath()));
}

TEST(ProcessList, AnExecutableReplacedSinceItStartedKeepsItsPath) {
    TempFolder temp;
    const fs::path program = temp.path() / "upgraded";
    RunningCopy copy(program);
    replaceFile(program);
    ASSERT_EQ(rawExeLink(copy.pid()), program.string() + " (deleted)");
    const std::vector<ProcessEntry> entries = LinuxOsServices(LinuxOsServicesOptions{}).processes();
    EXPECT_TRUE(hasEntry(entries, "upgraded", program.string()));
    EXPECT_FALSE(hasEntry(entries, "upgraded (deleted)", program.string() + " (deleted)"));
}

TEST(ProcessList, WithoutAReadableExecutableFallsBackToTheCommandLineThenTheKernelName) {
    TempFolder proc;
    fs::create_directories(proc.path() / "10");
    writeFile(proc.path() / "10" / "cmdline", std::string("/usr/lib/firefox/firefox-bin\0-contentproc\0", 43));
    fs::create_directories(proc.path() / "11");
    writeFile(proc.path() / "11" / "cmdline", std::string("nginx: master process\0", 22));
    fs::create_directories(proc.path() / "12");
    writeFile(proc.path() / "12" / "cmdline", "");
    writeFile(proc.path() / "12" / "comm", "kworker/0:1\n");
    // Readable links: one to a file that is gone, as the kernel shows it.
    fs::create_directories(proc.path() / "13");
    fs::create_symlink("/opt/tw/tarnwick (deleted)", proc.path() / "13" / "exe");
    writeFile(proc.path() / "13" / "cmdline", std::string("other\0", 6));
    fs::create_directories(proc.path() / "14");
    fs::create_symlink("/opt/tw/tarnwick", proc.path() / "14" / "exe");
    // A name that merely ends like the mark is left as it is.
    fs::create_directories(proc.path() / "15");
    fs::create_symlink("/opt/tw/x(deleted)", proc.path() / "15" / "exe");
    fs::create_directories(proc.path() / "self");  // not a process number
    writeFile(proc.path() / "self" / "comm", "self\n");

    std::vector<ProcessEntry> entries = processesFromProc(proc.path().string());
    std::sort(entries.begin(), entries.end(), [](const ProcessEntry& a, const ProcessEntry& b) {
        return std::tie(a.fileName, a.executablePath) < std::tie(b.fileName, b.executablePath);
    });
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"firefox-bin", ""}, {"kworker/0:1", ""},           {"nginx:", ""},
        {"tarnwick", "/opt/tw/tarnwick"}, {"tarnwick", "/opt/tw/tarnwick"}, {"x(deleted)", "/opt/tw/x(deleted)"}};
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i].fileName, expected[i].first) << i;
        EXPECT_EQ(entries[i].executablePath, expected[i].second) << i;
    }
}

// The Linux services as seen by a second start of the program `path`.
class StartedFrom : public LinuxOsServices {
public:
    explicit StartedFrom(fs::path path) : LinuxOsServices(LinuxOsServicesOptions{}), path_(std::move(path)) {}
    std::string programFileName() override { return path_.filename().string(); }
    std::string programPath() override { return path_.string(); }

private:
    fs::path path_;
};

// The instance check over the real process list: processes named like the
// program that run other files (its database tool, a copy of another
// program under its name or a name holding it) do not count; a process
// started from the program's file does, also after an upgrade replaced it.
TEST(InstanceCheck, CountsOnlyProcessesRunningTheProgramsOwnFile) {
    TempFolder temp;
    const std::string name = "tw-instance-" + std::to_string(::getpid());
    const fs::path program = temp.path() / "opt" / name;
    StartedFrom os(program);

    RunningCopy tool(temp.path() / "opt" / (name + "-db"));
    RunningCopy holdingTheName(temp.path() / "home" / ("x" + name + "-helper"));
    RunningCopy sameName(temp.path() / "home" / name);
    EXPECT_EQ(countRunningInstances(os), 0);

    RunningCopy first(program);
    EXPECT_EQ(countRunningInstances(os), 1);
    replaceFile(program);
    EXPECT_EQ(countRunningInstances(os), 1);
}

// --- the database lock ---------------------------------------------------

TEST(FileLock, ASecondOpenerIsRefusedInThisProcessAndInAnother) {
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
    EXPECT_EQ(readFile(db), "data");
}

TEST(FileLock, AMissingFileIsNotHeldAndTheLockEndsWithItsHolder) {
    TempFolder temp;
    const fs::path db = temp.path() / "quenmira.db";
    EXPECT_FALSE(LinuxOsServices(LinuxOsServicesOptions{}).holdFileSharingDenied(db.string()));
    writeFile(db, "x");
    {
        LinuxOsServices holder{LinuxOsServicesOptions{}};
        ASSERT_TRUE(holder.holdFileSharingDenied(db.string()));
    }
    EXPECT_TRUE(LinuxOsServices(LinuxOsServicesOptions{}).holdFileSharingDenied(db.string()));
}

// --- web addresses -------------------------------------------------------

// An environment block as the program could have been started with.
class Environment {
public:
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
    OpenerFolder folder("printf '%s|%s\\n' \"$#\" \"$1\" >> '@RECORD@'\n");
    // Run as root, the opener runs as the desktop user who started the program.
    const Environment started({"PKEXEC_UID=" + std::to_string(Nobody)});
    LinuxOsServicesOptions options;
    options.webOpener = folder.opener.string();
    options.environment = started.block();
    LinuxOsServices os(std::move(options));
    os.openWebAddress("file:///etc/passwd");
    os.openWebAddress("javascript:alert(1)");
    os.openWebAddress("-h");
    os.openWebAddress("HTTP://www.tarnwick.example/Article.Asp?ID=614#help");
    os.openWebAddress("https://x.example/a b;touch '" + (folder.temp.path() / "pwned").string() + "'");

    folder.waitForRecord(2);
    std::this_thread::sleep_for(100ms);  // anything refused would have come by now
    const std::string opened = readFile(folder.record);
    EXPECT_NE(opened.find("1|HTTP://www.tarnwick.example/Article.Asp?ID=614#help\n"), std::string::npos) << opened;
    EXPECT_NE(opened.find("1|https://x.example/a b;touch '"), std::string::npos) << opened;
    EXPECT_EQ(std::count(opened.begin(), opened.end(), '\n'), 2) << opened;
    EXPECT_FALSE(fs::exists(folder.temp.path() / "pwned"));
}

// Who the program, run as root, opens pages for.
struct DesktopUserCase {
    const char* name;
    std::vector<std::string> environment;
    std::optional<uid_t> user;
};

class DesktopUserOf : public ::testing::TestWithParam<DesktopUserCase> {};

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
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a runtime folder to another user";
        user = *desktopUserOf(Environment({"PKEXEC_UID=65534"}).block());
        fs::create_directories(runtime);
        ASSERT_EQ(::chown(runtime.c_str(), Nobody, Nobody), 0);
    }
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
    const Environment started{{"PKEXEC_UID=65534", "DISPLAY=:7", "XAUTHORITY=/home/someone/.Xauthority",
                               "LANG=zh_CN.UTF-8", "LD_PRELOAD=/tmp/hostile.so", "QT_PLUGIN_PATH=/tmp/hostile",
                               "XTABLES_LIBDIR=/tmp/hostile", "PATH=/tmp/hostile:/usr/bin", "HOME=/root",
                               "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/dbus/root-session", "SUDO_UID=0"}};
};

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
    ASSERT_EQ(::dup2(held, 37), 37);
    ::close(held);

    const Environment started({"PKEXEC_UID=65534", "DISPLAY=:7", "LD_PRELOAD=/tmp/hostile.so",
                               "QT_PLUGIN_PATH=/tmp/hostile", "XTABLES_LIBDIR=/tmp/hostile"});
    LinuxOsServicesOptions options;
    options.webOpener = folder.opener.string();
    options.environment = started.block();
    LinuxOsServices os(std::move(options));
    os.openWebAddress("http://www.tarnwick.example/Article.Asp?ID=614");
    const std::string record = folder.waitForRecord(10);
    ::close(37);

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
    void serve() {
        while (!stop_) {
            const int client = ::accept(listener_, nullptr, nullptr);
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
    std::function<void(std::function<void()>)> poster() {
        return [this](std::function<void()> fn) {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(fn));
            ready_.notify_all();
        };
    }
    // Runs what has been posted, waiting up to `wait` for the first.
    int runPosted(std::chrono::milliseconds wait) {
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

std::string okReply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

// A 200 answer whose headers take about `bytes` bytes, then the body "ok".
std::string headersReply(std::size_t bytes) {
    std::string reply = "HTTP/1.1 200 OK\r\n";
    const std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
    while (reply.size() + line.size() < bytes) reply += line;
    return reply + "Content-Length: 2\r\nConnection: close\r\n\r\nok";
}

class HttpGet : public ::testing::TestWithParam<HttpCase> {};

TEST_P(HttpGet, AnswersOnceThroughThePosterWithTheBodyOrNothing) {
    const HttpCase& c = GetParam();
    LoopbackServer server(c.reply);
    PostedQueue gui;
    LinuxOsServicesOptions options;
    options.postToGuiThread = gui.poster();
    LinuxOsServices os(std::move(options));

    int calls = 0;
    std::string body = "<not called>";
    const auto started = std::chrono::steady_clock::now();
    os.httpGet(server.address(), 700, [&](std::string b) {
        ++calls;
        body = std::move(b);
    });
    EXPECT_EQ(calls, 0) << "the answer must not come on the caller's stack";
    EXPECT_EQ(gui.runPosted(10s), 1);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(gui.runPosted(300ms), 0) << "a second answer was posted";
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(body, c.expectedBody);
    EXPECT_LT(took, 5s) << "the time allowed was not kept";
    EXPECT_EQ(server.requests(), 1);
}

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
    const char* name;
    std::string head;
    std::string filler;
};

void PrintTo(const EndlessCase& c, std::ostream* out) { *out << c.name; }

class HttpGetEndless : public ::testing::TestWithParam<EndlessCase> {};

TEST_P(HttpGetEndless, StopsReadingAtTheLimitAndAnswersEmpty) {
    const EndlessCase& c = GetParam();
    testing::TlsLoopbackServer server(nullptr, testing::LoopbackAnswer::endless(c.head, c.filler, 64u << 20));
    PostedQueue gui;
    LinuxOsServicesOptions options;
    options.postToGuiThread = gui.poster();
    LinuxOsServices os(std::move(options));
    std::vector<std::string> bodies;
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

TEST(HttpGetFailure, DestroyingTheServicesAbandonsAPendingRequestAtOnce) {
    LoopbackServer silent("");
    PostedQueue gui;
    const auto started = std::chrono::steady_clock::now();
    {
        LinuxOsServicesOptions options;
        options.postToGuiThread = gui.poster();
        LinuxOsServices os(std::move(options));
        os.httpGet(silent.address(), 60000, [](std::string) { ADD_FAILURE() << "answered after the end"; });
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(gui.runPosted(100ms), 0);
}

// --- the rest ------------------------------------------------------------

TEST(ProgramPlace, NamesThisExecutable) {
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
