#include "platform/qt/qt_toolkit.h"

#include <QApplication>
#include <QClipboard>
#include <QEventLoop>
#include <QInputDialog>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <time.h>

#include "platform/qt/qt_text.h"
#include "platform/qt/qt_window.h"

namespace tarnwick {

namespace {

std::int64_t coarseNowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Message texts come with CR LF line breaks.
QString dialogText(const std::string& text) {
    QString result = toQString(text);
    result.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return result;
}

// Dialogs go over the window the user is working in.
QWidget* dialogParent() {
    if (QWidget* modal = QApplication::activeModalWidget()) return modal;
    return QApplication::activeWindow();
}

}  // namespace

QtToolkit::QtToolkit() : guiObject_(new QObject) {
    // The main window may be hidden in the notification area while a message
    // box is the only window; closing that box must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);
}

QtToolkit::~QtToolkit() {
    for (auto& [handle, notifier] : notifiers_) delete notifier.data();
    delete guiObject_.data();
}

std::unique_ptr<Window> QtToolkit::loadWindow(const FormSpec& form, FormEvents events) {
    auto window = std::make_unique<QtWindow>(form, std::move(events), nullptr);
    window->create();
    return window;
}

void QtToolkit::loadModal(const FormSpec& form, FormEvents events, Window& owner) {
    auto* ownerWindow = dynamic_cast<QtWindow*>(&owner);
    QtWindow window(form, std::move(events), ownerWindow ? ownerWindow->widget() : nullptr);
    QEventLoop loop;
    window.onClosed([p = QPointer<QEventLoop>(&loop)] {
        if (p) p->quit();
    });
    window.create();
    if (window.isClosed()) return;
    if (!window.isVisible()) window.setVisible(true);
    loop.exec(QEventLoop::DialogExec);
}

void QtToolkit::messageBox(const std::string& text, const std::string& title) {
    QMessageBox box(QMessageBox::NoIcon, toQString(title), dialogText(text), QMessageBox::Ok, dialogParent());
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool QtToolkit::inputBox(const std::string& prompt, const std::string& title, std::string& text) {
    QInputDialog dialog(dialogParent());
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setWindowTitle(toQString(title));
    dialog.setLabelText(dialogText(prompt));
    dialog.setTextValue(toQString(text));
    if (dialog.exec() != QDialog::Accepted) return false;
    text = toStdString(dialog.textValue());
    return true;
}

void QtToolkit::setClipboardText(const std::string& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(toQString(text));
}

bool QtToolkit::notificationAreaAvailable() {
    if (notificationAreaQuestion_) return notificationAreaQuestion_();
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void QtToolkit::processPendingEvents() {
    const std::int64_t now = coarseNowNs();
    if (now - lastDispatchNs_ < std::int64_t{DispatchSpacingMs} * 1000000) return;
    lastDispatchNs_ = now;
    QCoreApplication::processEvents();
}

void QtToolkit::dispatchPendingEventsNow() {
    lastDispatchNs_ = coarseNowNs();
    QCoreApplication::processEvents();
}

void QtToolkit::runEventLoop(Window& mainWindow) {
    auto* window = dynamic_cast<QtWindow*>(&mainWindow);
    if (!window || window->isClosed()) return;
    QEventLoop loop;
    window->onClosed([p = QPointer<QEventLoop>(&loop)] {
        if (p) p->quit();
    });
    loop.exec();
}

void QtToolkit::postToGuiThread(std::function<void()> fn) {
    QMetaObject::invokeMethod(guiObject_.data(), [fn = std::move(fn)] { fn(); }, Qt::QueuedConnection);
}

void QtToolkit::watchReadable(std::intptr_t handle, std::function<void()> onReadable) {
    unwatchReadable(handle);
    auto* notifier = new QSocketNotifier(static_cast<qintptr>(handle), QSocketNotifier::Read, guiObject_.data());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                     [fn = std::move(onReadable)] { fn(); });
    notifiers_[handle] = notifier;
}

void QtToolkit::unwatchReadable(std::intptr_t handle) {
    auto found = notifiers_.find(handle);
    if (found == notifiers_.end()) return;
    if (QSocketNotifier* notifier = found->second.data()) {
        // May be called from the notifier's own callback.
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
    notifiers_.erase(found);
}

}  // namespace tarnwick
