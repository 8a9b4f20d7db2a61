#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/toolkit.h"
#include "platform/toolkit/form_core.h"
#include "platform/win32/toolkit/form_controls.h"
#include "platform/win32/toolkit/notification_icon.h"

namespace tarnwick {

class Win32Toolkit;

// One window built from its FormSpec with native controls, each at its
// pixel position relative to its parent (the window's client area, a group
// box or the status bar). Sizes asked of the window ("") are outer sizes.
// The HWND is tied to this object from WM_NCCREATE to WM_NCDESTROY; the
// object outlives it, answering with nothing once the window is gone.
class Win32Window : public Window {
public:
    // owner: the window this one is modal over, or null.
    Win32Window(Win32Toolkit& toolkit, const FormSpec& form, FormEvents events, HWND owner);
    ~Win32Window() override;
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    // Runs the created event, then shows the window when the form says so.
    void create();
    HWND hwnd() const { return hwnd_; }
    // The native control by its name; null for timers, the interception
    // control and names the form does not have.
    HWND controlHwnd(const std::string& name) const;
    FormControl* control(const std::string& name) const;
    // The name of the form's control whose native control this is; "" for
    // any other window.
    std::string controlName(HWND hwnd) const;
    // Runs fn when the window has been destroyed.
    void onClosed(std::function<void()> fn) { closeListeners_.push_back(std::move(fn)); }
    const NotificationIcon& notificationIcon() const { return tray_; }

    // The message the notification-area icon sends its mouse actions with.
    static constexpr UINT TrayMessage = WM_APP + 1;

    Rect geometry(const std::string& control) override;
    void setLeft(const std::string& control, int value) override;
    void setTop(const std::string& control, int value) override;
    void setWidth(const std::string& control, int value) override;
    void setHeight(const std::string& control, int value) override;
    void setParent(const std::string& control, const std::string& newParent) override;

    bool isVisible() override;
    void setVisible(bool visible) override;
    Placement placement() override;
    void restoreAndCentre() override;
    // Minimised on the task bar, without taking the focus from the window
    // the user works in.
    void showMinimised() override;
    void close() override;
    bool isClosed() override { return core_.closed(); }

    bool isChecked(const std::string& control) override;
    void setChecked(const std::string& control, bool checked) override;

    int listSelection(const std::string& control) override;
    void setListSelection(const std::string& control, int index) override;
    int listCount(const std::string& control) override;
    std::string listItem(const std::string& control, int index) override;
    void setListItem(const std::string& control, int index, const std::string& text) override;
    void appendListItem(const std::string& control, const std::string& text) override;
    void deleteListItem(const std::string& control, int index) override;

    void appendReportRow(const std::string& control, const std::vector<std::string>& cells) override;
    int reportRowCount(const std::string& control) override;
    std::vector<std::string> reportRow(const std::string& control, int index) override;
    int columnWidth(const std::string& control, int column) override;
    void setColumnWidth(const std::string& control, int column, int width) override;
    // TrackPopupMenu with TPM_RETURNCMD: the choice comes back as the
    // result, not as a message.
    int popupMenu(const std::vector<std::string>& items, int screenX, int screenY) override;

    void setStatusPartWidth(const std::string& control, int part, int width) override;
    void setStatusPartText(const std::string& control, int part, const std::string& text) override;
    std::string statusPartText(const std::string& control, int part) override;

    void setTimerInterval(const std::string& control, int milliseconds) override;
    int timerInterval(const std::string& control) override;

    void showTrayIcon(const std::string& iconBytes, const std::string& tooltip) override;

    static const wchar_t* const ClassName;
    static bool registerClass();

private:
    struct Timer {
        UINT_PTR id = 0;
        int interval = 0;  // 0: stopped
    };

    static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
    bool reflect(HWND child, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

    void build();
    void makeControl(const ControlDescription& described, HWND parent, int id);
    template <typename T>
    T* find(const std::string& name, ControlKind kind) const;
    HWND parentHwnd(HWND child) const;
    void dockStatusBars();
    void centre();
    void queueMoved();
    void destroyed();

    Win32Toolkit& toolkit_;
    FormCore core_;
    HWND owner_;
    HWND hwnd_ = nullptr;
    ControlTable<std::unique_ptr<FormControl>> controls_;
    std::unordered_map<HWND, FormControl*> byHwnd_;
    std::map<std::string, Timer> timers_;
    NotificationIcon tray_;
    std::vector<std::function<void()>> closeListeners_;
    bool movedQueued_ = false;
    UINT lastSizeKind_ = SIZE_RESTORED;
};

}  // namespace tarnwick
