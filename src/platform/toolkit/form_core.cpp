/*
 * Works out, from a form's table of controls, which control each one is made in and an order that
 * makes every parent before its children. FormCore keeps the form, its events and the ready,
 * closed and running state, and every fire method checks that state before it hands the handler to
 * run. The rest computes a docked status bar's place, the font size a report list shrinks to, and
 * a menu item's escaped text.
 */
#include "platform/toolkit/form_core.h"

#include <set>

namespace tarnwick {

bool isOnScreen(ControlKind kind) {
    return kind != ControlKind::Timer && kind != ControlKind::InterceptionControl;
}

std::vector<PlacedControl> creationOrder(const FormSpec& form) {
    std::map<std::string, const ControlDescription*> byName;
    for (const ControlDescription& c : form.controls) byName.emplace(c.name, &c);

    // True only for the name of a control of the form whose kind shows on the screen; an empty or
    // unknown parent name gives false.
    auto holds = [&](const std::string& name) {
        const auto found = byName.find(name);
        return found != byName.end() && isOnScreen(found->second->kind);
    };
    // Following the parents up from the control leads back to it.
    auto inCircle = [&](const ControlDescription& c) {
        std::set<std::string> seen;
        // With A in B and B in A: from A, B is seen first, then A's own name comes up, so A is in
        // a circle; so is B, and both go on the client area.
        for (std::string up = c.parent; holds(up);) {
            if (up == c.name) return true;
            if (!seen.insert(up).second) return false;  // a circle further up, not through this one
            up = byName[up]->parent;
        }
        return false;
    };
    // With duplicate names, the last control of a name decides its entry here, while byName keeps
    // the first.
    std::map<std::string, std::string> parentOf;
    for (const ControlDescription& c : form.controls)
        parentOf[c.name] = holds(c.parent) && !inCircle(c) ? c.parent : std::string();

    // Parents first: a control is made once its parent has been. What is
    // left has no parent that could be made (only a form with two controls
    // of one name comes to that): it goes on the client area.
    std::vector<PlacedControl> order;
    std::set<std::string> made;
    std::vector<const ControlDescription*> waiting;
    for (const ControlDescription& c : form.controls) waiting.push_back(&c);
    // Each round makes every waiting control whose parent is made, counting parents made earlier
    // in the same round, and leaves the rest for the next round: with B in A listed before A,
    // round one makes A and round two makes B.
    while (!waiting.empty()) {
        std::vector<const ControlDescription*> later;
        for (const ControlDescription* c : waiting) {
            const std::string& parent = parentOf[c->name];
            if (!parent.empty() && !made.count(parent)) {
                later.push_back(c);
                continue;
            }
            order.push_back({c, parent});
            made.insert(c->name);
        }
        // A round that made nothing means the rest can never be made in a parent, and looping
        // again would never end.
        if (later.size() == waiting.size()) {
            for (const ControlDescription* c : later) order.push_back({c, std::string()});
            break;
        }
        waiting = std::move(later);
    }
    return order;
}

FormCore::FormCore(FormSpec form, FormEvents events) : form_(std::move(form)), events_(std::move(events)) {}

template <typename Fn>
void FormCore::run(Fn&& fn) {
    // The copy keeps the count alive when fn destroys this object, so the decrement after it still
    // has a counter to change.
    const std::shared_ptr<int> running = running_;
    ++*running;
    fn();  // may destroy this object: only the shared count after it
    --*running;
}

void FormCore::create(Window& window) {
    // Set before the created handler runs, so events it raises itself already reach their
    // handlers.
    ready_ = true;
    if (events_.created) fire(events_.created, window);
    // A created handler that closed the window keeps it hidden.
    if (!closed_ && form_.visibleAtCreation) window.setVisible(true);
}

void FormCore::fire(const WindowHandler& handler, Window& window) {
    if (!handler || !ready_ || closed_) return;
    run([&] { handler(window); });
}

// A control with no entry in the map raises nothing.
void FormCore::fireClicked(const std::string& control, Window& window) {
    const auto found = events_.clicked.find(control);
    if (found != events_.clicked.end()) fire(found->second, window);
}

void FormCore::fireTicked(const std::string& timer, Window& window) {
    const auto found = events_.ticked.find(timer);
    if (found != events_.ticked.end()) fire(found->second, window);
}

void FormCore::fireRowMenu(const std::string& control, Window& window, const RowContextEvent& event) {
    const auto found = events_.rowContextMenu.find(control);
    // The same conditions as fire, checked here because a row menu handler also takes the event.
    if (found == events_.rowContextMenu.end() || !found->second || !ready_ || closed_) return;
    const RowContextHandler& handler = found->second;
    run([&] { handler(window, event); });
}

void FormCore::fireTrayIcon(Window& window, int kind) {
    if (!events_.trayIconEvent || !ready_ || closed_) return;
    run([&] { events_.trayIconEvent(window, kind); });
}

Rect dockedStatusBar(int clientWidth, int clientHeight, int barHeight) {
    // For an 800 by 600 client area and a bar 22 high, the bar's top is at 600 - 22 = 578.
    return {0, clientHeight - barHeight, clientWidth, barHeight};
}

bool hasWidestCells(const std::vector<ColumnSpec>& columns) {
    for (const ColumnSpec& column : columns)
        if (!column.widestCell.empty()) return true;
    return false;
}

int fittedFontSize(const std::vector<ColumnSpec>& columns, int ownSize,
                   const std::function<int(const std::string& text, int size)>& textWidth,
                   const std::function<int(int columnWidth)>& room) {
    auto fits = [&](int size) {
        for (const ColumnSpec& column : columns) {
            // A column without widest text never limits the size.
            if (column.widestCell.empty()) continue;
            if (textWidth(column.widestCell, size) > room(column.width)) return false;
        }
        return true;
    };
    int size = ownSize;
    while (size > SmallestListFontSize && !fits(size)) --size;
    return size;
}

std::string menuItemText(const std::string& item) {
    std::string text;
    for (char c : item) {
        // Each & is written twice, so "A&B" becomes "A&&B".
        if (c == '&') text += '&';
        text += c;
    }
    return text;
}

}  // namespace tarnwick
