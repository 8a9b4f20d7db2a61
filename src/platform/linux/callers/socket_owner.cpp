#include "platform/linux/callers/socket_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <tuple>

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

// The first line of a small file of /proc, read with close-on-exec.
std::string firstLineOf(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return {};
    char text[256];
    const ssize_t n = ::read(fd.get(), text, sizeof text);
    if (n <= 0) return {};
    const std::string all(text, static_cast<std::size_t>(n));
    return all.substr(0, all.find('\n'));
}

// One exact look-up through sock_diag. `family` is that of the socket, which
// for an IPv4 packet may be an IPv6 socket with mapped addresses. A UDP
// look-up goes as for a datagram coming in on the flow (the kernel reads
// "source" as the sender of such a datagram), so it finds the sending socket
// whether it is connected or not.
SocketId lookUp(const FlowKey& flow, int family) {
    Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) return {};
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
    const bool udp = flow.protocol == FlowKey::Udp;
    message.request.sdiag_protocol = udp ? IPPROTO_UDP : IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    inet_diag_sockid& id = message.request.id;
    const auto& source = udp ? flow.remote : flow.local;
    const auto& destination = udp ? flow.local : flow.remote;
    id.idiag_sport = htons(udp ? flow.remotePort : flow.localPort);
    id.idiag_dport = htons(udp ? flow.localPort : flow.remotePort);
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (family == AF_INET) {
        std::memcpy(id.idiag_src, source.data(), 4);
        std::memcpy(id.idiag_dst, destination.data(), 4);
    } else if (flow.family == 6) {
        std::memcpy(id.idiag_src, source.data(), 16);
        std::memcpy(id.idiag_dst, destination.data(), 16);
    } else {
        // ::ffff:a.b.c.d
        auto mapped = [](std::uint32_t* out, const std::array<std::uint8_t, 16>& v4) {
            std::uint8_t bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, v4[0], v4[1], v4[2], v4[3]};
            std::memcpy(out, bytes, 16);
        };
        mapped(id.idiag_src, source);
        mapped(id.idiag_dst, destination);
    }

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return {};

    alignas(nlmsghdr) char buf[8192];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return {};
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return {};  // an error: no such socket
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {};
        auto* reply = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        // A socket in TIME_WAIT has no inode, but keeps its cookie.
        const std::uint64_t cookie =
            reply->id.idiag_cookie[0] | static_cast<std::uint64_t>(reply->id.idiag_cookie[1]) << 32;
        return SocketId{reply->idiag_inode, cookie};
    }
    return {};
}

std::string executableName(const std::string& procRoot, pid_t pid) {
    const std::string base = procRoot + "/" + std::to_string(pid);
    char target[4096];
    ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
        std::string path(target, static_cast<std::size_t>(n));
        const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
        return path.substr(path.rfind('/') + 1);
    }
    return firstLineOf(base + "/comm");
}

// Reads a directory a few entries at a time from a saved position, so that
// a reading can stop at a deadline and go on later where it stopped. Few
// entries per call: on /proc the kernel's work per entry is about that of
// reading the entry's link.
class DirectoryReader {
public:
    DirectoryReader(const std::string& path, off_t from)
        : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), position_(from) {
        if (fd_.get() >= 0 && from != 0 && ::lseek(fd_.get(), from, SEEK_SET) != from) failed_ = true;
    }
    bool isOpen() const { return fd_.get() >= 0 && !failed_; }
    int fd() const { return fd_.get(); }
    // The position of the next entry, where a later reading goes on.
    off_t position() const { return position_; }

    // The next entry, or null at the end (or on a failure).
    const dirent64* next() {
        if (at_ >= filled_) {
            const ssize_t got = ::getdents64(fd_.get(), buffer_, sizeof buffer_);
            if (got <= 0) return nullptr;
            filled_ = static_cast<std::size_t>(got);
            at_ = 0;
        }
        const auto* entry = reinterpret_cast<const dirent64*>(buffer_ + at_);
        at_ += entry->d_reclen;
        position_ = entry->d_off;
        return entry;
    }

private:
    Fd fd_;
    bool failed_ = false;
    off_t position_;
    alignas(dirent64) char buffer_[4096];
    std::size_t filled_ = 0;
    std::size_t at_ = 0;
};

