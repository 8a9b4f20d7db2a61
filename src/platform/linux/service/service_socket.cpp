/*
 * Opens, guards and serves the Unix socket between the service and its windows.
 * ServiceListener::open checks the socket's directory through a descriptor it keeps, clears a
 * stale socket file, binds, sets the file's group and mode, then listens; its destructor removes
 * the file only while it is still the one that was made. ServiceEndpoint watches the listener on
 * the loop, hands each accepted connection with peerMayUse's verdict to the hub, and routes that
 * connection's readable and writable calls to the hub by client id. SocketConnection does the
 * non-blocking reads and writes and keeps its loop watches in step with what the hub asks.
 * connectToService is the window's side, sorting connect failures into faults.
 */
#include "platform/linux/service/service_socket.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tarnwick {

namespace {

// Connections taken per wake-up of the listener, so that a burst of them
// does not keep the loop from everything else.
constexpr int AcceptsPerWakeUp = 16;
// Connections the kernel queues before they are accepted; once it is full, a non-blocking connect
// gets EAGAIN, which connectToService reports as Busy.
constexpr int ListenBacklog = 16;
// Owner rwx, everyone else read and search; compared against all of st_mode's 07777 bits.
constexpr mode_t DirectoryMode = 0755;

// Reads errno when called, so it must come straight after the failing call, e.g. "bind
// /run/tarnwick/tarnwick.sock: Permission denied".
std::string systemReason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

ListenOutcome failure(ListenFault fault, std::string reason) {
    ListenOutcome outcome;
    outcome.fault = fault;
    outcome.reason = std::move(reason);
    return outcome;
}

// A socket address for `path`; false when it does not fit.
bool unixAddress(const std::string& path, sockaddr_un& address) {
    // Zeroing first keeps sun_path NUL-terminated: the size check below always leaves at least one
    // zero byte after the path.
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// Non-blocking, so a connect to a listener with a full backlog fails at once with EAGAIN instead
// of waiting.
OwnedFd streamSocket() { return OwnedFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)); }

// Retries only on EINTR; on failure errno still holds the last connect's error for the caller to
// sort.
int connectTo(int fd, const sockaddr_un& address) {
    int result = 0;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    return result;
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    // reset closes the descriptor this object held before taking over the other's.
    if (this != &other) reset(other.release());
    return *this;
}

// Gives up ownership without closing; the caller must close the returned descriptor.
int OwnedFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void OwnedFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// Starts with 1 KiB and doubles on ERANGE (1024, 2048, …) up to 1 MiB; ERANGE at that size, any
// other error or an unknown group all give nothing.
std::optional<gid_t> groupId(const std::string& name) {
    std::vector<char> buffer(1024);
    for (;;) {
        group entry{};
        group* found = nullptr;
        const int error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || !found) return std::nullopt;
        return found->gr_gid;
    }
}

// Credentials are stored before any verdict, so the caller has them for a refused peer too. Root
// passes whatever the group; with no group, nobody else does.
bool peerMayUse(int fd, std::optional<gid_t> group, PeerCredentials* credentials) {
    ucred peer{};
    socklen_t length = sizeof peer;
    // A short answer counts as unreadable credentials, hence refusal.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) return false;
    if (credentials) *credentials = {peer.pid, peer.uid, peer.gid};
    if (peer.uid == 0) return true;
    if (!group) return false;
    if (peer.gid == *group) return true;
    // The supplementary groups the peer had when it connected. SO_PEERCRED
    // gives only the primary one.
    std::vector<gid_t> groups(64);
    // Starts with room for 64 groups. On ERANGE the kernel puts the needed size in `bytes`; it
    // retries only when that grew and is at most 65536 groups. E.g. a peer in 100 groups: `bytes`
    // becomes 400, the vector 100 entries, and the second call succeeds.
    for (;;) {
        socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
            // Shrinks to the groups actually returned before searching them.
            groups.resize(bytes / sizeof(gid_t));
            return std::find(groups.begin(), groups.end(), *group) != groups.end();
        }
        // Too small: the kernel says how much it needs.
        if (errno != ERANGE || bytes <= groups.size() * sizeof(gid_t) || bytes > 65536 * sizeof(gid_t)) return false;
        groups.resize(bytes / sizeof(gid_t));
    }
}

