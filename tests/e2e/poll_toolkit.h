#pragma once

// A toolkit without windows: a poll(2) loop that serves the readable-handle
// watch and posted functions. Enough to run the interception component
// outside the desktop program.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "platform/toolkit.h"

namespace tarnwick {

class PollToolkit : public Toolkit {
public:
    PollToolkit() : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~PollToolkit() override { ::close(wakeFd_); }

    std::unique_ptr<Window> loadWindow(const FormSpec&, FormEvents) override { return nullptr; }
    void loadModal(const FormSpec&, FormEvents, Window&) override {}
    void messageBox(const std::string&, const std::string&) override {}
    bool inputBox(const std::string&, const std::string&, std::string&) override { return false; }
    void setClipboardText(const std::string&) override {}
    bool notificationAreaAvailable() override { return true; }
    void processPendingEvents() override { runOnce(0); }
    void runEventLoop(Window&) override {}

    void postToGuiThread(std::function<void()> fn) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            posted_.push_back(std::move(fn));
        }
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    }

    void watchReadable(std::intptr_t handle, std::function<void()> onReadable) override {
        watches_[static_cast<int>(handle)] = std::move(onReadable);
    }
    void unwatchReadable(std::intptr_t handle) override { watches_.erase(static_cast<int>(handle)); }

    // Waits up to `timeoutMs` for something to do and does it. False when
    // nothing happened.
    bool runOnce(int timeoutMs) {
        std::vector<pollfd> fds;
        fds.push_back({wakeFd_, POLLIN, 0});
        for (const auto& [fd, fn] : watches_) fds.push_back({fd, POLLIN, 0});
        int n = ::poll(fds.data(), fds.size(), timeoutMs);
        if (n <= 0) return false;
        if (fds[0].revents) {
            std::uint64_t count;
            [[maybe_unused]] auto r = ::read(wakeFd_, &count, sizeof count);
            std::vector<std::function<void()>> work;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                work.swap(posted_);
            }
            for (auto& fn : work) fn();
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            auto it = watches_.find(fds[i].fd);  // a callback may have removed it
            if (it != watches_.end()) {
                auto fn = it->second;
                fn();
            }
        }
        return true;
    }

    // Runs until `done` holds or the time is up; whether `done` held.
    template <typename Predicate>
    bool runUntil(Predicate done, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            runOnce(static_cast<int>(std::min<long>(left.count(), 50)));
        }
        return true;
    }

private:
    int wakeFd_;
    std::mutex mutex_;
    std::vector<std::function<void()>> posted_;
    std::map<int, std::function<void()>> watches_;
};

}  // namespace tarnwick
