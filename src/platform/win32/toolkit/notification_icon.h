#pragma once

// The program's icon in the notification area, with its tooltip; mouse
// actions on it arrive at the owner window as its callback message.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform/win32/win32_handles.h"

namespace tarnwick {

// The image of the given size (or the first one) from the bytes of an ICO
// file; null when the bytes are no icon.
UniqueIcon iconFromIcoBytes(const std::string& bytes, int size);

class NotificationIcon {
public:
    NotificationIcon() = default;
    ~NotificationIcon() { remove(); }
    NotificationIcon(const NotificationIcon&) = delete;
    NotificationIcon& operator=(const NotificationIcon&) = delete;

    // Puts the icon in (or changes it). False when the shell refused it.
    bool show(HWND owner, UINT callbackMessage, const std::string& iconBytes, const std::string& tooltip);
    // Puts it in again after the notification area was made anew (the
    // shell restarted).
    void showAgain();
    void remove();

    bool isShown() const { return shown_; }
    bool wasAsked() const { return asked_; }
    const std::string& tooltip() const { return tooltip_; }
    HICON icon() const { return data_.hIcon; }

    static constexpr UINT Id = 1;

private:
    NOTIFYICONDATAW data_{};
    UniqueIcon icon_;
    std::string tooltip_;
    bool asked_ = false;
    bool shown_ = false;
};

}  // namespace tarnwick
