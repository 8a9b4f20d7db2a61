#pragma once

// Helpers for the tests of the Win32 toolkit: pumping the GUI thread's
// messages, and answering modal boxes (which run loops of their own) from a
// thread timer that fires inside those loops.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/toolkit.h"
#include "platform/win32/win32_text.h"

namespace tarnwick::testing {

// Dispatches the thread's messages until `done` holds or about `limitMs`
// have passed; whether `done` held.
template <typename Predicate>
bool pumpUntil(Predicate done, DWORD limitMs = 5000) {
    const ULONGLONG end = GetTickCount64() + limitMs;
    MSG message;
    while (!done()) {
        if (GetTickCount64() > end) return false;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (!done()) MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return true;
}

// Dispatches whatever waits, for about `ms`.
inline void pumpFor(DWORD ms) {
    pumpUntil([] { return false; }, ms);
}

// Where a native window is, relative to its parent's client area.
inline Rect placeOf(HWND hwnd) {
    RECT r;
    GetWindowRect(hwnd, &r);
    MapWindowPoints(HWND_DESKTOP, GetParent(hwnd), reinterpret_cast<POINT*>(&r), 2);
    return {static_cast<int>(r.left), static_cast<int>(r.top), static_cast<int>(r.right - r.left),
            static_cast<int>(r.bottom - r.top)};
}

inline std::string windowText(HWND hwnd) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
    return narrow(text);
}

inline std::string className(HWND hwnd) {
    wchar_t name[64] = {};
    GetClassNameW(hwnd, name, 64);
    return narrow(name);
}

inline std::vector<HWND> children(HWND parent, const wchar_t* ofClass = nullptr) {
    std::vector<HWND> found;
    for (HWND child = FindWindowExW(parent, nullptr, ofClass, nullptr); child;
         child = FindWindowExW(parent, child, ofClass, nullptr))
        found.push_back(child);
    return found;
}

// A dialog box (class #32770) of this thread with the title.
inline HWND findDialog(const std::string& title) {
    struct Search {
        std::wstring title;
        HWND found = nullptr;
    } search{widen(title)};
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND hwnd, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            wchar_t cls[16] = {};
            GetClassNameW(hwnd, cls, 16);
            wchar_t text[256] = {};
            GetWindowTextW(hwnd, text, 256);
            if (wcscmp(cls, L"#32770") == 0 && s->title == text && IsWindowVisible(hwnd)) {
                s->found = hwnd;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// A top-level window of this thread by its caption.
inline HWND findTopLevel(const std::string& caption) {
    struct Search {
        std::wstring caption;
        HWND found = nullptr;
    } search{widen(caption)};
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND hwnd, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            wchar_t text[256] = {};
            GetWindowTextW(hwnd, text, 256);
            if (s->caption == text && IsWindowVisible(hwnd)) {
                s->found = hwnd;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Polls every 10 ms, from a thread timer that also fires inside modal
// loops, until `find` gives a window; hands it to `answer` (which should
// close it). Gives up, failing the test, after about 5 s.
class WhenShown {
public:
    static void wait(std::function<HWND()> find, std::function<void(HWND)> answer, const std::string& what) {
        const UINT_PTR id = SetTimer(nullptr, 0, 10, tick);
        pending()[id] = {std::move(find), std::move(answer), what, 0};
    }

private:
    struct Pending {
        std::function<HWND()> find;
        std::function<void(HWND)> answer;
        std::string what;
        int tries;
    };
    static std::map<UINT_PTR, Pending>& pending() {
        static std::map<UINT_PTR, Pending> all;
        return all;
    }
    static void CALLBACK tick(HWND, UINT, UINT_PTR id, DWORD) {
        auto found = pending().find(id);
        if (found == pending().end()) {
            KillTimer(nullptr, id);
            return;
        }
        HWND hwnd = found->second.find();
        if (!hwnd && ++found->second.tries < 500) return;
        KillTimer(nullptr, id);
        Pending p = std::move(found->second);
        pending().erase(found);
        if (!hwnd) {
            ADD_FAILURE() << p.what << " did not come up";
            return;
        }
        p.answer(hwnd);
    }
};

inline void whenDialogShown(const std::string& title, std::function<void(HWND)> answer) {
    WhenShown::wait([title] { return findDialog(title); }, std::move(answer), "dialog \"" + title + "\"");
}

inline void whenWindowShown(const std::string& caption, std::function<void(HWND)> answer) {
    WhenShown::wait([caption] { return findTopLevel(caption); }, std::move(answer), "window \"" + caption + "\"");
}

// This process's popup menu while it is open.
inline HWND ownPopupMenu() {
    for (HWND w = FindWindowExW(nullptr, nullptr, L"#32768", nullptr); w;
         w = FindWindowExW(nullptr, w, L"#32768", nullptr)) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (pid == GetCurrentProcessId() && IsWindowVisible(w)) return w;
    }
    return nullptr;
}

// The Unicode text on the clipboard.
inline std::string clipboardText() {
    std::string text;
    if (!OpenClipboard(nullptr)) return "<not open>";
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* wide = static_cast<const wchar_t*>(GlobalLock(data))) {
            text = narrow(wide);
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return text;
}

// What a message box shows: its text and the captions of its buttons.
struct MessageBoxContent {
    std::string text;
    std::vector<int> buttons;  // dialog item ids
    bool hasIcon = false;
};

inline MessageBoxContent readMessageBox(HWND box) {
    MessageBoxContent content;
    for (HWND child : children(box)) {
        if (!IsWindowVisible(child)) continue;
        const std::string cls = className(child);
        const LONG style = GetWindowLongW(child, GWL_STYLE);
        if (cls == "Button") {
            content.buttons.push_back(GetDlgCtrlID(child));
        } else if (cls == "Static") {
            // Some systems keep an empty picture control where the icon would be.
            if ((style & SS_TYPEMASK) == SS_ICON) content.hasIcon = content.hasIcon || SendMessageW(child, STM_GETICON, 0, 0);
            else if (!windowText(child).empty()) content.text = windowText(child);
        }
    }
    return content;
}

// Presses a dialog's button by its id, as a click would.
inline void pressButton(HWND dialog, int id) {
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

// A font's face name and the height of its characters in pixels, and the
// width of a text drawn in it.
struct FontFigures {
    std::wstring face;
    int height = 0;
};

inline FontFigures fontFigures(HFONT font) {
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ before = SelectObject(dc, font);
    FontFigures figures;
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    figures.height = static_cast<int>(metrics.tmHeight - metrics.tmInternalLeading);
    wchar_t face[LF_FACESIZE] = {};
    GetTextFaceW(dc, LF_FACESIZE, face);
    figures.face = face;
    SelectObject(dc, before);
    DeleteDC(dc);
    return figures;
}

inline int textWidth(HFONT font, const std::string& text) {
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ before = SelectObject(dc, font);
    const std::wstring wide = widen(text);
    SIZE extent{};
    GetTextExtentPoint32W(dc, wide.c_str(), static_cast<int>(wide.size()), &extent);
    SelectObject(dc, before);
    DeleteDC(dc);
    return static_cast<int>(extent.cx);
}

// The font like `font` but with characters `height` pixels high.
inline HFONT fontOfHeight(HFONT font, int height) {
    LOGFONTW logical{};
    GetObjectW(font, sizeof logical, &logical);
    logical.lfHeight = -height;
    logical.lfWidth = 0;
    return CreateFontIndirectW(&logical);
}

}  // namespace tarnwick::testing
