#include "platform/linux/service/service_socket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generous: the machine may be slow and busy. Nothing waits for it unless a
// test fails.
constexpr auto Deadline = std::chrono::seconds(60);

class MemoryStore : public ServiceStore {
public:
    CustomLists lists() override { return lists_; }
    ServiceState state() override { return {"", "2026-07-18", false, true}; }
    OperationOutcome replaceList(ListKind kind, const std::vector<std::string>& entries) override {
        (kind == ListKind::White ? lists_.white : lists_.black) = entries;
        return OperationOutcome::Done;
    }
    OperationOutcome putHostOn(ListKind, std::string_view) override { return OperationOutcome::Unavailable; }
    OperationOutcome changeSetting(ServiceSetting, bool) override { return OperationOutcome::Unavailable; }

    CustomLists lists_{{"good.example"}, {"ads.example"}};
};

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool nonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

std::string groupName(gid_t gid) {
    const group* entry = ::getgrgid(gid);
    return entry ? entry->gr_name : std::string();
}

// A folder of the test's own that every user can pass through, as /run is.
class ServiceSocketTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarnwick-socket-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base = pattern;
        ::chmod(base.c_str(), 0755);
        place.directory = base + "/run";
        place.name = "tarnwick.sock";
        place.group = groupName(::getegid());
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }

    std::unique_ptr<ServiceListener> listen(const ServiceSocketPlace& where) {
        ListenOutcome outcome = ServiceListener::open(where);
        EXPECT_EQ(outcome.fault, ListenFault::None) << outcome.reason;
        return std::move(outcome.listener);
    }

    std::string base;
    ServiceSocketPlace place;
};

TEST_F(ServiceSocketTest, ListensInADirectoryOfItsOwnWithTheSocketOpenToTheGroupOnly) {
    // A directory closed to others is opened for them to pass through.
    ASSERT_EQ(::mkdir(place.directory.c_str(), 0700), 0);
    ::chmod(place.directory.c_str(), 0700);
    auto listener = listen(place);
    ASSERT_TRUE(listener);

    struct stat directory {};
    ASSERT_EQ(::lstat(place.directory.c_str(), &directory), 0);
    EXPECT_TRUE(S_ISDIR(directory.st_mode));
    EXPECT_EQ(directory.st_uid, ::geteuid());
    EXPECT_EQ(directory.st_mode & 07777, 0755u);

    struct stat socket {};
    ASSERT_EQ(::lstat(place.path().c_str(), &socket), 0);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));
    EXPECT_EQ(socket.st_mode & 07777, 0660u);
    EXPECT_EQ(socket.st_gid, ::getegid());
    EXPECT_EQ(listener->group(), std::optional<gid_t>(::getegid()));

    EXPECT_TRUE(closeOnExec(listener->fd()));
    EXPECT_TRUE(nonBlocking(listener->fd()));
}

TEST_F(ServiceSocketTest, WithoutItsGroupOnlyItsOwnUserReachesIt) {
    place.group = "tarnwick-no-such-group-for-sure";
    auto listener = listen(place);
    ASSERT_TRUE(listener);
    struct stat socket {};
    ASSERT_EQ(::lstat(place.path().c_str(), &socket), 0);
    EXPECT_EQ(socket.st_mode & 07777, 0600u);
    EXPECT_FALSE(listener->group());
}

