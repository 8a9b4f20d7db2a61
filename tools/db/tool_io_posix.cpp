#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/posix_files.h"
#include "tool_io.h"

namespace tarnwick::db {

namespace {

bool readFd(int fd, std::string& out) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace

bool readInputFile(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = readFd(fd, out);
    ::close(fd);
    return ok;
}

bool readStandardInput(std::string& out) { return readFd(STDIN_FILENO, out); }

bool writeStandardOutput(std::string_view bytes) { return writeAll(STDOUT_FILENO, bytes); }

std::unique_ptr<FileAccess> programFiles() { return std::make_unique<PosixFiles>(); }

std::vector<std::string> toolArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace tarnwick::db
