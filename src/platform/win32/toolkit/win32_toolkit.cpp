#include "platform/win32/toolkit/win32_toolkit.h"

#include <commctrl.h>

#include <cstring>

#include "platform/win32/toolkit/input_box.h"
#include "platform/win32/win32_text.h"
#include "platform/win32/toolkit/win32_window.h"

namespace tarnwick {

namespace {

constexpr UINT RunPostedMessage = WM_APP + 1;
constexpr const wchar_t* MessageWindowClass = L"TarnwickToolkitMessages";
// A dispatch pass takes what waits at its start and then some: a bound, so
// that messages that keep coming (timers at a short interval, say) cannot
// hold the caller for good.
constexpr int MostMessagesPerPass = 1000;



// Dialogs go over the window the user is working in; with none (the main
// window hidden in the notification area) they block the whole thread.
HWND dialogOwner() {
    HWND active = GetActiveWindow();
    return active && IsWindowVisible(active) ? active : nullptr;
}

UniqueFont systemMessageFont() {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
        return UniqueFont(CreateFontIndirectW(&metrics.lfMessageFont));
    return {};
}

// SimSun at 12 pixels character height (9 points at 96 dots per inch),
// normal weight, underlined, GB 2312 characters.
UniqueFont makeLinkFont() {
    LOGFONTW font{};
    font.lfHeight = -12;
    font.lfWeight = FW_NORMAL;
    font.lfUnderline = TRUE;
    font.lfCharSet = GB2312_CHARSET;
    font.lfOutPrecision = OUT_DEFAULT_PRECIS;
    font.lfClipPrecision = CLIP_DEFAULT_PRECIS;
    font.lfQuality = DEFAULT_QUALITY;
    font.lfPitchAndFamily = DEFAULT_PITCH | FF_DONTCARE;
    wcscpy_s(font.lfFaceName, L"宋体");
    return UniqueFont(CreateFontIndirectW(&font));
}

}  // namespace

struct Win32Toolkit::Watch {
    struct Context {
        Win32Toolkit* toolkit;
        std::intptr_t handle;
        std::uint64_t generation;
    };
    std::function<void()> onReadable;
    Context context{};
    HANDLE wait = nullptr;
};

Win32Toolkit::Win32Toolkit() : guiThread_(GetCurrentThreadId()) {
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_STANDARD_CLASSES | ICC_LISTVIEW_CLASSES | ICC_BAR_CLASSES;
    InitCommonControlsEx(&controls);

    messageFont_ = systemMessageFont();
    linkFont_ = makeLinkFont();
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    Win32Window::registerClass();

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = messageWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = MessageWindowClass;
    RegisterClassExW(&wc);  // fails harmlessly when a toolkit before this one registered it
    messageWindow_ = CreateWindowExW(0, MessageWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                     GetModuleHandleW(nullptr), nullptr);
    if (messageWindow_) SetWindowLongPtrW(messageWindow_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

Win32Toolkit::~Win32Toolkit() {
    while (!watches_.empty()) unwatchReadable(watches_.begin()->first);
    if (messageWindow_) {
        SetWindowLongPtrW(messageWindow_, GWLP_USERDATA, 0);
        DestroyWindow(messageWindow_);
    }
}

bool Win32Toolkit::notificationAreaAvailable() {
    if (notificationAreaQuestion) return notificationAreaQuestion();
    return FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr;
}

std::unique_ptr<Window> Win32Toolkit::loadWindow(const FormSpec& form, FormEvents events) {
    auto window = std::make_unique<Win32Window>(*this, form, std::move(events), nullptr);
    window->create();
    return window;
}

void Win32Toolkit::loadModal(const FormSpec& form, FormEvents events, Window& owner) {
    auto* ownerWindow = dynamic_cast<Win32Window*>(&owner);
    HWND ownerHwnd = ownerWindow ? ownerWindow->hwnd() : nullptr;
    Win32Window window(*this, form, std::move(events), ownerHwnd);
    if (window.isClosed()) return;
    const bool ownerWasEnabled = ownerHwnd && IsWindowEnabled(ownerHwnd);
    if (ownerWasEnabled) EnableWindow(ownerHwnd, FALSE);
    window.create();
    if (!window.isClosed() && !window.isVisible()) window.setVisible(true);
    MSG message;
    while (!window.isClosed()) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) {
            // The quit is for the loop outside this one.
            PostQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        if (got < 0) break;
        dispatch(message);
    }
    if (ownerWasEnabled) EnableWindow(ownerHwnd, TRUE);
}

void Win32Toolkit::messageBox(const std::string& text, const std::string& title) {
    HWND owner = dialogOwner();
    MessageBoxW(owner, widen(text).c_str(), widen(title).c_str(), MB_OK | (owner ? 0 : MB_TASKMODAL));
}

bool Win32Toolkit::inputBox(const std::string& prompt, const std::string& title, std::string& text) {
    return runInputBox(dialogOwner(), prompt, title, text, InputPromptId, InputEditId);
}

void Win32Toolkit::setClipboardText(const std::string& text) {
    const std::wstring wide = widen(text);
    const std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!memory) return;
    void* place = GlobalLock(memory);
    if (!place) {
        GlobalFree(memory);
        return;
    }
    std::memcpy(place, wide.c_str(), bytes);
    GlobalUnlock(memory);
    // A window must own what is put there (opened with none, the clipboard
    // takes nothing).
    if (!messageWindow_ || !OpenClipboard(messageWindow_)) {
        GlobalFree(memory);
        return;
    }
    EmptyClipboard();
    if (!SetClipboardData(CF_UNICODETEXT, memory)) GlobalFree(memory);  // on success the system owns it
    CloseClipboard();
}

void Win32Toolkit::processPendingEvents() {
    // The tick count is read from memory the system keeps up to date, with
    // no call into the kernel (the performance counter costs one under
    // Wine). A dispatch comes at most every 5 ms; where the count moves in
    // steps of 16 ms (Windows), about every 16 ms.
    if (tickCount() - lastDispatch_ < DispatchSpacingMs) return;
    dispatchPendingEventsNow();
}

void Win32Toolkit::dispatchPendingEventsNow() {
    lastDispatch_ = tickCount();
    MSG message;
    for (int i = 0; i < MostMessagesPerPass && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE); ++i) {
        if (message.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(message.wParam));  // for the loop that waits for it
            break;
        }
        dispatch(message);
    }
}