TEST_F(ServiceSocketTest, RefusesADirectoryThatIsNotItsOwn) {
    const std::string elsewhere = base + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);

    // A link to a directory.
    ASSERT_EQ(::symlink(elsewhere.c_str(), place.directory.c_str()), 0);
    ListenOutcome linked = ServiceListener::open(place);
    EXPECT_EQ(linked.fault, ListenFault::UnsafeDirectory);
    EXPECT_FALSE(fs::exists(elsewhere + "/" + place.name));
    ::unlink(place.directory.c_str());

    // A folder at the socket's name.
    ASSERT_EQ(::mkdir(place.directory.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(place.path().c_str(), 0755), 0);
    EXPECT_EQ(ServiceListener::open(place).fault, ListenFault::UnsafeDirectory);
    EXPECT_TRUE(fs::is_directory(place.path()));
    ::rmdir(place.path().c_str());

    // One that others can write to, by its group or by anyone.
    for (mode_t wide : {0775, 0757, 01777}) {
        ASSERT_EQ(::chmod(place.directory.c_str(), wide), 0);
        EXPECT_EQ(ServiceListener::open(place).fault, ListenFault::UnsafeDirectory) << std::oct << wide;
        EXPECT_FALSE(fs::exists(place.path()));
    }
    ASSERT_EQ(::chmod(place.directory.c_str(), 0755), 0);

    // Another user's directory (only root can make one).
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(place.directory.c_str(), 65534, 65534), 0);
        EXPECT_EQ(ServiceListener::open(place).fault, ListenFault::UnsafeDirectory);
        EXPECT_FALSE(fs::exists(place.path()));
    }

    place.directory = base + "/" + std::string(100, 'd');
    EXPECT_EQ(ServiceListener::open(place).fault, ListenFault::PathTooLong);
}

TEST_F(ServiceSocketTest, ReplacesWhatIsLeftBehindButNotALiveService) {
    auto first = listen(place);
    ASSERT_TRUE(first);
    ListenOutcome second = ServiceListener::open(place);
    EXPECT_EQ(second.fault, ListenFault::InUse);
    EXPECT_FALSE(second.listener);
    // The first still takes its windows.
    ConnectOutcome window = connectToService(place.path());
    EXPECT_EQ(window.fault, ConnectFault::None);
    EXPECT_TRUE(first->accept());

    // Closed, it takes its socket file along.
    first.reset();
    EXPECT_FALSE(fs::exists(place.path()));
    EXPECT_EQ(connectToService(place.path()).fault, ConnectFault::NotRunning);

    // A socket whose service is gone without removing it, then a plain file.
    {
        OwnedFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, place.path().c_str());
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    EXPECT_EQ(connectToService(place.path()).fault, ConnectFault::NotRunning);
    auto afterStale = listen(place);
    ASSERT_TRUE(afterStale);
    EXPECT_EQ(connectToService(place.path()).fault, ConnectFault::None);
    afterStale.reset();
    { std::FILE* f = std::fopen(place.path().c_str(), "w"); ASSERT_TRUE(f); std::fclose(f); }
    EXPECT_TRUE(listen(place));
}

TEST_F(ServiceSocketTest, ClosingLeavesANewerServicesSocket) {
    auto older = listen(place);
    ASSERT_TRUE(older);
    ASSERT_EQ(::unlink(place.path().c_str()), 0);  // gone by hand
    auto newer = listen(place);
    ASSERT_TRUE(newer);
    older.reset();
    EXPECT_TRUE(fs::exists(place.path()));
    EXPECT_EQ(connectToService(place.path()).fault, ConnectFault::None);
}

TEST_F(ServiceSocketTest, AcceptedConnectionsCarryTheirPeerAndCloseOnExec) {
    auto listener = listen(place);
    ASSERT_TRUE(listener);
    EXPECT_FALSE(listener->accept());  // none waits: no waiting either

    ConnectOutcome window = connectToService(place.path());
    ASSERT_EQ(window.fault, ConnectFault::None);
    EXPECT_TRUE(closeOnExec(window.fd.get()));
    EXPECT_TRUE(nonBlocking(window.fd.get()));

    std::optional<AcceptedPeer> peer = listener->accept();
    ASSERT_TRUE(peer);
    EXPECT_TRUE(closeOnExec(peer->fd.get()));
    EXPECT_TRUE(nonBlocking(peer->fd.get()));
    EXPECT_EQ(peer->credentials.pid, ::getpid());
    EXPECT_EQ(peer->credentials.uid, ::geteuid());
    // Its own user and group may use it; with another group it may only as root.
    EXPECT_TRUE(peer->permitted);
    EXPECT_EQ(peerMayUse(peer->fd.get(), std::nullopt), ::geteuid() == 0);
}