ListenOutcome ServiceListener::open(const ServiceSocketPlace& place) {
    // The name is used relative to the held directory descriptor, so it must be one path
    // component.
    if (place.name.empty() || place.name.find('/') != std::string::npos)
        return failure(ListenFault::Failed, "the socket's name is not a file name");

    // The directory: made when missing, then taken only when it is a real
    // directory (not a link) of this user that nobody else can write to,
    // and made searchable by all (0755). The single-instance lock lives
    // there too, under the same rule.
    if (::mkdir(place.directory.c_str(), DirectoryMode) != 0 && errno != EEXIST)
        return failure(ListenFault::Failed, systemReason(("mkdir " + place.directory).c_str()));
    // O_NOFOLLOW makes a symbolic link at the directory's own name fail with ELOOP; a
    // non-directory fails with ENOTDIR.
    OwnedFd directory(::open(place.directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.valid()) {
        if (errno == ELOOP || errno == ENOTDIR)
            return failure(ListenFault::UnsafeDirectory, place.directory + " is not a directory");
        return failure(ListenFault::Failed, systemReason(("open " + place.directory).c_str()));
    }
    struct stat info {};
    if (::fstat(directory.get(), &info) != 0)
        return failure(ListenFault::Failed, systemReason(("stat " + place.directory).c_str()));
    // The checks use the held descriptor, so they hold for the very directory the socket is then
    // made in, even if the path is swapped later.
    if (info.st_uid != ::geteuid())
        return failure(ListenFault::UnsafeDirectory, place.directory + " belongs to another user");
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return failure(ListenFault::UnsafeDirectory, place.directory + " can be written by others");
    // Any other mode, e.g. 0700 or 0755 with the sticky bit, is reset to 0755.
    if ((info.st_mode & 07777) != DirectoryMode && ::fchmod(directory.get(), DirectoryMode) != 0)
        return failure(ListenFault::Failed, systemReason(("chmod " + place.directory).c_str()));

    // The socket is named through the directory that was checked, whatever
    // happens to the path to it.
    const std::string viaDirectory = "/proc/self/fd/" + std::to_string(directory.get()) + "/" + place.name;
    // Only checked for length, since windows connect by the real path; the bind and the probe use
    // the /proc form, e.g. "/proc/self/fd/3/tarnwick.sock".
    sockaddr_un windowsAddress{};  // what the windows connect to
    sockaddr_un address{};
    if (!unixAddress(place.path(), windowsAddress) || !unixAddress(viaDirectory, address))
        return failure(ListenFault::PathTooLong, place.path() + " is too long for a socket");

    // What is at the name: a socket that still answers is another service's;
    // anything else is left over and goes.
    struct stat existing {};
    // Not following links: a link or plain file at the name is removed, a directory is refused.
    if (::fstatat(directory.get(), place.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(existing.st_mode))
            return failure(ListenFault::UnsafeDirectory, place.path() + " is a directory");
        if (S_ISSOCK(existing.st_mode)) {
            OwnedFd probe = streamSocket();
            if (!probe.valid()) return failure(ListenFault::Failed, systemReason("socket"));
            // Success or EAGAIN (full backlog) means a live listener; ECONNREFUSED or any other
            // error counts as left over and falls through to the unlink. The probe closes on
            // return.
            if (connectTo(probe.get(), address) == 0 || errno == EAGAIN)
                return failure(ListenFault::InUse, "a service listens on " + place.path());
        }
        // ENOENT is accepted: the file may vanish between the stat and the unlink.
        if (::unlinkat(directory.get(), place.name.c_str(), 0) != 0 && errno != ENOENT)
            return failure(ListenFault::Failed, systemReason(("unlink " + place.path()).c_str()));
    }

    OwnedFd socket = streamSocket();
    if (!socket.valid()) return failure(ListenFault::Failed, systemReason("socket"));
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Something took the name between the unlink and the bind.
        if (errno == EADDRINUSE) return failure(ListenFault::InUse, "a service listens on " + place.path());
        return failure(ListenFault::Failed, systemReason(("bind " + place.path()).c_str()));
    }

    // From here on a failure takes the new socket file away again.
    auto failAfterBind = [&](const char* what) {
        // The reason is built before unlinkat so that errno is still the failed step's.
        ListenOutcome outcome = failure(ListenFault::Failed, systemReason((what + (" " + place.path())).c_str()));
        ::unlinkat(directory.get(), place.name.c_str(), 0);
        return outcome;
    };
    // Nobody can connect before listen: the file's owner and mode are set
    // first. Without the group, only the service's own user reaches it.
    const std::optional<gid_t> members = groupId(place.group);
    // Without the group, group and other bits are dropped: 0660 becomes 0600, 0777 becomes 0700.
    const mode_t mode = static_cast<mode_t>(place.socketMode & (members ? 0777 : 0700));
    // A uid of -1 keeps the owner; only the group changes.
    if (members && ::fchownat(directory.get(), place.name.c_str(), static_cast<uid_t>(-1), *members,
                              AT_SYMLINK_NOFOLLOW) != 0)
        return failAfterBind("chown");
    if (::fchmodat(directory.get(), place.name.c_str(), mode, 0) != 0) return failAfterBind("chmod");
    struct stat created {};
    // Device and inode are kept so the destructor can tell this file from a later listener's at
    // the same name.
    if (::fstatat(directory.get(), place.name.c_str(), &created, AT_SYMLINK_NOFOLLOW) != 0)
        return failAfterBind("stat");
    if (::listen(socket.get(), ListenBacklog) != 0) return failAfterBind("listen");

    ListenOutcome outcome;
    // The constructor is private, hence new rather than make_unique.
    outcome.listener.reset(new ServiceListener());
    outcome.listener->directory_ = std::move(directory);
    outcome.listener->socket_ = std::move(socket);
    outcome.listener->name_ = place.name;
    outcome.listener->device_ = created.st_dev;
    outcome.listener->inode_ = created.st_ino;
    outcome.listener->group_ = members;
    return outcome;
}

