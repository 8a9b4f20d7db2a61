#include "platform/qt/qt_descriptor_watch.h"

#include <QSocketNotifier>

#include <utility>

namespace tarnwick {

QtDescriptorWatch::~QtDescriptorWatch() {
    while (!readable_.empty()) unwatch(readable_, readable_.begin()->first);
    while (!writable_.empty()) unwatch(writable_, writable_.begin()->first);
}

void QtDescriptorWatch::watch(Notifiers& notifiers, int fd, bool write, std::function<void()> onReady) {
    unwatch(notifiers, fd);
    auto* notifier = new QSocketNotifier(static_cast<qintptr>(fd), write ? QSocketNotifier::Write : QSocketNotifier::Read);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [fn = std::move(onReady)] { fn(); });
    notifiers[fd] = notifier;
}

void QtDescriptorWatch::unwatch(Notifiers& notifiers, int fd) {
    auto found = notifiers.find(fd);
    if (found == notifiers.end()) return;
    if (QSocketNotifier* notifier = found->second.data()) {
        // May be called from the notifier's own function, which runs on.
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
    notifiers.erase(found);
}

void QtDescriptorWatch::watchReadable(int fd, std::function<void()> onReady) {
    watch(readable_, fd, false, std::move(onReady));
}
void QtDescriptorWatch::unwatchReadable(int fd) { unwatch(readable_, fd); }
void QtDescriptorWatch::watchWritable(int fd, std::function<void()> onReady) {
    watch(writable_, fd, true, std::move(onReady));
}
void QtDescriptorWatch::unwatchWritable(int fd) { unwatch(writable_, fd); }

}  // namespace tarnwick