void Win32Toolkit::dispatch(MSG& message) {
    if (message.message >= WM_KEYFIRST && message.message <= WM_KEYLAST && message.hwnd) {
        // Tab between the controls and Esc to close, in every form.
        HWND root = GetAncestor(message.hwnd, GA_ROOT);
        wchar_t className[32] = {};
        if (root && GetClassNameW(root, className, 32) && wcscmp(className, Win32Window::ClassName) == 0 &&
            IsDialogMessageW(root, &message))
            return;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
}

void Win32Toolkit::runEventLoop(Window& mainWindow) {
    auto* window = dynamic_cast<Win32Window*>(&mainWindow);
    if (!window) return;
    MSG message;
    while (!window->isClosed()) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got <= 0) break;
        dispatch(message);
    }
}

void Win32Toolkit::postToGuiThread(std::function<void()> fn) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(postedMutex_);
        wake = posted_.empty();  // one wake-up message carries a whole batch
        posted_.push_back(std::move(fn));
    }
    if (wake && messageWindow_) PostMessageW(messageWindow_, RunPostedMessage, 0, 0);
}

LRESULT CALLBACK Win32Toolkit::messageWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<Win32Toolkit*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == RunPostedMessage && self) {
        self->runPosted();
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

void Win32Toolkit::runPosted() {
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(postedMutex_);
            if (posted_.empty()) return;
            fn = std::move(posted_.front());
            posted_.pop_front();
        }
        // A function may run a modal loop that dispatches the next wake-up
        // message: the queue is then emptied from in there, in order.
        if (fn) fn();
    }
}

void Win32Toolkit::watchReadable(std::intptr_t handle, std::function<void()> onReadable) {
    unwatchReadable(handle);
    auto watch = std::make_shared<Watch>();
    watch->onReadable = std::move(onReadable);
    watch->context = {this, handle, nextGeneration_++};
    watches_[handle] = watch;
    armWatch(watch);
}

void Win32Toolkit::armWatch(const std::shared_ptr<Watch>& watch) {
    HANDLE wait = nullptr;
    if (RegisterWaitForSingleObject(&wait, reinterpret_cast<HANDLE>(watch->context.handle), waitCallback,
                                    &watch->context, INFINITE, WT_EXECUTEONLYONCE))
        watch->wait = wait;
}

void CALLBACK Win32Toolkit::waitCallback(void* context, BOOLEAN) {
    // On a thread of the pool: hand over to the GUI thread.
    const auto* c = static_cast<Watch::Context*>(context);
    Win32Toolkit* toolkit = c->toolkit;
    const std::intptr_t handle = c->handle;
    const std::uint64_t generation = c->generation;
    toolkit->postToGuiThread([toolkit, handle, generation] { toolkit->watchSignalled(handle, generation); });
}

void Win32Toolkit::watchSignalled(std::intptr_t handle, std::uint64_t generation) {
    auto found = watches_.find(handle);
    if (found == watches_.end() || found->second->context.generation != generation) return;  // unwatched since
    std::shared_ptr<Watch> watch = found->second;
    if (watch->wait) {
        UnregisterWaitEx(watch->wait, INVALID_HANDLE_VALUE);  // it has fired; free it
        watch->wait = nullptr;
    }
    watch->onReadable();  // may unwatch, or watch anew
    found = watches_.find(handle);
    if (found != watches_.end() && found->second == watch) armWatch(watch);
}

void Win32Toolkit::unwatchReadable(std::intptr_t handle) {
    auto found = watches_.find(handle);
    if (found == watches_.end()) return;
    std::shared_ptr<Watch> watch = found->second;
    watches_.erase(found);
    // Waits for a callback that runs now; one that has posted already finds
    // the watch gone.
    if (watch->wait) UnregisterWaitEx(watch->wait, INVALID_HANDLE_VALUE);
    watch->wait = nullptr;
}

}  // namespace tarnwick