// The number that a name of digits only stands for, or -1.
long numberIn(const char* name) {
    if (!*name) return -1;
    long value = 0;
    for (; *name; ++name) {
        if (*name < '0' || *name > '9' || value > 100000000) return -1;
        value = value * 10 + (*name - '0');
    }
    return value;
}

// The inode in a link target "socket:[inode]", or 0.
unsigned long socketInodeIn(std::string_view target) {
    constexpr std::string_view Prefix = "socket:[";
    if (target.size() <= Prefix.size() + 1 || !target.starts_with(Prefix) || target.back() != ']') return 0;
    unsigned long inode = 0;
    for (char c : target.substr(Prefix.size(), target.size() - Prefix.size() - 1)) {
        if (c < '0' || c > '9') return 0;
        inode = inode * 10 + static_cast<unsigned long>(c - '0');
    }
    return inode;
}

// The owners found last are read again early when a socket is not in the
// index: a program that sends one request usually sends more.
constexpr std::size_t RecentOwnerCount = 8;

}  // namespace

SocketId findSocket(const FlowKey& flow) {
    if (flow.family == 6) return lookUp(flow, AF_INET6);
    const SocketId found = lookUp(flow, AF_INET);
    return found.inode || found.cookie ? found : lookUp(flow, AF_INET6);
}

