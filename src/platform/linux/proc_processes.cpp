#include "platform/linux/proc_processes.h"

#include <unistd.h>

#include <string_view>

namespace tarnwick {

std::string readExecutableLink(const std::string& exeLink) {
    char target[4096];
    const ssize_t length = ::readlink(exeLink.c_str(), target, sizeof target - 1);
    if (length <= 0) return {};
    std::string path(target, static_cast<std::size_t>(length));
    constexpr std::string_view Deleted = " (deleted)";
    if (path.size() > Deleted.size() && path.compare(path.size() - Deleted.size(), Deleted.size(), Deleted) == 0)
        path.resize(path.size() - Deleted.size());
    return path;
}

}  // namespace tarnwick
