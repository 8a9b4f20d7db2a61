#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/memory/call_log.h"
#include "platform/toolkit.h"

namespace tarnwick {

class MemoryToolkit;

// A window held in memory: the geometry of every control from its form,
// visibility, placement, check states, list boxes, report rows, status
// texts, timers and parents. The test raises its events by the methods
// under "events".
class MemoryWindow : public Window {
public:
    MemoryWindow(MemoryToolkit& toolkit, FormSpec form, FormEvents events);
    // Runs the created event, then shows the window when its form says so.
    void created();
    ~MemoryWindow() override;

    Rect geometry(const std::string& control) override;
    void setLeft(const std::string& control, int value) override;
    void setTop(const std::string& control, int value) override;
    void setWidth(const std::string& control, int value) override;
    void setHeight(const std::string& control, int value) override;
    void setParent(const std::string& control, const std::string& newParent) override;

    bool isVisible() override { return visible_; }
    void setVisible(bool visible) override;
    Placement placement() override { return placement_; }
    void restoreAndCentre() override;
    void showMinimised() override;
    void close() override;
    bool isClosed() override { return closed_; }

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
    // Takes the toolkit's next queued menu choice (see MemoryToolkit).
    int popupMenu(const std::vector<std::string>& items, int screenX, int screenY) override;

    void setStatusPartWidth(const std::string& control, int part, int width) override;
    void setStatusPartText(const std::string& control, int part, const std::string& text) override;
    std::string statusPartText(const std::string& control, int part) override;

    void setTimerInterval(const std::string& control, int milliseconds) override;
    int timerInterval(const std::string& control) override;

    void showTrayIcon(const std::string& iconBytes, const std::string& tooltip) override;

    // --- events the test raises ---
    // A click: a check box first changes its state. False when nothing is bound.
    bool click(const std::string& control);
    // One tick of a running timer; false (and no handler) when it is stopped.
    bool tick(const std::string& timer);
    void trayIconEvent(int kind = 0);
    // The user minimises (placement minimised, then the moved event).
    void minimise();
    // The user moves the window to a screen position (then the moved event).
    void move(int left, int top);
    // The user maximises (placement maximised, then the moved event).
    void maximise();
    // The user resizes to an outer size (then the size-changed event).
    void resize(int width, int height);
    // The user asks for the menu of a report list's row (a right-click on
    // it, or the menu key on it): the row is selected, then the event comes
    // at a point of its own. False, and nothing happens, for a row the list
    // does not have or a list without a handler.
    bool rowContextMenu(const std::string& control, int row);

    // --- what the test reads ---
    const FormSpec& form() const { return form_; }
    std::string parentOf(const std::string& control);
    // The selected row of a report list, or -1.
    int reportSelection(const std::string& control);
    std::string trayIconImage() const { return trayIcon_; }
    std::string trayTooltip() const { return trayTooltip_; }
    bool hasTrayIcon() const { return hasTrayIcon_; }
    // Control names asked for that the form does not have.
    std::vector<std::string> unknownControls;

    static constexpr int ScreenWidth = 1024;
    static constexpr int ScreenHeight = 768;

private:
    friend class MemoryToolkit;

    struct ControlState {
        ControlKind kind = ControlKind::GroupBox;
        std::string parent;
        Rect rect;
        bool checked = false;
        std::vector<std::string> items;
        int selection = -1;
        std::vector<std::vector<std::string>> rows;
        int reportSelection = -1;
        std::vector<int> columnWidths;
        std::vector<int> partWidths;
        std::map<int, std::string> partTexts;
        int interval = 0;
    };

    ControlState* find(const std::string& control);
    void log(const std::string& entry);
    void centre();

    MemoryToolkit& toolkit_;
    FormSpec form_;
    FormEvents events_;
    std::map<std::string, ControlState> controls_;
    Rect outer_;
    bool visible_ = false;
    bool closed_ = false;
    Placement placement_ = Placement::Normal;
    bool hasTrayIcon_ = false;
    std::string trayIcon_;
    std::string trayTooltip_;
};

// A scripted answer of an input box.
struct InputAnswer {
    std::optional<std::string> text;  // nothing: the user cancels
    std::function<void()> whileOpen;  // runs inside the box's modal loop
};

// A toolkit in memory. Message and input boxes take queued answers (with
// none queued a message box is just closed and an input box cancelled);
// modal windows run a queued script and are then closed; the event loop runs
// posted work until the main window is closed or nothing is left.
class MemoryToolkit : public Toolkit {
public:
    std::unique_ptr<Window> loadWindow(const FormSpec& form, FormEvents events) override;
    void loadModal(const FormSpec& form, FormEvents events, Window& owner) override;
    void messageBox(const std::string& text, const std::string& title) override;
    bool inputBox(const std::string& prompt, const std::string& title, std::string& text) override;
    void setClipboardText(const std::string& text) override;
    bool notificationAreaAvailable() override;
    void processPendingEvents() override;
    void runEventLoop(Window& mainWindow) override;
    void postToGuiThread(std::function<void()> fn) override;
    void watchReadable(std::intptr_t handle, std::function<void()> onReadable) override;
    void unwatchReadable(std::intptr_t handle) override;

    SharedCallLog log = std::make_shared<CallLog>();

    struct Message {
        std::string text;
        std::string title;
    };
    std::vector<Message> messages;  // every message box shown
    struct Input {
        std::string prompt;
        std::string title;
        std::string initialText;
    };
    std::vector<Input> inputs;  // every input box shown

    bool notificationArea = true;    // the answer to notificationAreaAvailable
    int notificationAreaQuestions = 0;

    std::deque<std::function<void()>> messageBoxActions;  // run inside the next message boxes
    std::deque<InputAnswer> inputAnswers;
    // Popup menus: each takes the next queued choice, the text of the item
    // to choose ("" closes the menu without a choice; with none queued it is
    // closed so too). A choice that names no item of the menu closes it
    // without a choice and is kept in missedMenuChoices.
    std::deque<std::string> menuChoices;
    struct Menu {
        std::vector<std::string> items;
        int screenX = 0;
        int screenY = 0;
    };
    std::vector<Menu> menus;  // every popup menu shown
    std::vector<std::string> missedMenuChoices;
    std::function<void()> whileMenuOpen;  // runs inside each menu's loop
    std::string clipboard;
    std::deque<std::function<void(MemoryWindow&)>> modalScripts;  // one per modal window
    std::deque<std::function<void()>> posted;
    std::function<void()> onProcessPendingEvents;  // runs at every dispatch
    int pendingEventsDispatches = 0;
    std::map<std::intptr_t, std::function<void()>> watched;

    // The windows alive now, in order of loading.
    std::vector<MemoryWindow*> windows;
    MemoryWindow* findWindow(const std::string& formName);
};

}  // namespace tarnwick