std::string creatorName(const std::string& procRoot, const SocketCreator& creator) {
    // The start time is the stat's 22nd field, in clock ticks since boot;
    // the fields after the name (in parentheses, which may hold anything)
    // begin with the third.
    const std::string directory = procRoot + "/" + std::to_string(creator.pid);
    Fd stat(::open((directory + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    char text[1024];
    const ssize_t n = stat.get() >= 0 ? ::read(stat.get(), text, sizeof text - 1) : -1;
    if (n > 0) {
        text[n] = '\0';
        const char* field = std::strrchr(text, ')');
        for (int number = 2; field && number < 22; ++number) {
            field = std::strchr(field + 1, ' ');
        }
        const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
        if (field && ticksPerSecond > 0) {
            const unsigned long long started = std::strtoull(field + 1, nullptr, 10);
            const std::uint64_t nanosecondsPerTick = 1000000000ull / static_cast<std::uint64_t>(ticksPerSecond);
            if (started == creator.started / nanosecondsPerTick) {
                std::string name = executableName(procRoot, creator.pid);
                if (!name.empty()) return name;
            }
        }
    }
    return creator.name;
}

SocketOwnerIndex::SocketOwnerIndex(std::string procRoot, Clock clock)
    : procRoot_(std::move(procRoot)), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point SocketOwnerIndex::budgetNow() const {
    return budgetClock_ ? budgetClock_() : clock_();
}

bool SocketOwnerIndex::holds(const Holder& holder, unsigned long inode) {
    const std::string link = procRoot_ + "/" + std::to_string(holder.pid) + "/fd/" + std::to_string(holder.fd);
    char target[64];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    ++descriptorsRead_;
    return n > 0 && socketInodeIn(std::string_view(target, static_cast<std::size_t>(n))) == inode;
}

void SocketOwnerIndex::forget(pid_t pid, const Process& process) {
    for (const auto* list : {&process.sockets, &process.seen})
        for (unsigned long inode : *list) {
            const auto found = holders_.find(inode);
            if (found != holders_.end() && found->second.pid == pid) holders_.erase(found);
        }
}

bool SocketOwnerIndex::isProcess(pid_t pid) const {
    // "Tgid:" is the fourth line of the status; a thread's differs from its
    // own id.
    Fd status(::open((procRoot_ + "/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC));
    if (status.get() < 0) return false;
    char text[512];
    const ssize_t n = ::read(status.get(), text, sizeof text - 1);
    if (n <= 0) return false;
    text[n] = '\0';
    const char* tgid = std::strstr(text, "\nTgid:");
    return tgid && std::strtol(tgid + 6, nullptr, 10) == pid;
}

SocketOwnerIndex::Process* SocketOwnerIndex::admit(pid_t pid, unsigned long identity,
                                                  std::chrono::steady_clock::time_point now, bool probed) {
    const auto known = processes_.find(pid);
    if (known != processes_.end() && known->second.identity == identity) return &known->second;
    // New, or a new process under the pid of one that has ended. The
    // listing of /proc holds no threads; a probed pid may be one.
    if (probed && !isProcess(pid)) {
        if (known != processes_.end()) {
            forget(pid, known->second);
            processes_.erase(known);
        }
        return nullptr;
    }
    Process& process = processes_[pid];
    forget(pid, process);
    process = Process{};
    process.identity = identity;
    process.admitted = now;
    // What the index's first listing finds may have run for years.
    process.startSeen = probed || listing_ > 1;
    return &process;
}

bool SocketOwnerIndex::probeNewPids(std::chrono::steady_clock::time_point now,
                                    std::chrono::steady_clock::time_point deadline,
                                    const std::function<bool(pid_t)>& onNewProcess) {
    // "... running/total newest-pid"
    Fd loadavg(::open((procRoot_ + "/loadavg").c_str(), O_RDONLY | O_CLOEXEC));
    if (loadavg.get() < 0) return false;
    char text[128];
    const ssize_t n = ::read(loadavg.get(), text, sizeof text - 1);
    if (n <= 0) return false;
    text[n] = '\0';
    const char* last = std::strrchr(text, ' ');
    const long newest = last ? std::strtol(last + 1, nullptr, 10) : 0;
    if (newest <= 0) return false;
    if (pidMax_ == 0) {
        pidMax_ = std::strtol(firstLineOf(procRoot_ + "/sys/kernel/pid_max").c_str(), nullptr, 10);
        if (pidMax_ <= newest) pidMax_ = std::max(4194304L, newest + 1);
    }
    const pid_t since = newestProbed_;
    newestProbed_ = static_cast<pid_t>(newest);
    if (since == 0 || since == newest) return false;  // the first time the listing finds them all
    // Newest first, down to the newest of the last probe; pids wrap at
    // pid_max. What the deadline leaves unprobed the listing finds.
    for (long pid = newest, steps = 0; pid != since && steps < pidMax_; ++steps) {
        if (budgetNow() >= deadline) return true;
        struct stat info {};
        if (::stat((procRoot_ + "/" + std::to_string(pid)).c_str(), &info) == 0) {
            Process* process = admit(static_cast<pid_t>(pid), info.st_ino, now, true);
            if (process) process->listing = listing_;
            if (process && process->fresh && onNewProcess(static_cast<pid_t>(pid))) return true;
        }
        pid = pid > 1 ? pid - 1 : pidMax_ - 1;
    }
    return false;
}

bool SocketOwnerIndex::listProcesses(std::chrono::steady_clock::time_point now,
                                     std::chrono::steady_clock::time_point deadline) {
    DirectoryReader proc(procRoot_, listingPosition_);
    if (!proc.isOpen()) {
        listingPosition_ = 0;
        return false;
    }
    for (;;) {
        if (budgetNow() >= deadline) {
            listingPosition_ = proc.position();
            return false;
        }
        const dirent64* entry = proc.next();
        if (!entry) break;
        const long number = numberIn(entry->d_name);
        if (number <= 0) continue;
        if (Process* process = admit(static_cast<pid_t>(number), entry->d_ino, now, false))
            process->listing = listing_;
    }
    // The whole list read: the processes not in it have ended.
    for (auto it = processes_.begin(); it != processes_.end();) {
        if (it->second.listing != listing_) {
            forget(it->first, it->second);
            it = processes_.erase(it);
        } else {
            ++it;
        }
    }
    ++listing_;
    listingPosition_ = 0;
    return true;
}

SocketOwnerIndex::Reading SocketOwnerIndex::read(pid_t pid, Process& process, unsigned long wanted,
                                                 std::chrono::steady_clock::time_point deadline, bool wholeTable) {
    const off_t wentOnAt = process.resumeAt;
    const Reading reading = readOn(pid, process, wanted, deadline, 0);
    if (reading != Reading::Finished || !wholeTable || wentOnAt == 0) return reading;
    // The socket may have taken a descriptor before the point where the
    // reading went on: the next one starts now and goes that far.
    return readOn(pid, process, wanted, deadline, wentOnAt);
}

SocketOwnerIndex::Reading SocketOwnerIndex::readOn(pid_t pid, Process& process, unsigned long wanted,
                                                   std::chrono::steady_clock::time_point deadline, off_t stopAt) {
    DirectoryReader fds(procRoot_ + "/" + std::to_string(pid) + "/fd", process.resumeAt);
    if (!fds.isOpen()) return Reading::Gone;
    for (;;) {
        const off_t before = fds.position();
        if (stopAt != 0 && before >= stopAt) {
            process.resumeAt = before;  // the rest of this reading comes later
            return Reading::Finished;
        }
        if (budgetNow() >= deadline) {
            process.resumeAt = before;
            return Reading::OutOfTime;
        }
        const dirent64* entry = fds.next();
        if (!entry) break;
        const long fd = numberIn(entry->d_name);
        if (fd < 0) continue;
        char target[64];
        const ssize_t n = ::readlinkat(fds.fd(), entry->d_name, target, sizeof target);
        ++descriptorsRead_;
        ++process.counted;
        const unsigned long inode = n > 0 ? socketInodeIn(std::string_view(target, static_cast<std::size_t>(n))) : 0;
        if (inode == 0) continue;
        holders_[inode] = Holder{pid, static_cast<int>(fd)};
        process.seen.push_back(inode);
        if (inode == wanted) {
            process.resumeAt = fds.position();
            return Reading::Found;
        }
    }
    // Read to the end: the sockets it no longer holds leave the index.
    std::sort(process.seen.begin(), process.seen.end());
    for (unsigned long inode : process.sockets) {
        if (std::binary_search(process.seen.begin(), process.seen.end(), inode)) continue;
        const auto found = holders_.find(inode);
        if (found != holders_.end() && found->second.pid == pid) holders_.erase(found);
    }
    process.sockets.swap(process.seen);
    process.seen.clear();
    process.descriptors = process.counted;
    process.counted = 0;
    process.resumeAt = 0;
    process.fresh = false;
    return Reading::Finished;
}

SocketOwner SocketOwnerIndex::owner(pid_t pid) {
    recent_.erase(std::remove(recent_.begin(), recent_.end(), pid), recent_.end());
    recent_.insert(recent_.begin(), pid);
    if (recent_.size() > RecentOwnerCount) recent_.pop_back();
    return SocketOwner{pid, executableName(procRoot_, pid)};
}

SocketOwner SocketOwnerIndex::find(unsigned long inode, std::chrono::steady_clock::time_point deadline) {
    if (inode == 0) return {};
    if (const auto known = holders_.find(inode); known != holders_.end()) {
        if (holds(known->second, inode)) return owner(known->second.pid);
        holders_.erase(known);
    }
    const auto now = clock_();
    if (budgetNow() >= deadline) return {};
    ++lookUp_;

    // Reads one process, once per look-up; true when that ends the look-up
    // (found, or out of time).
    SocketOwner found;
    const auto look = [&](std::map<pid_t, Process>::iterator at, bool wholeTable,
                          std::chrono::steady_clock::time_point until) {
        if (at == processes_.end() || at->second.lookUp == lookUp_) return false;
        at->second.lookUp = lookUp_;
        const pid_t pid = at->first;
        switch (read(pid, at->second, inode, until, wholeTable)) {
            case Reading::Found:
                found = owner(pid);
                return true;
            case Reading::OutOfTime:
                return true;
            case Reading::Gone:
                forget(pid, at->second);
                processes_.erase(at);
                return false;
            case Reading::Finished:
                return false;
        }
        return false;
    };

    // Reads, youngest first, the processes that `wanted` picks by their age
    // (since the index first saw them) and record. Among those seen at the
    // same time, the nearer a pid is below the newest (pids wrap), the
    // younger.
    using Age = std::chrono::steady_clock::duration;
    const auto readYoungestFirst = [&](const auto& wanted, bool wholeTables) {
        std::vector<std::tuple<Age, long, pid_t>> picked;
        for (const auto& [pid, process] : processes_) {
            const Age age = now - process.admitted;
            if (!wanted(age, process)) continue;
            const long below = pidMax_ > 0 ? ((newestProbed_ - pid) % pidMax_ + pidMax_) % pidMax_ : -pid;
            picked.emplace_back(age, below, pid);
        }
        std::sort(picked.begin(), picked.end());
        for (const auto& [age, below, pid] : picked) {
            const auto at = processes_.find(pid);
            if (look(at, wholeTables && !at->second.fresh, deadline)) return true;
        }
        return false;
    };
    // The young: started lately and never read to the end, or read before
    // with few descriptors, and may have opened the socket since.
    const auto young = [](Age age, const Process& process) {
        return process.startSeen && age < YoungProcessAge &&
               (process.fresh || process.descriptors <= YoungProcessDescriptors);
    };

    // The owners found last, each whole, in half the time at most: a program
    // that sends one request usually sends more.
    const auto started = budgetNow();
    const auto half = started + (deadline - started) / 2;
    const std::vector<pid_t> recent = recent_;
    for (pid_t pid : recent) {
        if (look(processes_.find(pid), true, half) && found.pid != 0) return found;
        if (budgetNow() >= half) break;
    }

    if (probeNewPids(now, deadline, [&](pid_t pid) { return look(processes_.find(pid), false, deadline); }))
        return found;
    if (readYoungestFirst(young, true)) return found;

    // The listing of /proc finds what the probe left, and the processes
    // that have ended.
    if (!listProcesses(now, deadline) || readYoungestFirst(young, true)) return found;

    // The processes never read to the end (the index's first listing
    // leaves most of them so).
    if (readYoungestFirst([](Age, const Process& process) { return process.fresh; }, false)) return found;

    // The rest, in a round that goes on where the last look-up stopped,
    // each process at most once.
    for (std::size_t visited = 0, count = processes_.size(); visited < count && !processes_.empty(); ++visited) {
        auto at = processes_.upper_bound(cursor_);
        if (at == processes_.end()) at = processes_.begin();
        const pid_t pid = at->first;
        if (look(at, false, deadline)) return found;
        cursor_ = pid;
    }
    return {};
}

namespace {

std::chrono::nanoseconds threadProcessorTime() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

LookUpClock::LookUpClock() : processorStart_(threadProcessorTime()), wallStart_(std::chrono::steady_clock::now()) {}

std::chrono::steady_clock::time_point LookUpClock::operator()() const {
    const auto used = threadProcessorTime() - processorStart_;
    const auto waited = (std::chrono::steady_clock::now() - wallStart_) / CallerLookupWaitFactor;
    return std::chrono::steady_clock::time_point{} +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::max<std::chrono::nanoseconds>(used, waited));
}

CallerLookup::CallerLookup(SocketCreators creators, std::string procRoot, std::chrono::microseconds budget,
                           std::chrono::microseconds firstBudget)
    : creators_(std::move(creators)),
      procRoot_(procRoot),
      index_(std::move(procRoot)),
      budget_(budget),
      firstBudget_(firstBudget) {
    index_.setBudgetClock([this] { return clock_(); });
}

CallerLookup::Answer CallerLookup::find(const FlowKey& flow) {
    clock_ = LookUpClock();
    const SocketId socket = findSocket(flow);
    if (const std::optional<SocketCreator> creator = creators_.find(socket.cookie))
        return {creatorName(procRoot_, *creator) + " (" + std::to_string(creator->pid) + ")", Way::Recorded};
    const auto deadline = std::chrono::steady_clock::time_point{} + (indexBuilt_ ? budget_ : firstBudget_);
    indexBuilt_ = true;
    const SocketOwner owner = index_.find(socket.inode, deadline);
    if (owner.pid == 0) return {"未知", Way::NotFound};
    return {owner.name + " (" + std::to_string(owner.pid) + ")", Way::Proc};
}

std::string CallerLookup::description() const {
    if (creators_.isLoaded())
        return "callers are named by the kernel's record of who made each socket (a BPF program attached at " +
               creators_.cgroupRoot() + "); sockets made before it was attached are looked for in /proc";
    return "the kernel's record of who made each socket is not available (" + creators_.failure() +
           "); callers are looked for in /proc, within " + std::to_string(budget_.count()) +
           " microseconds of processor time each, and may show as \"未知\"";
}

}  // namespace tarnwick
