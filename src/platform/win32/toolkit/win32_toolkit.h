#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/toolkit.h"
#include "platform/win32/win32_handles.h"

namespace tarnwick {

// The window toolkit on the Win32 API and the common controls. Everything
// but postToGuiThread runs on the thread that made it, which is the GUI
// thread: its windows, timers and loops belong to that thread.
class Win32Toolkit : public Toolkit {
public:
    Win32Toolkit();
    ~Win32Toolkit() override;
    Win32Toolkit(const Win32Toolkit&) = delete;
    Win32Toolkit& operator=(const Win32Toolkit&) = delete;

    std::unique_ptr<Window> loadWindow(const FormSpec& form, FormEvents events) override;
    void loadModal(const FormSpec& form, FormEvents events, Window& owner) override;
    void messageBox(const std::string& text, const std::string& title) override;
    bool inputBox(const std::string& prompt, const std::string& title, std::string& text) override;
    // As Unicode text (CF_UNICODETEXT), held by the toolkit's message window.
    void setClipboardText(const std::string& text) override;
    // Whether the shell's task bar with its notification area is there now
    // (a window of the class Shell_TrayWnd); a machine whose shell is not
    // running, or replaced, has none.
    bool notificationAreaAvailable() override;
    // Tests put another answer in place of the shell's.
    std::function<bool()> notificationAreaQuestion;

    // Called once per decoded byte of a large text, so it really dispatches
    // only when DispatchSpacingMs have passed since it last did; in between
    // it costs one read of the tick count.
    void processPendingEvents() override;
    void runEventLoop(Window& mainWindow) override;
    void postToGuiThread(std::function<void()> fn) override;
    // `handle` is a waitable HANDLE (an event, say); "readable" is its
    // signalled state. A thread-pool wait notices it and the call runs on
    // the GUI thread; it runs again while the handle stays signalled.
    void watchReadable(std::intptr_t handle, std::function<void()> onReadable) override;
    void unwatchReadable(std::intptr_t handle) override;

    // Dispatches the waiting events now, whatever the spacing.
    void dispatchPendingEventsNow();
    // One message through the forms' keyboard handling (Tab, Esc), then to
    // its window.
    void dispatch(MSG& message);

    HFONT messageFont() const { return messageFont_.get(); }
    HFONT linkFont() const { return linkFont_.get(); }
    UINT taskbarCreatedMessage() const { return taskbarCreated_; }

    static constexpr int DispatchSpacingMs = 5;
    // The clock the spacing is read on; tests drive one of their own.
    ULONGLONG(WINAPI* tickCount)() = ::GetTickCount64;

    // The input box's controls, by dialog item id.
    static constexpr int InputPromptId = 100;
    static constexpr int InputEditId = 101;

private:
    struct Watch;
    static LRESULT CALLBACK messageWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    static void CALLBACK waitCallback(void* context, BOOLEAN timedOut);
    void runPosted();
    void armWatch(const std::shared_ptr<Watch>& watch);
    void watchSignalled(std::intptr_t handle, std::uint64_t generation);

    DWORD guiThread_;
    HWND messageWindow_ = nullptr;
    UniqueFont messageFont_;
    UniqueFont linkFont_;
    UINT taskbarCreated_ = 0;

    std::mutex postedMutex_;
    std::deque<std::function<void()>> posted_;

    std::map<std::intptr_t, std::shared_ptr<Watch>> watches_;
    std::uint64_t nextGeneration_ = 1;

    ULONGLONG lastDispatch_ = 0;
};

}  // namespace tarnwick
