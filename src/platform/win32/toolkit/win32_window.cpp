/*
 * Builds a top-level native window and its child controls from a form description, and routes the
 * window's messages back to it. build creates the window with this object as its creation data.
 * windowProc ties the handle to the object at WM_NCCREATE, unties it at WM_NCDESTROY, and reflects
 * WM_COMMAND, WM_NOTIFY and colour messages to the control found in byHwnd_. Controls are reached
 * by name through controls_, and the public accessors answer with nothing once the form is closed
 * or the handle is gone. Closing destroys the window, and WM_DESTROY then stops the timers,
 * removes the tray icon and runs the close listeners.
 */
#include "platform/win32/toolkit/win32_window.h"

#include <algorithm>

#include "platform/win32/win32_text.h"
#include "platform/win32/toolkit/win32_toolkit.h"

namespace tarnwick {

namespace {

// Raised after minimising, maximising or restoring has been carried out
// (handlers hide a window on minimising, which must not run in the middle
// of the minimise).
constexpr UINT MovedMessage = WM_APP + 2;
constexpr int FirstControlId = 100;  // clear of IDOK and IDCANCEL

// The program's icon: the first icon group among the executable's
// resources, the one the shell shows for the file.
HICON programIcon(int size) {
    HMODULE module = GetModuleHandleW(nullptr);
    LPWSTR first = nullptr;
    // The callback stores the name of the first icon group and returns FALSE, which stops the
    // enumeration after that group; first stays null when the executable has no icon groups.
    EnumResourceNamesW(
        module, MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */,
        [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR found) -> BOOL {
            *reinterpret_cast<LPWSTR*>(found) = name;
            return FALSE;
        },
        reinterpret_cast<LONG_PTR>(&first));
    HICON icon = nullptr;
    // Only an integer resource id is loaded; a named group, or no group at all, falls back to the
    // stock application icon. LR_SHARED leaves the loaded icon to the system, so nothing here
    // destroys it.
    if (first && IS_INTRESOURCE(first))
        icon = static_cast<HICON>(LoadImageW(module, first, IMAGE_ICON, size, size, LR_SHARED));
    return icon ? icon : LoadIconW(nullptr, IDI_APPLICATION);
}

// These are the messages whose lParam is the child control asking for its colours; windowProc
// reflects them to that control.
bool isColourMessage(UINT message) {
    return message == WM_CTLCOLORSTATIC || message == WM_CTLCOLORBTN || message == WM_CTLCOLORLISTBOX ||
           message == WM_CTLCOLOREDIT || message == WM_CTLCOLORSCROLLBAR;
}

}  // namespace

const wchar_t* const Win32Window::ClassName = L"TarnwickForm";

bool Win32Window::registerClass() {
    // The static local runs this once per process, so every later window reuses the result. A
    // class that is already registered still counts as success.
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = windowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        // A system colour index plus one stands for that colour's brush, so the background is the
        // button-face colour.
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.hIcon = programIcon(GetSystemMetrics(SM_CXICON));
        wc.hIconSm = programIcon(GetSystemMetrics(SM_CXSMICON));
        wc.lpszClassName = ClassName;
        return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    return registered;
}

Win32Window::Win32Window(Win32Toolkit& toolkit, const FormSpec& form, FormEvents events, HWND owner)
    : toolkit_(toolkit), core_(form, std::move(events)), owner_(owner) {
    // If registration or creation fails, build marks the form closed, and every accessor then
    // answers with nothing.
    build();
}

Win32Window::~Win32Window() {
    // Cleared first so that the WM_DESTROY sent by DestroyWindow runs no close listener while this
    // object is being torn down.
    closeListeners_.clear();
    if (hwnd_) {
        // As in close, the owner gets input back before the window goes.
        if (owner_) EnableWindow(owner_, TRUE);
        DestroyWindow(hwnd_);
    }
}

void Win32Window::build() {
    if (!registerClass()) {
        core_.setClosed();
        return;
    }
    DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
    if (core_.form().sizeable) style |= WS_THICKFRAME;
    if (core_.form().minimiseButton) style |= WS_MINIMIZEBOX;
    if (core_.form().maximiseButton) style |= WS_MAXIMIZEBOX;
    // An owned window has no task bar button unless it asks for one.
    const DWORD exStyle = owner_ ? WS_EX_APPWINDOW : 0;
    // This object travels in the creation data for windowProc to pick up at WM_NCCREATE. The
    // window starts at 0,0 with negative sizes clamped to 0, and centre may move it afterwards.
    hwnd_ = CreateWindowExW(exStyle, ClassName, widen(core_.form().caption).c_str(), style, 0, 0, std::max(core_.form().width, 0),
                            std::max(core_.form().height, 0), owner_, nullptr, GetModuleHandleW(nullptr), this);
    if (!hwnd_) {
        core_.setClosed();
        return;
    }

    // Parents before their children, whatever the order of the table. The
    // id of a control is its row of the table.
    const std::vector<ControlDescription>& controls = core_.form().controls;
    for (const PlacedControl& placed : creationOrder(core_.form())) {
        HWND parent = placed.parent.empty() ? hwnd_ : controlHwnd(placed.parent);
        // For example, the control in row 3 of the table gets id 103. A parent with no native
        // control (a timer, or a control whose creation failed) leaves the child on the window
        // itself.
        const int id = FirstControlId + static_cast<int>(placed.control - controls.data());
        makeControl(*placed.control, parent ? parent : hwnd_, id);
    }

    // Docking runs once the window has its client size, and centring runs last so it uses the
    // final outer size.
    dockStatusBars();
    if (core_.form().centred) centre();
}

// Creates the native control for one row and records it by name and by handle. Timers and the
// interception control get no native control, so they never enter controls_ or byHwnd_.
void Win32Window::makeControl(const ControlDescription& described, HWND parent, int id) {
    ControlCreateArgs args;
    args.parent = parent;
    args.id = id;
    args.described = &described;
    args.font = toolkit_.messageFont();
    args.linkFont = toolkit_.linkFont();
    // Copied so the callbacks below hold the name by value.
    const std::string name = described.name;
    std::unique_ptr<FormControl> made;
    HWND hwnd = nullptr;
    switch (described.kind) {
    case ControlKind::GroupBox: {
        auto box = std::make_unique<GroupBoxControl>();
        hwnd = box->create(args, hwnd_);
        made = std::move(box);
        break;
    }
    case ControlKind::CheckBox: {
        auto box = std::make_unique<CheckBoxControl>();
        hwnd = box->create(args);
        made = std::move(box);
        break;
    }
    case ControlKind::Button: {
        auto button = std::make_unique<PushButtonControl>();
        hwnd = button->create(args);
        made = std::move(button);
        break;
    }
    case ControlKind::LinkLabel: {
        auto label = std::make_unique<LinkLabelControl>();
        hwnd = label->create(args);
        made = std::move(label);
        break;
    }
    case ControlKind::ListBox: {
        auto list = std::make_unique<ListBoxControl>();
        hwnd = list->create(args);
        made = std::move(list);
        break;
    }
    case ControlKind::ReportListView: {
        auto list = std::make_unique<ReportListControl>();
        hwnd = list->create(args);
        list->onRowMenu = [this, name](int row, POINT at) {
            core_.fireRowMenu(name, *this, RowContextEvent{row, static_cast<int>(at.x), static_cast<int>(at.y)});
        };
        made = std::move(list);
        break;
    }
    case ControlKind::StatusBar: {
        auto bar = std::make_unique<StatusBarControl>();
        hwnd = bar->create(args, hwnd_);
        made = std::move(bar);
        break;
    }
    case ControlKind::Timer:
        // The control id doubles as the SetTimer id. Interval 0 means the timer does not run until
        // setTimerInterval starts it.
        timers_[name] = Timer{static_cast<UINT_PTR>(id), 0};
        return;
    case ControlKind::InterceptionControl:
        return;
    }
    // A control whose creation failed is dropped here, so controlHwnd and find never know its
    // name.
    if (!hwnd) return;
    made->onClick = [this, name] { core_.fireClicked(name, *this); };
    // byHwnd_ lets reflect turn the source handle of a notification back into this control.
    byHwnd_[hwnd] = made.get();
    controls_.add(name, described.kind, std::move(made));
}

void Win32Window::create() { core_.create(*this); }

// The empty name stands for the window itself; every name yields null once the form is closed or
// the window is destroyed.
HWND Win32Window::controlHwnd(const std::string& name) const {
    if (core_.closed() || !hwnd_) return nullptr;
    if (name.empty()) return hwnd_;
    const std::unique_ptr<FormControl>* found = controls_.find(name);
    return found ? (*found)->hwnd() : nullptr;
}

FormControl* Win32Window::control(const std::string& name) const {
    const std::unique_ptr<FormControl>* found = controls_.find(name);
    return found ? found->get() : nullptr;
}

std::string Win32Window::controlName(HWND hwnd) const {
    if (!hwnd) return {};
    // A linear scan of the form's rows that asks controlHwnd for each one; a null handle never
    // matches because it returns early.
    for (const ControlDescription& c : core_.form().controls)
        if (controlHwnd(c.name) == hwnd) return c.name;
    return {};
}

template <typename T>
T* Win32Window::find(const std::string& name, ControlKind kind) const {
    if (core_.closed() || !hwnd_) return nullptr;
    const std::unique_ptr<FormControl>* found = controls_.find(name, kind);
    if (!found || !(*found)->hwnd()) return nullptr;
    // The static_cast relies on the kind: makeControl creates one class per kind, so a match on
    // both name and kind means the object is a T.
    return static_cast<T*>(found->get());
}

// --- the window procedure ----------------------------------------------------

LRESULT CALLBACK Win32Window::windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Win32Window* self = nullptr;
    // Messages that arrive before WM_NCCREATE find no object attached and go to DefWindowProcW.
    if (message == WM_NCCREATE) {
        self = static_cast<Win32Window*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        // hwnd_ is set here rather than from the return value of CreateWindowExW, so handlers that
        // run during creation already see the handle.
        self->hwnd_ = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    } else {
        self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    }
    if (!self) return DefWindowProcW(hwnd, message, wParam, lParam);
    // WM_NCDESTROY is the last message. The object is detached so that it outlives the window and
    // answers with nothing, and byHwnd_ no longer points at destroyed controls.
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        self->hwnd_ = nullptr;
        self->byHwnd_.clear();
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    LRESULT result = 0;
    switch (message) {
    case WM_COMMAND:
        // lParam is the sending control, and its command is swallowed with 0 whether or not the
        // control handles it.
        if (lParam) {
            if (self->reflect(reinterpret_cast<HWND>(lParam), message, wParam, lParam, result)) return result;
            return 0;
        }
        // Esc, through the dialog keyboard handling of the loops.
        if (LOWORD(wParam) == IDCANCEL) {
            if (self->core_.form().closeOnEsc) self->close();
            return 0;
        }
        break;
    case WM_NOTIFY: {
        auto* header = reinterpret_cast<NMHDR*>(lParam);
        if (header && self->reflect(header->hwndFrom, message, wParam, lParam, result)) return result;
        break;
    }
    case WM_SIZE: {
        self->dockStatusBars();
        // wParam is the size kind. A change of kind, such as SIZE_RESTORED to SIZE_MINIMIZED,
        // queues a moved event; a resize within one kind queues none here.
        const bool stateChanged = wParam != self->lastSizeKind_;
        self->lastSizeKind_ = static_cast<UINT>(wParam);
        if (stateChanged) self->queueMoved();
        if (wParam != SIZE_MINIMIZED) self->core_.fire(self->core_.events().sizeChanged, *self);
        return 0;
    }
    case WM_MOVE:
        self->queueMoved();
        return 0;
    case MovedMessage:
        // The flag is cleared before firing, so a handler that moves the window can queue the next
        // event.
        self->movedQueued_ = false;
        self->core_.fire(self->core_.events().moved, *self);
        return 0;
    case WM_TIMER:
        for (const auto& [name, timer] : self->timers_) {
            // A stopped timer (interval 0) swallows a tick that was already queued when it was
            // killed; an id that no timer owns falls through to DefWindowProcW.
            if (timer.id != wParam) continue;
            if (timer.interval > 0) self->core_.fireTicked(name, *self);
            return 0;
        }
        break;
    case TrayMessage:
        // One event per click: the release of the left button. A double
        // click brings two releases, so two events.
        if (LOWORD(lParam) == WM_LBUTTONUP) self->core_.fireTrayIcon(*self, static_cast<int>(LOWORD(lParam)));
        return 0;
    case WM_CLOSE:
        self->close();
        return 0;
    case WM_DESTROY:
        // After the cleanup the message still reaches DefWindowProcW.
        self->destroyed();
        break;
    default:
        if (isColourMessage(message)) {
            // The lParam of a colour message is the control; messages it does not claim get the
            // default colours.
            if (self->reflect(reinterpret_cast<HWND>(lParam), message, wParam, lParam, result)) return result;
            break;
        }
        // The toolkit's task-bar-created message adds the tray icon again. The check against 0
        // keeps WM_NULL from matching when that value is 0.
        if (message == self->toolkit_.taskbarCreatedMessage() && message != 0) {
            self->tray_.showAgain();
            return 0;
        }
        break;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Hands a child's message to its control, or returns false when the handle is not one of this
// form's controls so windowProc falls back to the default. For WM_COMMAND the control gets the
// notification code from the high word of wParam. Colour messages carry the device context in
// wParam, and the control's answer comes back through result.
bool Win32Window::reflect(HWND child, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    auto found = byHwnd_.find(child);
    if (found == byHwnd_.end()) return false;
    FormControl* control = found->second;
    switch (message) {
    case WM_COMMAND:
        result = 0;
        return control->onCommand(HIWORD(wParam));
    case WM_NOTIFY:
        return control->onNotify(reinterpret_cast<NMHDR*>(lParam), result);
    default:
        return control->onColour(reinterpret_cast<HDC>(wParam), result);
    }
}

void Win32Window::queueMoved() {
    // At most one MovedMessage is pending at a time. Nothing is queued before the core is ready.
    // If posting fails, the flag stays false and the next move tries again.
    if (movedQueued_ || !hwnd_ || !core_.ready()) return;
    movedQueued_ = PostMessageW(hwnd_, MovedMessage, 0, 0) != FALSE;
}

void Win32Window::destroyed() {
    // This runs from WM_DESTROY, while hwnd_ is still valid for KillTimer. The form is marked
    // closed first, so accessors called by the listeners answer with nothing.
    core_.setClosed();
    for (auto& [name, timer] : timers_) {
        if (timer.interval > 0) KillTimer(hwnd_, timer.id);
        timer.interval = 0;
    }
    tray_.remove();
    // The listeners are moved out before they run, so each one runs at most once.
    auto listeners = std::move(closeListeners_);
    closeListeners_.clear();
    for (auto& listener : listeners) listener();
}

// The status bars of the client area lie along its bottom edge, as wide as
// it, at the form's height.
void Win32Window::dockStatusBars() {
    if (!hwnd_) return;
    RECT client;
    GetClientRect(hwnd_, &client);
    controls_.forEachOf(ControlKind::StatusBar, [&](const std::string&, std::unique_ptr<FormControl>& control) {
        // Bars that setParent has moved into another parent are left where they are.
        if (!control->hwnd() || GetParent(control->hwnd()) != hwnd_) return;
        const Rect docked = dockedStatusBar(static_cast<int>(client.right), static_cast<int>(client.bottom),
                                            static_cast<StatusBarControl*>(control.get())->height());
        SetWindowPos(control->hwnd(), nullptr, docked.left, docked.top, docked.width, docked.height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    });
}

void Win32Window::centre() {
    if (!hwnd_) return;
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (!GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTOPRIMARY), &monitor)) return;
    const RECT& work = monitor.rcWork;
    const Rect outer = geometry("");
    // For example, a work area 1920 wide starting at 0, with an 800-pixel-wide window, gives a
    // left edge of 560. Only the position changes.
    SetWindowPos(hwnd_, nullptr, work.left + (work.right - work.left - outer.width) / 2,
                 work.top + (work.bottom - work.top - outer.height) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// --- geometry --------------------------------------------------------------------

Rect Win32Window::geometry(const std::string& control) {
    HWND h = controlHwnd(control);
    if (!h) return {};
    RECT r{};
    if (h == hwnd_) {
        // A minimised window answers with the place it comes back to.
        WINDOWPLACEMENT placement{};
        placement.length = sizeof placement;
        if (IsIconic(hwnd_) && GetWindowPlacement(hwnd_, &placement)) r = placement.rcNormalPosition;
        else GetWindowRect(hwnd_, &r);
    } else {
        GetWindowRect(h, &r);
        // A control's rectangle comes in screen coordinates and is turned into its parent's client
        // coordinates, with the RECT read as its two corner POINTs; the window's own rectangle
        // stays in screen coordinates.
        MapWindowPoints(HWND_DESKTOP, GetParent(h), reinterpret_cast<POINT*>(&r), 2);
    }
    return {static_cast<int>(r.left), static_cast<int>(r.top), static_cast<int>(r.right - r.left),
            static_cast<int>(r.bottom - r.top)};
}

namespace {

void place(HWND h, const Rect& r) {
    // A top-level window that is minimised or maximised keeps the new
    // numbers for when it is restored.
    const bool topLevel = !(GetWindowLongW(h, GWL_STYLE) & WS_CHILD);
    if (topLevel && (IsIconic(h) || IsZoomed(h))) {
        WINDOWPLACEMENT placement{};
        placement.length = sizeof placement;
        if (GetWindowPlacement(h, &placement)) {
            placement.rcNormalPosition = {r.left, r.top, r.left + std::max(r.width, 0), r.top + std::max(r.height, 0)};
            // showCmd keeps the current state: a hidden window stays hidden, a minimised one stays
            // minimised without activation, and any other (maximised) one stays maximised.
            placement.showCmd = !IsWindowVisible(h) ? SW_HIDE : IsIconic(h) ? SW_SHOWMINNOACTIVE : SW_SHOWMAXIMIZED;
            SetWindowPlacement(h, &placement);
            return;
        }
    }
    SetWindowPos(h, nullptr, r.left, r.top, std::max(r.width, 0), std::max(r.height, 0),
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

void Win32Window::setLeft(const std::string& control, int value) {
    if (HWND h = controlHwnd(control)) {
        // Read-modify-write: only the left edge changes and the rest comes from geometry, which
        // for a minimised window is its restored rectangle. The other setters below work the same
        // way.
        Rect r = geometry(control);
        r.left = value;
        place(h, r);
    }
}

void Win32Window::setTop(const std::string& control, int value) {
    if (HWND h = controlHwnd(control)) {
        Rect r = geometry(control);
        r.top = value;
        place(h, r);
    }
}

void Win32Window::setWidth(const std::string& control, int value) {
    if (HWND h = controlHwnd(control)) {
        Rect r = geometry(control);
        // Negative widths become 0 before place sees them.
        r.width = std::max(value, 0);
        place(h, r);
    }
}

void Win32Window::setHeight(const std::string& control, int value) {
    if (HWND h = controlHwnd(control)) {
        Rect r = geometry(control);
        r.height = std::max(value, 0);
        place(h, r);
    }
}

void Win32Window::setParent(const std::string& control, const std::string& newParent) {
    // The window itself cannot be re-parented; an empty newParent means the window's client area.
    if (control.empty()) return;
    HWND child = controlHwnd(control);
    HWND parent = controlHwnd(newParent);
    if (!child || !parent || child == parent) return;
    // Its numbers stay the same, now relative to the new parent.
    const Rect r = geometry(control);
    SetParent(child, parent);
    FormControl* container = newParent.empty() ? nullptr : this->control(newParent);
    if (container && container->kind() != ControlKind::GroupBox) forwardChildNotifications(parent, hwnd_);
    if (container) {
        // The container stops painting over its new child, and dialog keyboard navigation now goes
        // on into the container's children.
        LONG_PTR style = GetWindowLongPtrW(parent, GWL_STYLE);
        SetWindowLongPtrW(parent, GWL_STYLE, style | WS_CLIPCHILDREN);
        LONG_PTR exStyle = GetWindowLongPtrW(parent, GWL_EXSTYLE);
        SetWindowLongPtrW(parent, GWL_EXSTYLE, exStyle | WS_EX_CONTROLPARENT);
    }
    // HWND_TOP puts the child above its new siblings, and SWP_SHOWWINDOW shows it.
    SetWindowPos(child, HWND_TOP, r.left, r.top, r.width, r.height, SWP_NOACTIVATE | SWP_SHOWWINDOW);
}

// --- visibility and placement --------------------------------------------------

bool Win32Window::isVisible() {
    return hwnd_ && !core_.closed() && IsWindowVisible(hwnd_);
}

void Win32Window::setVisible(bool visible) {
    if (!hwnd_ || core_.closed()) return;
    if (visible) {
        ShowWindow(hwnd_, SW_SHOW);
        SetForegroundWindow(hwnd_);
    } else {
        // Hiding also takes the task bar button away.
        ShowWindow(hwnd_, SW_HIDE);
    }
}

Placement Win32Window::placement() {
    if (!hwnd_ || core_.closed()) return Placement::Normal;
    if (IsIconic(hwnd_)) return Placement::Minimised;
    if (IsZoomed(hwnd_)) return Placement::Maximised;
    return Placement::Normal;
}

void Win32Window::restoreAndCentre() {
    if (!hwnd_ || core_.closed()) return;
    // SW_RESTORE would also show a hidden window, so a window that was hidden is hidden again.
    // Centring then uses the restored size.
    if (IsIconic(hwnd_) || IsZoomed(hwnd_)) {
        const bool visible = IsWindowVisible(hwnd_) != FALSE;
        ShowWindow(hwnd_, SW_RESTORE);
        if (!visible) ShowWindow(hwnd_, SW_HIDE);
    }
    centre();
    if (IsWindowVisible(hwnd_)) SetForegroundWindow(hwnd_);
}

void Win32Window::showMinimised() {
    if (!hwnd_ || core_.closed()) return;
    ShowWindow(hwnd_, SW_SHOWMINNOACTIVE);
}

void Win32Window::close() {
    // WM_CLOSE comes here too. DestroyWindow leads to WM_DESTROY and so to destroyed, and a second
    // call finds the form already closed.
    if (core_.closed() || !hwnd_) return;
    // The owner takes input again before this window goes, so that it is
    // the one that becomes active.
    if (owner_) EnableWindow(owner_, TRUE);
    DestroyWindow(hwnd_);
}

// --- controls ----------------------------------------------------------------------

bool Win32Window::isChecked(const std::string& control) {
    auto* box = find<CheckBoxControl>(control, ControlKind::CheckBox);
    return box && box->checked();
}

void Win32Window::setChecked(const std::string& control, bool checked) {
    if (auto* box = find<CheckBoxControl>(control, ControlKind::CheckBox)) box->setChecked(checked);
}

int Win32Window::listSelection(const std::string& control) {
    auto* list = find<ListBoxControl>(control, ControlKind::ListBox);
    return list ? list->selection() : -1;
}

void Win32Window::setListSelection(const std::string& control, int index) {
    if (auto* list = find<ListBoxControl>(control, ControlKind::ListBox)) list->setSelection(index);
}

int Win32Window::listCount(const std::string& control) {
    auto* list = find<ListBoxControl>(control, ControlKind::ListBox);
    return list ? list->count() : 0;
}

std::string Win32Window::listItem(const std::string& control, int index) {
    auto* list = find<ListBoxControl>(control, ControlKind::ListBox);
    return list ? list->item(index) : std::string();
}

void Win32Window::setListItem(const std::string& control, int index, const std::string& text) {
    if (auto* list = find<ListBoxControl>(control, ControlKind::ListBox)) list->setItem(index, text);
}

void Win32Window::appendListItem(const std::string& control, const std::string& text) {
    if (auto* list = find<ListBoxControl>(control, ControlKind::ListBox)) list->append(text);
}

void Win32Window::deleteListItem(const std::string& control, int index) {
    if (auto* list = find<ListBoxControl>(control, ControlKind::ListBox)) list->remove(index);
}

void Win32Window::appendReportRow(const std::string& control, const std::vector<std::string>& cells) {
    if (auto* list = find<ReportListControl>(control, ControlKind::ReportListView)) list->append(cells);
}

int Win32Window::reportRowCount(const std::string& control) {
    auto* list = find<ReportListControl>(control, ControlKind::ReportListView);
    return list ? list->rowCount() : 0;
}

std::vector<std::string> Win32Window::reportRow(const std::string& control, int index) {
    auto* list = find<ReportListControl>(control, ControlKind::ReportListView);
    return list ? list->row(index) : std::vector<std::string>();
}

int Win32Window::columnWidth(const std::string& control, int column) {
    auto* list = find<ReportListControl>(control, ControlKind::ReportListView);
    return list ? list->columnWidth(column) : 0;
}

void Win32Window::setColumnWidth(const std::string& control, int column, int width) {
    if (auto* list = find<ReportListControl>(control, ControlKind::ReportListView)) list->setColumnWidth(column, width);
}

int Win32Window::popupMenu(const std::vector<std::string>& items, int screenX, int screenY) {
    if (!hwnd_ || core_.closed() || items.empty()) return -1;
    UniqueMenu menu(CreatePopupMenu());
    if (!menu) return -1;
    // Command ids are the item index plus one, because TrackPopupMenu returns 0 when nothing is
    // chosen. For example, with three items, choosing the second returns 2, which is reported as
    // 1; dismissing the menu gives -1.
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::wstring text = widen(menuItemText(items[i]));
        AppendMenuW(menu.get(), MF_STRING, static_cast<UINT_PTR>(i + 1), text.c_str());
    }
    // TPM_NONOTIFY keeps the choice from also arriving as a message.
    const BOOL chosen = TrackPopupMenu(menu.get(), TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, screenX,
                                       screenY, 0, hwnd_, nullptr);
    if (chosen <= 0 || static_cast<std::size_t>(chosen) > items.size()) return -1;
    return static_cast<int>(chosen) - 1;
}

void Win32Window::setStatusPartWidth(const std::string& control, int part, int width) {
    if (auto* bar = find<StatusBarControl>(control, ControlKind::StatusBar)) bar->setPartWidth(part, width);
}

void Win32Window::setStatusPartText(const std::string& control, int part, const std::string& text) {
    if (auto* bar = find<StatusBarControl>(control, ControlKind::StatusBar)) bar->setPartText(part, text);
}

std::string Win32Window::statusPartText(const std::string& control, int part) {
    auto* bar = find<StatusBarControl>(control, ControlKind::StatusBar);
    return bar ? bar->partText(part) : std::string();
}

void Win32Window::setTimerInterval(const std::string& control, int milliseconds) {
    if (core_.closed() || !hwnd_) return;
    auto found = timers_.find(control);
    if (found == timers_.end()) return;
    Timer& timer = found->second;
    // An interval of zero or less stops the timer, and KillTimer is skipped when the timer is not
    // running.
    if (milliseconds <= 0) {
        if (timer.interval > 0) KillTimer(hwnd_, timer.id);
        timer.interval = 0;
        return;
    }
    // SetTimer with an id already in use resets that timer to the new interval; if it fails, the
    // stored interval is left as it was.
    if (SetTimer(hwnd_, timer.id, static_cast<UINT>(milliseconds), nullptr)) timer.interval = milliseconds;
}

int Win32Window::timerInterval(const std::string& control) {
    // After close every timer reads 0, matching destroyed, which stopped them all.
    if (core_.closed()) return 0;
    auto found = timers_.find(control);
    return found == timers_.end() ? 0 : found->second.interval;
}

void Win32Window::showTrayIcon(const std::string& iconBytes, const std::string& tooltip) {
    if (!hwnd_ || core_.closed()) return;
    // The icon's mouse actions arrive at windowProc as TrayMessage, and windowProc shows the icon
    // again after the task bar is recreated.
    tray_.show(hwnd_, TrayMessage, iconBytes, tooltip);
}

}  // namespace tarnwick
