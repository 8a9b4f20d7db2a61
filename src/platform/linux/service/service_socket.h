#pragma once

// The Unix socket the service and its windows speak on. The service listens
// in a directory of its own (root's, 0755); the socket file belongs to the
// group whose members may use the service (mode 0660), so the kernel turns
// everyone else away at connect, and the service checks each peer's
// credentials again before it reads a byte. Every descriptor is
// non-blocking and close-on-exec.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/service/descriptor_loop.h"
#include "service/service_hub.h"

namespace tarnwick {

// A descriptor that closes itself.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

inline constexpr const char* ServiceSocketDirectory = "/run/tarnwick";
inline constexpr const char* ServiceSocketName = "tarnwick.sock";
inline constexpr const char* ServiceGroupName = "tarnwick";

// Where the service listens, and who may connect.
struct ServiceSocketPlace {
    std::string directory = ServiceSocketDirectory;
    std::string name = ServiceSocketName;
    // Root and the members of this group may use the service. Without such
    // a group, only root may.
    std::string group = ServiceGroupName;
    // The socket file's permissions (0600 where the group is missing). Tests
    // open it wider to reach the service's own check of a peer.
    unsigned socketMode = 0660;

    std::string path() const { return directory + "/" + name; }
};

enum class ListenFault {
    None,
    // The directory is not a directory of the service's own user alone (a
    // symbolic link, another user's, one others can write to), or a folder
    // stands at the socket's name.
    UnsafeDirectory,
    PathTooLong,
    InUse,   // a service listens there already
    Failed,  // the system refused (see the reason)
};

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

struct AcceptedPeer {
    OwnedFd fd;
    PeerCredentials credentials;
    bool permitted = false;  // root, or a member of the service's group
};

// Whether the peer of a connected socket may use the service: its user is
// root, or the group is its primary group or one of its supplementary
// groups, as they were when it connected. Never, when the credentials
// cannot be read.
bool peerMayUse(int fd, std::optional<gid_t> group, PeerCredentials* credentials = nullptr);

// The group's id, when the system knows the group.
std::optional<gid_t> groupId(const std::string& name);

class ServiceListener;

struct ListenOutcome {
    std::unique_ptr<ServiceListener> listener;
    ListenFault fault = ListenFault::None;
    std::string reason;  // for the log: what failed
};

// The listening socket. Closing it removes its socket file, unless another
// listener's socket has taken its place.
class ServiceListener {
public:
    // Creates the directory when it is missing (0755), makes sure that it is
    // a directory of this process's user that nobody else can write to, and
    // makes it 0755; replaces a socket left behind by a service that is
    // gone; listens.
    static ListenOutcome open(const ServiceSocketPlace& place);
    ~ServiceListener();
    ServiceListener(const ServiceListener&) = delete;
    ServiceListener& operator=(const ServiceListener&) = delete;

    int fd() const { return socket_.get(); }
    // The group whose members may connect; nothing when it was not found.
    std::optional<gid_t> group() const { return group_; }

    // One waiting connection and what its peer may do; nothing when none
    // waits (or the system refused to hand it over).
    std::optional<AcceptedPeer> accept();

private:
    ServiceListener() = default;

    OwnedFd directory_;
    OwnedFd socket_;
    std::string name_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::optional<gid_t> group_;
};

// A connected socket as the hub drives it. Its loop watches call the
// handlers set with setHandlers; it leaves the loop when it goes.
class SocketConnection : public ServiceConnection {
public:
    SocketConnection(OwnedFd fd, DescriptorWatch& watch) : fd_(std::move(fd)), watch_(watch) {}
    ~SocketConnection() override;

    void setHandlers(std::function<void()> onReadable, std::function<void()> onWritable);

    IoResult receive(char* into, std::size_t room) override;
    IoResult send(std::string_view bytes) override;
    void watchReadable(bool on) override;
    void watchWritable(bool on) override;

    int fd() const { return fd_.get(); }

private:
    OwnedFd fd_;
    DescriptorWatch& watch_;
    std::function<void()> onReadable_;
    std::function<void()> onWritable_;
    bool watchingReadable_ = false;
    bool watchingWritable_ = false;
};

// The listener plugged into an event loop and a hub: every connection it
// accepts goes to the hub with its peer's permission. The loop must outlive
// the endpoint and the hub: their connections leave it when they go.
class ServiceEndpoint {
public:
    ServiceEndpoint(std::unique_ptr<ServiceListener> listener, ServiceHub& hub, DescriptorWatch& watch);
    ~ServiceEndpoint();
    ServiceEndpoint(const ServiceEndpoint&) = delete;
    ServiceEndpoint& operator=(const ServiceEndpoint&) = delete;

    const ServiceListener& listener() const { return *listener_; }

private:
    void acceptWaiting();

    std::unique_ptr<ServiceListener> listener_;
    ServiceHub& hub_;
    DescriptorWatch& watch_;
};

enum class ConnectFault {
    None,
    NotRunning,    // no socket there, or nobody listens
    NotPermitted,  // the socket or its directory is closed to this user
    Busy,          // the service does not take connections now
    Failed,
};

struct ConnectOutcome {
    OwnedFd fd;  // connected, non-blocking, close-on-exec
    ConnectFault fault = ConnectFault::None;
};

// A window's connection to the service's socket. Never waits.
ConnectOutcome connectToService(const std::string& path);

}  // namespace tarnwick
