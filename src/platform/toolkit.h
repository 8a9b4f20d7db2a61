#pragma once

// The window toolkit as the program sees it. Windows are described as data
// (a FormSpec per window) and each toolkit backend builds its native widgets
// from that description, so every window is laid out in one place for every
// platform. Controls are addressed by their names; "" names the window.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick {

enum class ControlKind {
    GroupBox,
    CheckBox,
    LinkLabel,
    Button,
    ListBox,
    ReportListView,
    StatusBar,
    Timer,                // never visible
    InterceptionControl,  // never visible
};

struct ColumnSpec {
    ColumnSpec() = default;
    ColumnSpec(std::string header, int width, std::string widestCell = {})
        : header(std::move(header)), width(width), widestCell(std::move(widestCell)) {}

    std::string header;
    int width = 0;
    // The widest cell text the column must show whole at its width; where
    // the list's font is too wide for it, the backend takes a smaller size.
    std::string widestCell;
};

struct ControlDescription {
    std::string name;
    ControlKind kind = ControlKind::GroupBox;
    std::string parent;  // "" for the window's client area
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    std::string caption;
    std::optional<std::uint32_t> textColour;  // 0xRRGGBB; caption colour of a group box
    bool linkFont = false;  // SimSun, 12 px characters, underlined, hand cursor
    bool takesFocus = false;
    std::vector<ColumnSpec> columns;  // report list view
    std::vector<int> statusParts;     // status bar part widths
};

struct FormSpec {
    std::string name;
    std::string caption;
    int width = 0;   // outer size, frame included
    int height = 0;
    bool visibleAtCreation = false;
    bool centred = true;
    bool sizeable = false;
    bool minimiseButton = false;
    bool maximiseButton = false;
    bool closeOnEsc = true;
    std::vector<ControlDescription> controls;

    const ControlDescription* find(const std::string& controlName) const {
        for (const auto& c : controls)
            if (c.name == controlName) return &c;
        return nullptr;
    }
};

struct Rect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

enum class Placement { Normal, Minimised, Maximised };

class Window;
using WindowHandler = std::function<void(Window&)>;

// A menu asked for on a row of a report list: a right-click on the row,
// which selects it first, or the menu key or Shift+F10 while the row is
// selected. screenX and screenY: where on the screen a menu for it opens.
struct RowContextEvent {
    int row = -1;
    int screenX = 0;
    int screenY = 0;
};
using RowContextHandler = std::function<void(Window&, const RowContextEvent&)>;

// Event bindings of one window's form.
struct FormEvents {
    WindowHandler created;      // runs before the window is handed back
    WindowHandler sizeChanged;
    WindowHandler moved;        // position or placement changed; minimising counts
    std::function<void(Window&, int kind)> trayIconEvent;
    std::map<std::string, WindowHandler> clicked;  // by control name
    std::map<std::string, WindowHandler> ticked;   // timers by name
    std::map<std::string, RowContextHandler> rowContextMenu;  // report lists by name
};

class Window {
public:
    virtual ~Window() = default;

    // Geometry: left and top relative to the parent's client area; for the
    // window ("") the outer size and the screen position.
    virtual Rect geometry(const std::string& control) = 0;
    virtual void setLeft(const std::string& control, int value) = 0;
    virtual void setTop(const std::string& control, int value) = 0;
    virtual void setWidth(const std::string& control, int value) = 0;
    virtual void setHeight(const std::string& control, int value) = 0;
    virtual void setParent(const std::string& control, const std::string& newParent) = 0;

    virtual bool isVisible() = 0;
    virtual void setVisible(bool visible) = 0;  // hiding also removes the task bar entry
    virtual Placement placement() = 0;
    virtual void restoreAndCentre() = 0;
    // Shows the window minimised: on the task bar, not on the screen.
    virtual void showMinimised() = 0;
    virtual void close() = 0;  // destroys the window
    virtual bool isClosed() = 0;

