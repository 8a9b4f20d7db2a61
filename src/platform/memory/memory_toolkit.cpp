#include "platform/memory/memory_toolkit.h"

#include <algorithm>

#include "platform/toolkit/form_core.h"

namespace tarnwick {

MemoryWindow::MemoryWindow(MemoryToolkit& toolkit, FormSpec form, FormEvents events)
    : toolkit_(toolkit), form_(std::move(form)), events_(std::move(events)) {
    outer_.width = form_.width;
    outer_.height = form_.height;
    centre();
    // Each control in the parent a toolkit makes it in.
    for (const PlacedControl& placed : creationOrder(form_)) {
        const ControlDescription& described = *placed.control;
        ControlState& c = controls_[described.name];
        c.kind = described.kind;
        c.parent = placed.parent;
        c.rect = {described.left, described.top, described.width, described.height};
        for (const auto& column : described.columns) c.columnWidths.push_back(column.width);
        c.partWidths = described.statusParts;
    }
    toolkit_.windows.push_back(this);
}

MemoryWindow::~MemoryWindow() {
    auto& all = toolkit_.windows;
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

MemoryWindow::ControlState* MemoryWindow::find(const std::string& control) {
    const auto found = controls_.find(control);
    if (found == controls_.end()) {
        unknownControls.push_back(control);
        return nullptr;
    }
    // A closed window answers with nothing, as a toolkit's does.
    return closed_ ? nullptr : &found->second;
}

void MemoryWindow::created() {
    const WindowHandler handler = events_.created;
    if (handler) handler(*this);
    // Shown after its created event, as a toolkit does, unless that closed it.
    if (!closed_ && form_.visibleAtCreation) visible_ = true;
}

void MemoryWindow::log(const std::string& entry) { toolkit_.log->add(entry); }

void MemoryWindow::centre() {
    outer_.left = (ScreenWidth - outer_.width) / 2;
    outer_.top = (ScreenHeight - outer_.height) / 2;
}

Rect MemoryWindow::geometry(const std::string& control) {
    if (control.empty()) return closed_ ? Rect{} : outer_;
    const ControlState* c = find(control);
    return c ? c->rect : Rect{};
}

void MemoryWindow::setLeft(const std::string& control, int value) {
    log("setLeft " + control + " " + std::to_string(value));
    if (control.empty()) outer_.left = value;
    else if (auto* c = find(control)) c->rect.left = value;
}

void MemoryWindow::setTop(const std::string& control, int value) {
    log("setTop " + control + " " + std::to_string(value));
    if (control.empty()) outer_.top = value;
    else if (auto* c = find(control)) c->rect.top = value;
}

void MemoryWindow::setWidth(const std::string& control, int value) {
    log("setWidth " + control + " " + std::to_string(value));
    if (control.empty()) outer_.width = value;
    else if (auto* c = find(control)) c->rect.width = value;
}

void MemoryWindow::setHeight(const std::string& control, int value) {
    log("setHeight " + control + " " + std::to_string(value));
    if (control.empty()) outer_.height = value;
    else if (auto* c = find(control)) c->rect.height = value;
}

void MemoryWindow::setParent(const std::string& control, const std::string& newParent) {
    log("setParent " + control + " " + newParent);
    // A parent the form does not have takes nothing.
    if (!newParent.empty() && !controls_.count(newParent)) {
        unknownControls.push_back(newParent);
        return;
    }
    if (auto* c = find(control)) c->parent = newParent;
}

std::string MemoryWindow::parentOf(const std::string& control) {
    const auto* c = find(control);
    return c ? c->parent : std::string();
}

void MemoryWindow::setVisible(bool visible) {
    log(std::string("setVisible ") + (visible ? "1" : "0"));
    visible_ = visible;
}

void MemoryWindow::restoreAndCentre() {
    log("restoreAndCentre");
    placement_ = Placement::Normal;
    centre();
}

void MemoryWindow::showMinimised() {
    log("showMinimised");
    visible_ = true;
    placement_ = Placement::Minimised;
}

void MemoryWindow::close() {
    log("close " + form_.name);
    closed_ = true;
    visible_ = false;
}

bool MemoryWindow::isChecked(const std::string& control) {
    const auto* c = find(control);
    return c && c->checked;
}

void MemoryWindow::setChecked(const std::string& control, bool checked) {
    log("setChecked " + control + " " + (checked ? "1" : "0"));
    if (auto* c = find(control)) c->checked = checked;
}

int MemoryWindow::listSelection(const std::string& control) {
    const auto* c = find(control);
    return c ? c->selection : -1;
}

void MemoryWindow::setListSelection(const std::string& control, int index) {
    if (auto* c = find(control))
        c->selection = index >= 0 && index < static_cast<int>(c->items.size()) ? index : -1;
}

int MemoryWindow::listCount(const std::string& control) {
    const auto* c = find(control);
    return c ? static_cast<int>(c->items.size()) : 0;
}

std::string MemoryWindow::listItem(const std::string& control, int index) {
    const auto* c = find(control);
    if (!c || index < 0 || index >= static_cast<int>(c->items.size())) return {};
    return c->items[static_cast<std::size_t>(index)];
}

void MemoryWindow::setListItem(const std::string& control, int index, const std::string& text) {
    auto* c = find(control);
    if (!c || index < 0 || index >= static_cast<int>(c->items.size())) return;
    c->items[static_cast<std::size_t>(index)] = text;
}

void MemoryWindow::appendListItem(const std::string& control, const std::string& text) {
    if (auto* c = find(control)) c->items.push_back(text);
}

void MemoryWindow::deleteListItem(const std::string& control, int index) {
    auto* c = find(control);
    if (!c || index < 0 || index >= static_cast<int>(c->items.size())) return;
    c->items.erase(c->items.begin() + index);
    // Like a real list box: the selection goes with the deleted item.
    if (c->selection == index) c->selection = -1;
    else if (c->selection > index) --c->selection;
}

void MemoryWindow::appendReportRow(const std::string& control, const std::vector<std::string>& cells) {
    // One cell per column, as a list keeps them: missing ones empty, more dropped.
    if (auto* c = find(control)) {
        std::vector<std::string> row = cells;
        row.resize(c->columnWidths.size());
        c->rows.push_back(std::move(row));
    }
}

int MemoryWindow::reportRowCount(const std::string& control) {
    const auto* c = find(control);
    return c ? static_cast<int>(c->rows.size()) : 0;
}

std::vector<std::string> MemoryWindow::reportRow(const std::string& control, int index) {
    const auto* c = find(control);
    if (!c || index < 0 || index >= static_cast<int>(c->rows.size())) return {};
    return c->rows[static_cast<std::size_t>(index)];
}

int MemoryWindow::popupMenu(const std::vector<std::string>& items, int screenX, int screenY) {
    log("popupMenu " + std::to_string(items.size()));
    toolkit_.menus.push_back({items, screenX, screenY});
    if (toolkit_.whileMenuOpen) toolkit_.whileMenuOpen();
    if (toolkit_.menuChoices.empty()) return -1;
    const std::string choice = std::move(toolkit_.menuChoices.front());
    toolkit_.menuChoices.pop_front();
    if (choice.empty()) return -1;
    const auto found = std::find(items.begin(), items.end(), choice);
    if (found == items.end()) {
        toolkit_.missedMenuChoices.push_back(choice);
        return -1;
    }
    return static_cast<int>(found - items.begin());
}

int MemoryWindow::reportSelection(const std::string& control) {
    const auto* c = find(control);
    return c ? c->reportSelection : -1;
}

int MemoryWindow::columnWidth(const std::string& control, int column) {
    const auto* c = find(control);
    if (!c || column < 0 || column >= static_cast<int>(c->columnWidths.size())) return 0;
    return c->columnWidths[static_cast<std::size_t>(column)];
}

void MemoryWindow::setColumnWidth(const std::string& control, int column, int width) {
    log("setColumnWidth " + control + " " + std::to_string(column) + " " + std::to_string(width));
    auto* c = find(control);
    if (!c || column < 0 || column >= static_cast<int>(c->columnWidths.size())) return;
    c->columnWidths[static_cast<std::size_t>(column)] = width;
}

void MemoryWindow::setStatusPartWidth(const std::string& control, int part, int width) {
    log("setStatusPartWidth " + control + " " + std::to_string(part) + " " + std::to_string(width));
    auto* c = find(control);
    if (!c || part < 0) return;
    if (static_cast<std::size_t>(part) >= c->partWidths.size()) c->partWidths.resize(static_cast<std::size_t>(part) + 1);
    c->partWidths[static_cast<std::size_t>(part)] = width;
}

void MemoryWindow::setStatusPartText(const std::string& control, int part, const std::string& text) {
    log("setStatusPartText " + control + " " + std::to_string(part) + " " + text);
    if (auto* c = find(control)) c->partTexts[part] = text;
}

std::string MemoryWindow::statusPartText(const std::string& control, int part) {
    auto* c = find(control);
    if (!c) return {};
    const auto found = c->partTexts.find(part);
    return found == c->partTexts.end() ? std::string() : found->second;
}

void MemoryWindow::setTimerInterval(const std::string& control, int milliseconds) {
    log("setTimerInterval " + control + " " + std::to_string(milliseconds));
    auto* c = find(control);
    if (c && c->kind == ControlKind::Timer) c->interval = milliseconds;
}

int MemoryWindow::timerInterval(const std::string& control) {
    const auto* c = find(control);
    return c ? c->interval : 0;
}

void MemoryWindow::showTrayIcon(const std::string& iconBytes, const std::string& tooltip) {
    log("showTrayIcon " + tooltip);
    hasTrayIcon_ = true;
    trayIcon_ = iconBytes;
    trayTooltip_ = tooltip;
}

bool MemoryWindow::click(const std::string& control) {
    if (closed_) return false;
    auto* c = find(control);
    if (!c) return false;
    if (c->kind == ControlKind::CheckBox) c->checked = !c->checked;
    const auto handler = events_.clicked.find(control);
    if (handler == events_.clicked.end() || !handler->second) return false;
    handler->second(*this);
    return true;
}

bool MemoryWindow::tick(const std::string& timer) {
    if (closed_) return false;
    auto* c = find(timer);
    if (!c || c->interval <= 0) return false;
    const auto handler = events_.ticked.find(timer);
    if (handler == events_.ticked.end() || !handler->second) return false;
    handler->second(*this);
    return true;
}

void MemoryWindow::trayIconEvent(int kind) {
    if (!closed_ && events_.trayIconEvent) events_.trayIconEvent(*this, kind);
}

void MemoryWindow::minimise() {
    if (closed_) return;
    placement_ = Placement::Minimised;
    if (events_.moved) events_.moved(*this);
}

void MemoryWindow::move(int left, int top) {
    if (closed_) return;
    outer_.left = left;
    outer_.top = top;
    if (events_.moved) events_.moved(*this);
}

void MemoryWindow::maximise() {
    if (closed_) return;
    placement_ = Placement::Maximised;
    outer_.left = 0;
    outer_.top = 0;
    outer_.width = ScreenWidth;
    outer_.height = ScreenHeight;
    if (events_.moved) events_.moved(*this);
    if (events_.sizeChanged) events_.sizeChanged(*this);
}

void MemoryWindow::resize(int width, int height) {
    if (closed_) return;
    outer_.width = width;
    outer_.height = height;
    if (events_.sizeChanged) events_.sizeChanged(*this);
}

bool MemoryWindow::rowContextMenu(const std::string& control, int row) {
    if (closed_) return false;
    auto* c = find(control);
    if (!c || row < 0 || row >= static_cast<int>(c->rows.size())) return false;
    c->reportSelection = row;
    const auto handler = events_.rowContextMenu.find(control);
    if (handler == events_.rowContextMenu.end() || !handler->second) return false;
    // A point inside the list, on the row.
    const RowContextEvent event{row, outer_.left + c->rect.left + 20, outer_.top + c->rect.top + 20 + row * 16};
    handler->second(*this, event);
    return true;
}

std::unique_ptr<Window> MemoryToolkit::loadWindow(const FormSpec& form, FormEvents events) {
    log->add("loadWindow " + form.name);
    auto window = std::make_unique<MemoryWindow>(*this, form, std::move(events));
    window->created();
    return window;
}

void MemoryToolkit::loadModal(const FormSpec& form, FormEvents events, Window& owner) {
    const auto* ownerWindow = dynamic_cast<MemoryWindow*>(&owner);
    log->add("loadModal " + form.name + " over " + (ownerWindow ? ownerWindow->form().name : std::string("?")));
    MemoryWindow window(*this, form, std::move(events));
    window.created();
    if (!modalScripts.empty() && !window.isClosed()) {
        auto script = std::move(modalScripts.front());
        modalScripts.pop_front();
        script(window);
    }
    if (!window.isClosed()) window.close();
}

void MemoryToolkit::messageBox(const std::string& text, const std::string& title) {
    log->add("messageBox " + title + ": " + text);
    messages.push_back({text, title});
    if (!messageBoxActions.empty()) {
        auto action = std::move(messageBoxActions.front());
        messageBoxActions.pop_front();
        if (action) action();
    }
}

bool MemoryToolkit::inputBox(const std::string& prompt, const std::string& title, std::string& text) {
    log->add("inputBox " + title);
    inputs.push_back({prompt, title, text});
    if (inputAnswers.empty()) return false;
    InputAnswer answer = std::move(inputAnswers.front());
    inputAnswers.pop_front();
    if (answer.whileOpen) answer.whileOpen();
    if (!answer.text) return false;
    text = *answer.text;
    return true;
}

void MemoryToolkit::setClipboardText(const std::string& text) {
    log->add("setClipboardText " + text);
    clipboard = text;
}

bool MemoryToolkit::notificationAreaAvailable() {
    log->add(std::string("notificationAreaAvailable ") + (notificationArea ? "1" : "0"));
    ++notificationAreaQuestions;
    return notificationArea;
}

void MemoryToolkit::processPendingEvents() {
    ++pendingEventsDispatches;
    static thread_local bool inside = false;
    if (inside || !onProcessPendingEvents) return;
    inside = true;
    onProcessPendingEvents();
    inside = false;
}

void MemoryToolkit::runEventLoop(Window& mainWindow) {
    log->add("runEventLoop");
    while (!mainWindow.isClosed() && !posted.empty()) {
        auto work = std::move(posted.front());
        posted.pop_front();
        if (work) work();
    }
    log->add("eventLoopEnded");
}

void MemoryToolkit::postToGuiThread(std::function<void()> fn) { posted.push_back(std::move(fn)); }

void MemoryToolkit::watchReadable(std::intptr_t handle, std::function<void()> onReadable) {
    watched[handle] = std::move(onReadable);
}

void MemoryToolkit::unwatchReadable(std::intptr_t handle) { watched.erase(handle); }

MemoryWindow* MemoryToolkit::findWindow(const std::string& formName) {
    for (auto* w : windows)
        if (w->form().name == formName) return w;
    return nullptr;
}

}  // namespace tarnwick