ServiceListener::~ServiceListener() {
    // The socket is closed before its file is removed, and the file is removed only when its
    // device and inode still match.
    socket_.reset();
    struct stat now {};
    if (directory_.valid() &&
        ::fstatat(directory_.get(), name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == device_ && now.st_ino == inode_)
        ::unlinkat(directory_.get(), name_.c_str(), 0);
}

// EAGAIN or any other error gives nothing, which ends the caller's accept round. A refused peer is
// still returned, with permitted false, for the hub to turn away.
std::optional<AcceptedPeer> ServiceListener::accept() {
    for (;;) {
        const int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // A peer that gave up before it was taken: take the next one.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return std::nullopt;
        }
        AcceptedPeer peer;
        peer.fd = OwnedFd(fd);
        peer.permitted = peerMayUse(fd, group_, &peer.credentials);
        return peer;
    }
}

SocketConnection::~SocketConnection() {
    // Unwatching here keeps the loop from calling a handler whose `this` is gone.
    if (watchingReadable_) watch_.unwatchReadable(fd_.get());
    if (watchingWritable_) watch_.unwatchWritable(fd_.get());
}

void SocketConnection::setHandlers(std::function<void()> onReadable, std::function<void()> onWritable) {
    onReadable_ = std::move(onReadable);
    onWritable_ = std::move(onWritable);
}

// Zero bytes means the peer closed; any error other than EINTR or EAGAIN is reported as Closed
// too.
IoResult SocketConnection::receive(char* into, std::size_t room) {
    for (;;) {
        const ssize_t got = ::recv(fd_.get(), into, room, MSG_DONTWAIT);
        if (got > 0) return {IoResult::Kind::Done, static_cast<std::size_t>(got)};
        if (got == 0) return {IoResult::Kind::Closed, 0};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoResult::Kind::WouldBlock, 0};
        return {IoResult::Kind::Closed, 0};
    }
}

