#include "platform/win32/toolkit/notification_icon.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/win32/win32_text.h"

namespace tarnwick {

namespace {

std::uint32_t read16(const std::string& b, std::size_t at) {
    return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8;
}

std::uint32_t read32(const std::string& b, std::size_t at) {
    return read16(b, at) | read16(b, at + 2) << 16;
}

}  // namespace

UniqueIcon iconFromIcoBytes(const std::string& bytes, int size) {
    // ICONDIR: reserved 0, type 1, count; then 16-byte entries.
    if (bytes.size() < 6 || read16(bytes, 0) != 0 || read16(bytes, 2) != 1) return {};
    const std::uint32_t count = read16(bytes, 4);
    if (count == 0 || bytes.size() < 6 + 16 * static_cast<std::size_t>(count)) return {};
    std::size_t chosen = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 16 * static_cast<std::size_t>(i);
        const int width = static_cast<std::uint8_t>(bytes[entry]) ? static_cast<std::uint8_t>(bytes[entry]) : 256;
        if (width == size) {
            chosen = i;
            break;
        }
    }
    const std::size_t entry = 6 + 16 * chosen;
    const std::uint32_t length = read32(bytes, entry + 8);
    const std::uint32_t offset = read32(bytes, entry + 12);
    if (length == 0 || offset > bytes.size() || length > bytes.size() - offset) return {};
    // The image (BITMAPINFOHEADER and pixels, or PNG) as a resource would
    // hold it.
    std::string image = bytes.substr(offset, length);
    return UniqueIcon(CreateIconFromResourceEx(reinterpret_cast<PBYTE>(image.data()), length, TRUE, 0x00030000, size,
                                               size, LR_DEFAULTCOLOR));
}

bool NotificationIcon::show(HWND owner, UINT callbackMessage, const std::string& iconBytes,
                            const std::string& tooltip) {
    UniqueIcon icon = iconFromIcoBytes(iconBytes, GetSystemMetrics(SM_CXSMICON));
    const bool adding = !asked_;
    data_.cbSize = sizeof(NOTIFYICONDATAW);
    data_.hWnd = owner;
    data_.uID = Id;
    data_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data_.uCallbackMessage = callbackMessage;
    // Without a picture of its own the program's default one stands in.
    data_.hIcon = icon ? icon.get() : LoadIconW(nullptr, IDI_APPLICATION);
    const std::wstring tip = widen(tooltip);
    const std::size_t n = std::min(tip.size(), std::size(data_.szTip) - 1);
    std::memcpy(data_.szTip, tip.data(), n * sizeof(wchar_t));
    data_.szTip[n] = L'\0';
    tooltip_ = tooltip;
    asked_ = true;
    const bool ok = Shell_NotifyIconW(adding || !shown_ ? NIM_ADD : NIM_MODIFY, &data_) != FALSE;
    icon_ = std::move(icon);  // the old picture goes once the shell has the new one
    shown_ = ok || shown_;
    return ok;
}

void NotificationIcon::showAgain() {
    if (!asked_) return;
    // A notification area made anew has lost the icon; one that merely
    // says so again still has it.
    shown_ = Shell_NotifyIconW(NIM_ADD, &data_) != FALSE || Shell_NotifyIconW(NIM_MODIFY, &data_) != FALSE;
}

void NotificationIcon::remove() {
    if (shown_) Shell_NotifyIconW(NIM_DELETE, &data_);
    shown_ = false;
    asked_ = false;
}

}  // namespace tarnwick
