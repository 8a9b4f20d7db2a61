#pragma once

// Waiting on descriptors: what the service's sockets need of an event loop,
// and a poll(2) loop that gives it without a window toolkit.

#include <functional>
#include <map>

namespace tarnwick {

// Calls a function on the loop's thread whenever a descriptor can be read,
// or written, until it is unwatched. One function of each kind per
// descriptor; watching again replaces it. A function may watch and unwatch
// any descriptor, its own included.
class DescriptorWatch {
public:
    virtual ~DescriptorWatch() = default;
    virtual void watchReadable(int fd, std::function<void()> onReady) = 0;
    virtual void unwatchReadable(int fd) = 0;
    virtual void watchWritable(int fd, std::function<void()> onReady) = 0;
    virtual void unwatchWritable(int fd) = 0;
};

// The watches served by poll(2), one round per runOnce. A descriptor that
// has hung up or failed counts as readable and writable, so that its owner
// reads or writes and learns of it.
class PollLoop : public DescriptorWatch {
public:
    void watchReadable(int fd, std::function<void()> onReady) override;
    void unwatchReadable(int fd) override;
    void watchWritable(int fd, std::function<void()> onReady) override;
    void unwatchWritable(int fd) override;

    // Waits up to `timeoutMs` (-1: as long as it takes) for a watched
    // descriptor to be ready and calls its functions. False when none was.
    bool runOnce(int timeoutMs);

private:
    struct Watch {
        std::function<void()> readable;
        std::function<void()> writable;
    };
    void forgetIfIdle(int fd);

    std::map<int, Watch> watches_;
};

}  // namespace tarnwick