IoResult SocketConnection::send(std::string_view bytes) {
    // Empty input makes no system call. Otherwise Done may carry fewer bytes than given, and the
    // caller must send the rest later.
    if (bytes.empty()) return {IoResult::Kind::Done, 0};
    for (;;) {
        // No SIGPIPE for a window that is gone: the write fails instead.
        const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) return {IoResult::Kind::Done, static_cast<std::size_t>(sent)};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoResult::Kind::WouldBlock, 0};
        return {IoResult::Kind::Closed, 0};
    }
}

// The loop calls a copy of the handler: the connection may be gone when it
// returns.
void SocketConnection::watchReadable(bool on) {
    // Repeating the current state does nothing, so the hub may call this every time it rethinks.
    if (on == watchingReadable_) return;
    watchingReadable_ = on;
    if (on)
        watch_.watchReadable(fd_.get(), [this] {
            std::function<void()> handler = onReadable_;
            // Until setHandlers runs the handler is empty and a ready descriptor is ignored.
            if (handler) handler();
        });
    else
        watch_.unwatchReadable(fd_.get());
}

void SocketConnection::watchWritable(bool on) {
    if (on == watchingWritable_) return;
    watchingWritable_ = on;
    if (on)
        watch_.watchWritable(fd_.get(), [this] {
            std::function<void()> handler = onWritable_;
            if (handler) handler();
        });
    else
        watch_.unwatchWritable(fd_.get());
}

ServiceEndpoint::ServiceEndpoint(std::unique_ptr<ServiceListener> listener, ServiceHub& hub, DescriptorWatch& watch)
    : listener_(std::move(listener)), hub_(hub), watch_(watch) {
    // Watched from construction; the destructor unwatches it.
    watch_.watchReadable(listener_->fd(), [this] { acceptWaiting(); });
}

ServiceEndpoint::~ServiceEndpoint() { watch_.unwatchReadable(listener_->fd()); }

void ServiceEndpoint::acceptWaiting() {
    // At most AcceptsPerWakeUp peers per call; any others stay queued, so poll reports the
    // listener readable again on the next round.
    for (int i = 0; i < AcceptsPerWakeUp; ++i) {
        std::optional<AcceptedPeer> peer = listener_->accept();
        if (!peer) return;
        auto connection = std::make_unique<SocketConnection>(std::move(peer->fd), watch_);
        // The pointer is taken before admit takes ownership, so the handlers can be set once the
        // hub has given an id.
        SocketConnection* kept = connection.get();
        const std::optional<ClientId> id = hub_.admit(std::move(connection), peer->permitted);
        // Refused, the connection is closed already.
        if (id)
            kept->setHandlers([this, client = *id] { hub_.onReadable(client); },
                              [this, client = *id] { hub_.onWritable(client); });
    }
}

ConnectOutcome connectToService(const std::string& path) {
    ConnectOutcome outcome;
    sockaddr_un address{};
    // An empty path or one too long for sun_path is simply Failed.
    if (!unixAddress(path, address)) {
        outcome.fault = ConnectFault::Failed;
        return outcome;
    }
    OwnedFd fd = streamSocket();
    if (!fd.valid()) {
        outcome.fault = ConnectFault::Failed;
        return outcome;
    }
    if (connectTo(fd.get(), address) != 0) {
        switch (errno) {
            // No socket file, a path component that is not a directory, or a socket file nobody
            // listens on.
            case ENOENT:
            case ECONNREFUSED:
            case ENOTDIR:
                outcome.fault = ConnectFault::NotRunning;
                break;
            case EACCES:
            case EPERM:
                outcome.fault = ConnectFault::NotPermitted;
                break;
            // The listener's backlog is full.
            case EAGAIN:
                outcome.fault = ConnectFault::Busy;
                break;
            default:
                outcome.fault = ConnectFault::Failed;
        }
        return outcome;
    }
    // The descriptor leaves only on success; on every failure it closes here.
    outcome.fd = std::move(fd);
    return outcome;
}

}  // namespace tarnwick