    // Check boxes; setting from code runs no click handler.
    virtual bool isChecked(const std::string& control) = 0;
    virtual void setChecked(const std::string& control, bool checked) = 0;

    // List boxes.
    virtual int listSelection(const std::string& control) = 0;  // -1 for none
    virtual void setListSelection(const std::string& control, int index) = 0;
    virtual int listCount(const std::string& control) = 0;
    virtual std::string listItem(const std::string& control, int index) = 0;
    virtual void setListItem(const std::string& control, int index, const std::string& text) = 0;
    virtual void appendListItem(const std::string& control, const std::string& text) = 0;
    virtual void deleteListItem(const std::string& control, int index) = 0;

    // Report list view: rows are only ever appended.
    virtual void appendReportRow(const std::string& control, const std::vector<std::string>& cells) = 0;
    virtual int reportRowCount(const std::string& control) = 0;
    virtual std::vector<std::string> reportRow(const std::string& control, int index) = 0;
    virtual int columnWidth(const std::string& control, int column) = 0;
    virtual void setColumnWidth(const std::string& control, int column, int width) = 0;

    // A menu of the items (plain texts) at a point of the screen, over this
    // window; returns when it has closed: the index of the item chosen, or
    // -1 when it was closed without a choice. Events go on being handled
    // while it is open.
    virtual int popupMenu(const std::vector<std::string>& items, int screenX, int screenY) = 0;

    // Status bar parts.
    virtual void setStatusPartWidth(const std::string& control, int part, int width) = 0;
    virtual void setStatusPartText(const std::string& control, int part, const std::string& text) = 0;
    virtual std::string statusPartText(const std::string& control, int part) = 0;

    // Timer: 0 stops it, a positive interval starts it.
    virtual void setTimerInterval(const std::string& control, int milliseconds) = 0;
    virtual int timerInterval(const std::string& control) = 0;

    // The notification-area icon (ICO bytes) with its tooltip; its mouse
    // events arrive as the window's trayIconEvent.
    virtual void showTrayIcon(const std::string& iconBytes, const std::string& tooltip) = 0;
};

class Toolkit {
public:
    virtual ~Toolkit() = default;

    // Creates a window from its form; `created` runs before this returns
    // (and may already have closed the window: see Window::isClosed).
    virtual std::unique_ptr<Window> loadWindow(const FormSpec& form, FormEvents events) = 0;
    // Loads a window modally over its owner; returns when it has been closed.
    virtual void loadModal(const FormSpec& form, FormEvents events, Window& owner) = 0;

    // Modal message box with the OK button only and no icon.
    virtual void messageBox(const std::string& text, const std::string& title) = 0;
    // Modal input box. On confirm `text` receives what the box holds and the
    // result is true; on cancel `text` keeps its value.
    virtual bool inputBox(const std::string& prompt, const std::string& title, std::string& text) = 0;

    // Puts the text on the desktop's clipboard, as the text to paste.
    virtual void setClipboardText(const std::string& text) = 0;

    // Whether the desktop has a notification area in which the icon can be
    // seen now. Asked each time the window would hide there: the area may
    // come or go while the program runs.
    virtual bool notificationAreaAvailable() = 0;

    // Dispatches every event waiting in the GUI thread's queue, then returns.
    virtual void processPendingEvents() = 0;
    // Runs the event loop until the window has been closed.
    virtual void runEventLoop(Window& mainWindow) = 0;
    // Thread-safe: runs fn on the GUI thread's event loop.
    virtual void postToGuiThread(std::function<void()> fn) = 0;
    // Calls onReadable on the GUI thread whenever the file descriptor (or
    // handle) can be read, until unwatchReadable.
    virtual void watchReadable(std::intptr_t handle, std::function<void()> onReadable) = 0;
    virtual void unwatchReadable(std::intptr_t handle) = 0;
};

}  // namespace tarnwick
