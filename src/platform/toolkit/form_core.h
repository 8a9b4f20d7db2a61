#pragma once

// What every window toolkit does the same way, with no toolkit in it: the
// parent each control of a form is made in and the order they are made in,
// the table of a window's controls, the raising of its events, the place of
// a docked status bar, the size at which a list's font fits its columns and
// the text of a menu item.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/toolkit.h"

namespace tarnwick {

// A control of a form and the control it is made in ("" for the window's
// client area).
struct PlacedControl {
    const ControlDescription* control = nullptr;
    std::string parent;
};

// The form's controls, each after its parent whatever the order of the
// table. A control goes on the client area when its parent is not another
// control of the form or has nothing on the screen (a timer, the
// interception control), and when following the parents up from it leads
// back to it.
std::vector<PlacedControl> creationOrder(const FormSpec& form);

// Whether controls of this kind show on the screen (and so can hold others).
bool isOnScreen(ControlKind kind);

// A window's controls by name, each with its kind and what the toolkit made
// for it.
template <typename Native>
class ControlTable {
public:
    Native& add(const std::string& name, ControlKind kind, Native native) {
        Entry& entry = entries_[name];
        entry.kind = kind;
        entry.native = std::move(native);
        return entry.native;
    }
    // The control of that name, when it is of that kind.
    Native* find(const std::string& name, ControlKind kind) {
        const auto found = entries_.find(name);
        return found == entries_.end() || found->second.kind != kind ? nullptr : &found->second.native;
    }
    const Native* find(const std::string& name, ControlKind kind) const {
        const auto found = entries_.find(name);
        return found == entries_.end() || found->second.kind != kind ? nullptr : &found->second.native;
    }
    // The control of that name, of any kind.
    Native* find(const std::string& name) {
        const auto found = entries_.find(name);
        return found == entries_.end() ? nullptr : &found->second.native;
    }
    const Native* find(const std::string& name) const {
        const auto found = entries_.find(name);
        return found == entries_.end() ? nullptr : &found->second.native;
    }
    // fn(name, kind, native) for every control of the kind.
    template <typename Fn>
    void forEachOf(ControlKind kind, Fn&& fn) {
        for (auto& [name, entry] : entries_)
            if (entry.kind == kind) fn(name, entry.native);
    }
    void clear() { entries_.clear(); }

private:
    struct Entry {
        ControlKind kind = ControlKind::GroupBox;
        Native native{};
    };
    std::map<std::string, Entry> entries_;
};

// One window's form and events. Events are raised only once the window is
// ready (its created event has begun) and while it is open. Handlers nest,
// and one may close the window or even destroy its object: nothing of the
// object is touched after a handler has returned.
class FormCore {
public:
    FormCore(FormSpec form, FormEvents events);

    const FormSpec& form() const { return form_; }
    const FormEvents& events() const { return events_; }
    bool ready() const { return ready_; }
    bool closed() const { return closed_; }
    void setClosed() { closed_ = true; }
    // Handlers of this window running now, nested ones counted.
    int running() const { return *running_; }

    // Runs the created event, then shows the window when the form says so.
    void create(Window& window);
    void fire(const WindowHandler& handler, Window& window);
    void fireClicked(const std::string& control, Window& window);
    void fireTicked(const std::string& timer, Window& window);
    void fireRowMenu(const std::string& control, Window& window, const RowContextEvent& event);
    void fireTrayIcon(Window& window, int kind);

private:
    // Runs fn as one handler, counted in `running`.
    template <typename Fn>
    void run(Fn&& fn);

    FormSpec form_;
    FormEvents events_;
    bool ready_ = false;
    bool closed_ = false;
    // Shared with the handlers running, so that the count can be taken down
    // after a handler that destroyed this object.
    std::shared_ptr<int> running_ = std::make_shared<int>(0);
};

// Where a status bar on the window's client area lies: along its bottom
// edge, as wide as it, at the bar's own height.
Rect dockedStatusBar(int clientWidth, int clientHeight, int barHeight);

// The smallest size a list's font is taken at to fit its columns.
inline constexpr int SmallestListFontSize = 6;  // pixels

// The size a report list's font is taken at: its own size where every
// column's widest text (ColumnSpec::widestCell) fits the room the column
// leaves it, else the largest smaller size at which they all fit, but never
// below SmallestListFontSize. textWidth(text, size): the width of the text
// in the list's font at that size; room(columnWidth): what a cell of that
// width leaves its text.
int fittedFontSize(const std::vector<ColumnSpec>& columns, int ownSize,
                   const std::function<int(const std::string& text, int size)>& textWidth,
                   const std::function<int(int columnWidth)>& room);

// Whether any column names its widest text.
bool hasWidestCells(const std::vector<ColumnSpec>& columns);

// A menu item's text as the native menus take it: "&" marks the next letter
// as the item's key there, so a plain "&" is doubled.
std::string menuItemText(const std::string& item);

}  // namespace tarnwick
