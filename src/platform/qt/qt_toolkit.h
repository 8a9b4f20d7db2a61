#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>

#include "platform/toolkit.h"

class QSocketNotifier;

namespace tarnwick {

// The window toolkit on Qt Widgets. Needs a QApplication; everything but
// postToGuiThread runs on its thread.
class QtToolkit : public Toolkit {
public:
    QtToolkit();
    ~QtToolkit() override;

    std::unique_ptr<Window> loadWindow(const FormSpec& form, FormEvents events) override;
    void loadModal(const FormSpec& form, FormEvents events, Window& owner) override;
    void messageBox(const std::string& text, const std::string& title) override;
    bool inputBox(const std::string& prompt, const std::string& title, std::string& text) override;
    void setClipboardText(const std::string& text) override;
    // Asks the toolkit, unless a test has put its own answer in place.
    bool notificationAreaAvailable() override;
    void setNotificationAreaQuestion(std::function<bool()> ask) { notificationAreaQuestion_ = std::move(ask); }

    // Called once per decoded byte of a large text, so it really dispatches
    // only when DispatchSpacingMs have passed since it last did; in between
    // it costs one read of a coarse clock.
    void processPendingEvents() override;
    void runEventLoop(Window& mainWindow) override;
    void postToGuiThread(std::function<void()> fn) override;
    void watchReadable(std::intptr_t handle, std::function<void()> onReadable) override;
    void unwatchReadable(std::intptr_t handle) override;

    // Dispatches the waiting events now, whatever the spacing.
    void dispatchPendingEventsNow();

    static constexpr int DispatchSpacingMs = 5;

private:
    QPointer<QObject> guiObject_;
    std::map<std::intptr_t, QPointer<QSocketNotifier>> notifiers_;
    std::int64_t lastDispatchNs_ = 0;
    std::function<bool()> notificationAreaQuestion_;
};

}  // namespace tarnwick
