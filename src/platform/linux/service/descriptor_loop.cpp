#include "platform/linux/service/descriptor_loop.h"

#include <poll.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace tarnwick {

void PollLoop::watchReadable(int fd, std::function<void()> onReady) { watches_[fd].readable = std::move(onReady); }

void PollLoop::unwatchReadable(int fd) {
    auto it = watches_.find(fd);
    if (it == watches_.end()) return;
    it->second.readable = nullptr;
    forgetIfIdle(fd);
}

void PollLoop::watchWritable(int fd, std::function<void()> onReady) { watches_[fd].writable = std::move(onReady); }

void PollLoop::unwatchWritable(int fd) {
    auto it = watches_.find(fd);
    if (it == watches_.end()) return;
    it->second.writable = nullptr;
    forgetIfIdle(fd);
}

void PollLoop::forgetIfIdle(int fd) {
    auto it = watches_.find(fd);
    if (it != watches_.end() && !it->second.readable && !it->second.writable) watches_.erase(it);
}

bool PollLoop::runOnce(int timeoutMs) {
    std::vector<pollfd> fds;
    fds.reserve(watches_.size());
    for (const auto& [fd, watch] : watches_) {
        short events = 0;
        if (watch.readable) events |= POLLIN;
        if (watch.writable) events |= POLLOUT;
        fds.push_back({fd, events, 0});
    }
    int ready = 0;
    do {
        ready = ::poll(fds.data(), fds.size(), timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        if (p.revents & POLLNVAL) {
            // Closed while watched: forget it rather than be woken forever.
            watches_.erase(p.fd);
            continue;
        }
        const bool broken = (p.revents & (POLLHUP | POLLERR)) != 0;
        // Looked up anew before each call: an earlier function may have
        // changed the watches. Called through a copy, which may unwatch.
        if ((p.revents & POLLIN) || broken) {
            auto it = watches_.find(p.fd);
            if (it != watches_.end() && it->second.readable) {
                std::function<void()> fn = it->second.readable;
                fn();
            }
        }
        if ((p.revents & POLLOUT) || broken) {
            auto it = watches_.find(p.fd);
            if (it != watches_.end() && it->second.writable) {
                std::function<void()> fn = it->second.writable;
                fn();
            }
        }
    }
    return true;
}

}  // namespace tarnwick
