#include "platform/linux/netfilter/socket_owner.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

namespace tarnwick {

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// One exact look-up through sock_diag. `family` is that of the socket, which
// for an IPv4 packet may be an IPv6 socket with mapped addresses.
unsigned long lookUp(const FlowKey& flow, int family) {
    Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) return 0;
    timeval wait{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    inet_diag_sockid& id = message.request.id;
    id.idiag_sport = htons(flow.localPort);
    id.idiag_dport = htons(flow.remotePort);
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (family == AF_INET) {
        std::memcpy(id.idiag_src, flow.local.data(), 4);
        std::memcpy(id.idiag_dst, flow.remote.data(), 4);
    } else if (flow.family == 6) {
        std::memcpy(id.idiag_src, flow.local.data(), 16);
        std::memcpy(id.idiag_dst, flow.remote.data(), 16);
    } else {
        // ::ffff:a.b.c.d
        auto mapped = [](std::uint32_t* out, const std::array<std::uint8_t, 16>& v4) {
            std::uint8_t bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, v4[0], v4[1], v4[2], v4[3]};
            std::memcpy(out, bytes, 16);
        };
        mapped(id.idiag_src, flow.local);
        mapped(id.idiag_dst, flow.remote);
    }

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return 0;

    alignas(nlmsghdr) char buf[8192];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return 0;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return 0;  // an error: no such socket
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return 0;
        auto* reply = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        return reply->idiag_inode;
    }
    return 0;
}

bool allDigits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

std::string executableName(pid_t pid) {
    std::string base = "/proc/" + std::to_string(pid);
    char target[4096];
    ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
        std::string path(target, static_cast<std::size_t>(n));
        const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
        return path.substr(path.rfind('/') + 1);
    }
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Whether the process holds a descriptor of the socket.
bool holdsSocket(const std::string& pid, std::string_view wanted) {
    const std::string fdDir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) return false;
    bool found = false;
    while (dirent* fdEntry = ::readdir(fds)) {
        if (!allDigits(fdEntry->d_name)) continue;
        char target[64];
        ssize_t n = ::readlinkat(::dirfd(fds), fdEntry->d_name, target, sizeof target);
        if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

// The owners found last, most recent first. Used on the GUI thread only.
constexpr std::size_t RecentOwnerCount = 8;

std::vector<pid_t>& recentOwners() {
    static std::vector<pid_t> pids;
    return pids;
}

void rememberOwner(pid_t pid) {
    std::vector<pid_t>& pids = recentOwners();
    pids.erase(std::remove(pids.begin(), pids.end(), pid), pids.end());
    pids.insert(pids.begin(), pid);
    if (pids.size() > RecentOwnerCount) pids.pop_back();
}

}  // namespace

unsigned long socketInode(const FlowKey& flow) {
    if (flow.family == 6) return lookUp(flow, AF_INET6);
    unsigned long inode = lookUp(flow, AF_INET);
    return inode ? inode : lookUp(flow, AF_INET6);
}

SocketOwner socketOwner(unsigned long inode) {
    SocketOwner owner;
    if (inode == 0) return owner;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    const auto found = [&owner](pid_t pid) {
        owner.pid = pid;
        owner.name = executableName(pid);
        rememberOwner(pid);
        return owner;
    };
    // The programs found last first: a program that sends one request
    // usually sends many, and its descriptors are few next to the whole
    // system's, which a flood of logged requests would otherwise scan once
    // per row.
    const std::vector<pid_t> recent = recentOwners();
    for (pid_t pid : recent)
        if (holdsSocket(std::to_string(pid), wanted)) return found(pid);
    DIR* proc = ::opendir("/proc");
    if (!proc) return owner;
    pid_t holder = 0;
    while (dirent* entry = ::readdir(proc)) {
        if (!allDigits(entry->d_name)) continue;
        if (holdsSocket(entry->d_name, wanted)) {
            holder = static_cast<pid_t>(std::stol(entry->d_name));
            break;
        }
    }
    ::closedir(proc);
    return holder ? found(holder) : owner;
}

std::string callerTextFor(const FlowKey& flow) {
    SocketOwner owner = socketOwner(socketInode(flow));
    if (owner.pid == 0) return "未知";
    return owner.name + " (" + std::to_string(owner.pid) + ")";
}

}  // namespace tarnwick
