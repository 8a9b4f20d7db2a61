#include "platform/linux/service/bounded_output.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

namespace tarnwick {

namespace {

// A pipe takes a write of this size whole once poll says it can be written,
// so the writer never stays blocked in write() for long.
constexpr std::size_t WriteChunkBytes = 4096;
constexpr int PollSliceMs = 200;
constexpr auto DrainAtEnd = std::chrono::seconds(2);

}  // namespace

BoundedOutput::BoundedOutput(int fd, std::size_t maxBytes) : fd_(fd), maxBytes_(maxBytes) {
    writer_ = std::thread([this] { run(); });
}

BoundedOutput::~BoundedOutput() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
}

std::string BoundedOutput::droppedNote(std::uint64_t count) {
    return "tarnwickd: " + std::to_string(count) + " rows not printed: standard output did not keep up\n";
}

bool BoundedOutput::writeLine(std::string_view line) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
        // The note, when one is owed, goes first and needs room as well.
        const std::string note = droppedUnsaid_ ? droppedNote(droppedUnsaid_) : std::string();
        if (pending_.size() + note.size() + line.size() > maxBytes_) {
            ++dropped_;
            ++droppedUnsaid_;
            return false;
        }
        pending_ += note;
        droppedUnsaid_ = 0;
        pending_.append(line);
    }
    wake_.notify_one();
    return true;
}

std::uint64_t BoundedOutput::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

void BoundedOutput::run() {
    std::optional<std::chrono::steady_clock::time_point> giveUpAt;
    std::string chunk;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            if (pending_.empty()) return;  // stopping, all written
            if (stopping_ && !giveUpAt) giveUpAt = std::chrono::steady_clock::now() + DrainAtEnd;
            const std::size_t size = std::min(pending_.size(), WriteChunkBytes);
            chunk.assign(pending_, 0, size);
            pending_.erase(0, size);
        }
        std::string_view rest(chunk);
        while (!rest.empty()) {
            if (giveUpAt && std::chrono::steady_clock::now() >= *giveUpAt) return;
            pollfd ready{fd_, POLLOUT, 0};
            const int polled = ::poll(&ready, 1, PollSliceMs);
            if (polled < 0 && errno != EINTR) return;
            if (polled <= 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_ && !giveUpAt) giveUpAt = std::chrono::steady_clock::now() + DrainAtEnd;
                continue;
            }
            if (ready.revents & (POLLERR | POLLNVAL)) return;  // nobody can read it any more
            const ssize_t written = ::write(fd_, rest.data(), rest.size());
            if (written < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return;
            }
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
    }
}

}  // namespace tarnwick