// Reads what has come on a window's socket into `bytes`; false at its end.
bool drain(int fd, std::string& bytes) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            bytes.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        return got < 0;  // 0: the service closed it
    }
}

std::vector<LogRow> rowsIn(const std::string& bytes) {
    MessageReader reader(Receiver::Window);
    std::string_view input = bytes;
    std::vector<LogRow> rows;
    for (;;) {
        ReadStep step = reader.read(input);
        EXPECT_EQ(step.fault, ReadFault::None);
        if (!step.message) return rows;
        if (const auto* row = std::get_if<LogRow>(&*step.message)) rows.push_back(*row);
    }
}

TEST_F(ServiceSocketTest, AWindowThatStopsReadingIsDroppedWhileAnotherGetsEveryRow) {
    // The loop outlives the hub, whose connections leave it when they go.
    PollLoop loop;
    MemoryStore store;
    ServiceHub hub(store);
    ServiceEndpoint endpoint(listen(place), hub, loop);

    ConnectOutcome reading = connectToService(place.path());
    ConnectOutcome stopped = connectToService(place.path());
    ASSERT_EQ(reading.fault, ConnectFault::None);
    ASSERT_EQ(stopped.fault, ConnectFault::None);
    const std::string hello = encodeMessage(Hello{});
    ASSERT_EQ(::send(reading.fd.get(), hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    ASSERT_EQ(::send(stopped.fd.get(), hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    const auto end = Clock::now() + Deadline;
    while (hub.clientCount() < 2 && Clock::now() < end) loop.runOnce(100);
    std::string got;
    while (got.find(encodeMessage(ListContent{ListKind::Black, 1, 1, 0, {"ads.example"}})) == std::string::npos &&
           Clock::now() < end) {
        loop.runOnce(100);
        drain(reading.fd.get(), got);
    }

    // Rows as the interception hands them over: however fast, the service
    // never waits for a window.
    constexpr int Rows = 40000;
    for (int n = 0; n < Rows; ++n) {
        hub.publishRow({"0点0分" + std::to_string(n % 60) + "秒", "curl (" + std::to_string(n) + ")",
                        "ads.example自定义黑名单", "已经屏蔽", "ads.example", false});
        while (loop.runOnce(0)) {
        }
        drain(reading.fd.get(), got);
    }
    while (rowsIn(got).size() < Rows && Clock::now() < end) {
        loop.runOnce(100);
        drain(reading.fd.get(), got);
    }
    const std::vector<LogRow> rows = rowsIn(got);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(Rows));
    for (int n = 0; n < Rows; ++n) ASSERT_EQ(rows[n].caller, "curl (" + std::to_string(n) + ")");

    // The one that stopped reading was dropped: what it was sent ends.
    EXPECT_EQ(hub.clientCount(), 1u);
    std::string ignored;
    EXPECT_FALSE(drain(stopped.fd.get(), ignored));
    EXPECT_LT(rowsIn(ignored).size(), static_cast<std::size_t>(Rows));
}

// --- Other users, in processes of their own (root only) ---

// A group made for the test and removed afterwards.
class TestGroup {
public:
    TestGroup() : name_("twsock" + std::to_string(::getpid())) {
        for (int attempt = 0; attempt < 20 && !id_; ++attempt) {
            // 10: another program holds the group file's lock.
            const int status = std::system(("groupadd " + name_ + " 2>/dev/null").c_str());
            if (status == 0) id_ = groupId(name_);
            else if (!WIFEXITED(status) || WEXITSTATUS(status) != 10) break;
        }
    }
    ~TestGroup() {
        if (id_)
            for (int attempt = 0; attempt < 20; ++attempt)
                if (std::system(("groupdel " + name_ + " 2>/dev/null").c_str()) == 0) break;
    }
    const std::string& name() const { return name_; }
    std::optional<gid_t> id() const { return id_; }

private:
    std::string name_;
    std::optional<gid_t> id_;
};

constexpr const char* Nobody = "65534";

// Runs the probe under setpriv while the loop serves the service; its output.
std::string runProbe(PollLoop& loop, const std::vector<std::string>& setpriv, const std::vector<std::string>& probe) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    std::vector<std::string> args = {"setpriv"};
    args.insert(args.end(), setpriv.begin(), setpriv.end());
    args.push_back("--");
    args.insert(args.end(), probe.begin(), probe.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t child = 0;
    const int spawned = ::posix_spawnp(&child, "setpriv", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return "spawn failed";
    }
    std::string output;
    bool ended = false;
    loop.watchReadable(out[0], [&] {
        char buffer[4096];
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got > 0)
            output.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EAGAIN)
            ended = true;
    });
    const auto end = Clock::now() + Deadline;
    while (!ended && Clock::now() < end) loop.runOnce(100);
    loop.unwatchReadable(out[0]);
    ::close(out[0]);
    if (!ended) ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    return output;
}

TEST_F(ServiceSocketTest, MembersOfItsGroupAreServedAndOtherUsersTurnedAway) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: makes a group and runs the window as another user";
    if (std::system("command -v groupadd >/dev/null && command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "needs groupadd and setpriv";
    TestGroup members;
    ASSERT_TRUE(members.id()) << "groupadd " << members.name() << " failed";
    const std::string gid = std::to_string(*members.id());

    // Another user must reach the probe: a copy in the folder every user
    // can pass through.
    const std::string probe = base + "/service_probe";
    fs::copy_file(TARNWICK_SERVICE_PROBE, probe);
    ::chmod(probe.c_str(), 0755);

    // The loop outlives the hub, whose connections leave it when they go.
    PollLoop loop;
    MemoryStore store;
    ServiceHub hub(store);
    place.group = members.name();
    ServiceEndpoint endpoint(listen(place), hub, loop);

    const std::vector<std::string> supplementary = {"--reuid", Nobody, "--regid", Nobody, "--groups", gid};
    const std::vector<std::string> primary = {"--reuid", Nobody, "--regid", gid, "--clear-groups"};
    const std::vector<std::string> outsider = {"--reuid", Nobody, "--regid", Nobody, "--clear-groups"};

    // A member, by a supplementary group: served, and its change is made.
    EXPECT_EQ(runProbe(loop, supplementary, {probe, place.path(), "add", "probe.example"}),
              "accepted\nanswer 7 0\nblack ads.example,probe.example\n");
    EXPECT_EQ(store.lists_.black, (std::vector<std::string>{"ads.example", "probe.example"}));
    // By its primary group.
    EXPECT_EQ(runProbe(loop, primary, {probe, place.path()}), "accepted\n");
    // Anyone else is turned away by the socket file's mode.
    EXPECT_EQ(runProbe(loop, outsider, {probe, place.path()}), "connect not-permitted\n");

    // With the file open to everyone, the service's own check of the peer
    // turns the outsider away, saying why; the members are still served.
    ServiceSocketPlace open = place;
    open.name = "open.sock";
    open.socketMode = 0666;
    ServiceEndpoint openEndpoint(listen(open), hub, loop);
    EXPECT_EQ(runProbe(loop, outsider, {probe, open.path()}), std::string("refused 1 ") + NotPermittedMessage + "\n");
    EXPECT_EQ(runProbe(loop, supplementary, {probe, open.path()}), "accepted\n");
    EXPECT_EQ(runProbe(loop, primary, {probe, open.path()}), "accepted\n");
    EXPECT_EQ(store.lists_.black.size(), 2u);
}

}  // namespace
}  // namespace tarnwick
