#pragma once

// The kernel's record of which process made each socket: a small BPF program
// (socket_creators.bpf.c) attached to the root of the cgroup2 hierarchy, so
// that it sees the sockets of every process, in every network namespace,
// from the moment it is attached. The attachment lives as long as this
// object's descriptors: when the program ends, normally or by a crash, the
// kernel detaches it, and the next run attaches its own.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

struct SocketCreator {
    pid_t pid = 0;
    std::uint64_t started = 0;  // the process's start, nanoseconds since boot
    std::string name;           // its name as the kernel had it then (at most 15 bytes)
};

class SocketCreators {
public:
    // Not loaded: every look-up misses.
    SocketCreators();
    SocketCreators(SocketCreators&&) noexcept;
    SocketCreators& operator=(SocketCreators&&) noexcept;
    ~SocketCreators();

    // Loads the program and attaches it at the cgroup2 root that the mount
    // table names, or, where it names none (or a path that is no cgroup2
    // there), at the root reached through a mount of its own that is
    // detached again at once. Not loaded, with the reason, where the kernel
    // refuses (no BPF, no cgroup2, not privileged).
    static SocketCreators load(const std::string& mountTable = "/proc/mounts");

    bool isLoaded() const { return loaded_ != nullptr; }
    // Why it is not loaded.
    const std::string& failure() const { return failure_; }
    // Where it is attached: a path, or "the cgroup2 root, mounted for it".
    const std::string& cgroupRoot() const { return cgroupRoot_; }

    // The process that made or connected the socket with this cookie, for
    // sockets made since it was attached: open ones, and the ones closed
    // last while the kernel still holds them.
    std::optional<SocketCreator> find(std::uint64_t cookie) const;

private:
    struct Loaded;
    std::unique_ptr<Loaded> loaded_;
    std::string failure_;
    std::string cgroupRoot_;
};

// The mount point of the first cgroup2 file system in a mount table's text
// (/proc/mounts), or empty.
std::string cgroup2MountIn(std::string_view mountTable);

}  // namespace tarnwick
