#pragma once

// Descriptor watches served by Qt's event loop: a window's connection to
// the service is read and written as the loop says it can, between the
// window's own events.

#include <QPointer>

#include <map>

#include "platform/linux/service/descriptor_loop.h"

class QSocketNotifier;

namespace tarnwick {

class QtDescriptorWatch : public DescriptorWatch {
public:
    QtDescriptorWatch() = default;
    ~QtDescriptorWatch() override;
    QtDescriptorWatch(const QtDescriptorWatch&) = delete;
    QtDescriptorWatch& operator=(const QtDescriptorWatch&) = delete;

    void watchReadable(int fd, std::function<void()> onReady) override;
    void unwatchReadable(int fd) override;
    void watchWritable(int fd, std::function<void()> onReady) override;
    void unwatchWritable(int fd) override;

private:
    using Notifiers = std::map<int, QPointer<QSocketNotifier>>;
    void watch(Notifiers& notifiers, int fd, bool write, std::function<void()> onReady);
    static void unwatch(Notifiers& notifiers, int fd);

    Notifiers readable_;
    Notifiers writable_;
};

}  // namespace tarnwick
