#pragma once

// Lines written to a descriptor (standard output) without ever making the
// caller wait: they go into a buffer of bounded size, and a thread of its own
// writes them out. When the descriptor does not drain (a terminal on hold, a
// pipe nobody reads) and the buffer is full, further lines are dropped and
// counted; once there is room again, a line says how many were lost. The
// descriptor's own flags are left alone (it may be shared with a shell).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tarnwick {

class BoundedOutput {
public:
    // `fd` stays open and is not closed here.
    explicit BoundedOutput(int fd, std::size_t maxBytes = 256 * 1024);
    // Writes what is left for up to two seconds more, then gives it up.
    ~BoundedOutput();
    BoundedOutput(const BoundedOutput&) = delete;
    BoundedOutput& operator=(const BoundedOutput&) = delete;

    // Takes one whole line (the line break included). False when it was
    // dropped for want of room.
    bool writeLine(std::string_view line);

    // Lines dropped so far.
    std::uint64_t dropped() const;

    // The note that stands where `count` lines were dropped.
    static std::string droppedNote(std::uint64_t count);

private:
    void run();

    int fd_;
    std::size_t maxBytes_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::string pending_;
    std::uint64_t dropped_ = 0;
    std::uint64_t droppedUnsaid_ = 0;  // not yet told in a note
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace tarnwick
