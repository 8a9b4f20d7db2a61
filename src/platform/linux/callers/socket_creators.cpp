#include "platform/linux/callers/socket_creators.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/linux/callers/socket_creator_record.h"
#include "socket_creators.skel.h"

namespace tarnwick {

namespace {

// libbpf's complaints while loading, the last of which says why it failed.
std::string lastComplaint;

int keepComplaint(enum libbpf_print_level level, const char* format, va_list arguments) {
    if (level == LIBBPF_DEBUG) return 0;
    char line[512];
    std::vsnprintf(line, sizeof line, format, arguments);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.starts_with("libbpf: ")) text.erase(0, 8);
    if (!text.empty()) lastComplaint = text;
    return 0;
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Undoes the octal escapes of a mount table's field (a blank is "\040").
std::string unescaped(std::string_view field) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

bool isCgroup2(int fd) {
    struct statfs info {};
    return ::fstatfs(fd, &info) == 0 && info.f_type == CGROUP2_SUPER_MAGIC;
}

// The root of the cgroup2 hierarchy, opened through a mount of its own that
// is gone again at once (the descriptor keeps what it needs): where this
// process sees none, as under "ip netns exec", which mounts /sys anew.
int openPrivateCgroup2(std::string& failure) {
    char folder[] = "/tmp/tarnwick-cgroup2-XXXXXX";
    if (!::mkdtemp(folder)) {
        failure = errnoText("cannot make a folder to mount cgroup2 on");
        return -1;
    }
    int fd = -1;
    if (::mount("cgroup2", folder, "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        failure = errnoText("no cgroup2 file system is mounted, and mounting one failed");
    } else {
        fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) failure = errnoText("cannot open the cgroup2 mount");
        ::umount2(folder, MNT_DETACH);
    }
    ::rmdir(folder);
    return fd;
}

}  // namespace

std::string cgroup2MountIn(std::string_view mountTable) {
    std::istringstream lines{std::string(mountTable)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string device, mountPoint, type;
        if (!(fields >> device >> mountPoint >> type)) continue;
        if (type == "cgroup2") return unescaped(mountPoint);
    }
    return {};
}

struct SocketCreators::Loaded {
    socket_creators_bpf* skeleton = nullptr;
    int cgroup = -1;
    std::vector<bpf_link*> links;

    ~Loaded() {
        for (bpf_link* link : links) bpf_link__destroy(link);
        if (skeleton) socket_creators_bpf__destroy(skeleton);
        if (cgroup >= 0) ::close(cgroup);
    }
};

namespace {

// The mount table, read with close-on-exec like every descriptor of the
// program; empty when it cannot be read.
std::string readMountTable(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

SocketCreators::SocketCreators() : failure_("not loaded") {}
SocketCreators::SocketCreators(SocketCreators&&) noexcept = default;
SocketCreators& SocketCreators::operator=(SocketCreators&&) noexcept = default;
SocketCreators::~SocketCreators() = default;

SocketCreators SocketCreators::load(const std::string& mountTable) {
    SocketCreators creators;
    auto loaded = std::make_unique<Loaded>();
    creators.cgroupRoot_ = cgroup2MountIn(readMountTable(mountTable));
    if (!creators.cgroupRoot_.empty()) {
        loaded->cgroup = ::open(creators.cgroupRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (loaded->cgroup >= 0 && !isCgroup2(loaded->cgroup)) {
            ::close(loaded->cgroup);
            loaded->cgroup = -1;
        }
    }
    if (loaded->cgroup < 0) {
        creators.cgroupRoot_ = "the cgroup2 root, mounted for it";
        loaded->cgroup = openPrivateCgroup2(creators.failure_);
        if (loaded->cgroup < 0) return creators;
    }
    lastComplaint.clear();
    const libbpf_print_fn_t before = libbpf_set_print(keepComplaint);
    loaded->skeleton = socket_creators_bpf__open_and_load();
    const int loadError = errno;
    libbpf_set_print(before);
    if (!loaded->skeleton) {
        errno = loadError;
        creators.failure_ = lastComplaint.empty() ? errnoText("the program cannot be loaded") : lastComplaint;
        return creators;
    }
    auto& programs = loaded->skeleton->progs;
    for (bpf_program* program :
         {programs.socket_made, programs.connecting4, programs.connecting6, programs.socket_closed}) {
        bpf_link* link = bpf_program__attach_cgroup(program, loaded->cgroup);
        if (!link) {
            creators.failure_ = errnoText(("cannot attach at " + creators.cgroupRoot_).c_str());
            return creators;
        }
        loaded->links.push_back(link);
    }
    creators.loaded_ = std::move(loaded);
    creators.failure_.clear();
    return creators;
}

std::optional<SocketCreator> SocketCreators::find(std::uint64_t cookie) const {
    if (!loaded_ || cookie == 0) return std::nullopt;
    socket_creator_record record{};
    for (bpf_map* map : {loaded_->skeleton->maps.open_sockets, loaded_->skeleton->maps.closed_sockets}) {
        if (bpf_map__lookup_elem(map, &cookie, sizeof cookie, &record, sizeof record, 0) != 0) continue;
        SocketCreator creator;
        creator.pid = static_cast<pid_t>(record.pid);
        creator.started = record.started;
        creator.name.assign(record.name, strnlen(record.name, sizeof record.name));
        return creator;
    }
    return std::nullopt;
}

}  // namespace tarnwick
