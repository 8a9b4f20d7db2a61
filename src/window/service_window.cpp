/*
 * Connects the window program's main window and rules window to the service's session. start opens
 * the session with callbacks for state, list changes, log rows and the session's end; later clicks
 * become operations on the session, whose answer callbacks turn each outcome into a notice. Once a
 * failed open, a startup fault or the session's end sets ending_, the state, row and end
 * callbacks, the answers and the operations all stop. Answers hold only a weak reference to the
 * alive_ token, so one that comes after the object is destroyed does nothing. Whenever the lists
 * change, the rules window is refilled from the session's lists, and its selection is kept where
 * that can be done.
 */
#include "window/service_window.h"

#include <utility>
#include <vector>

#include "app/startup.h"
#include "settings/maker_site.h"
#include "settings/settings.h"
#include "settings/update_checker.h"
#include "ui/forms.h"
#include "ui/main_window.h"
#include "ui/rules_window.h"
#include "ui/tray_icon.h"

namespace tarnwick {

// Maps an outcome to the notice that tell shows. Done and EmptyEntry give an empty message, which
// tell treats as no box at all. The final return covers a value outside the listed cases.
OutcomeNotice outcomeNotice(OperationOutcome outcome) {
    switch (outcome) {
        case OperationOutcome::Done:
        case OperationOutcome::EmptyEntry:  // never sent: an empty input adds nothing
            return {};
        case OperationOutcome::EntryChanged:
            return {EntryChangedMessage, NoticeTitle};
        case OperationOutcome::EntryTooLong:
            return {EntryTooLongMessage, NoticeTitle};
        case OperationOutcome::SaveFailed:
            return {SaveFailedMessage, NoticeTitle};
        case OperationOutcome::AutostartNotProtected:
            // As the settings have always said it.
            return {AutostartNotProtectedMessage, MakerTitle};
        case OperationOutcome::Unavailable:
            return {ServiceUnavailableMessage, NoticeTitle};
    }
    return {};
}

// Only references to toolkit and os are kept, so both must outlive the window; options is moved
// in.
ServiceWindow::ServiceWindow(Toolkit& toolkit, OsServices& os, Options options)
    : toolkit_(toolkit), os_(os), options_(std::move(options)) {}

ServiceWindow::~ServiceWindow() = default;

// The order matters: visibility first, then the one-window claim, then the status-bar labels, then
// the session. Each failure shows its box, closes the main window and returns with session_ still
// empty, so every later click and operation does nothing.
void ServiceWindow::start(Window& mainWindow, BlockLogSink& blockLog) {
    // These are stored before anything can fail, because onState, the row callback and endWith
    // reach the windows through them.
    main_ = &mainWindow;
    blockLog_ = &blockLog;

    // With an argument (autostart) the window starts hidden, with the
    // notification-area icon as its only sign; where the desktop has no
    // notification area it starts minimised instead, or nothing could open it.
    if (os_.commandLineArguments().empty()) mainWindow.setVisible(true);
    else if (!toolkit_.notificationAreaAvailable()) mainWindow.showMinimised();

    // An empty claimWindow makes no claim, and the start goes on.
    if (options_.claimWindow && !options_.claimWindow()) {
        toolkit_.messageBox(AlreadyRunningMessage, MakerTitle);
        mainWindow.close();
        return;
    }

    // Each label is moved into the status bar and placed at top 5 within it.
    for (const char* label : {"标签1", "标签2", "标签4"}) {
        mainWindow.setParent(label, StatusBarControl);
        mainWindow.setTop(label, 5);
    }

    // These callbacks capture this directly and carry no alive_ token, unlike the answers; the
    // session that holds them is owned through session_.
    SessionEvents events;
    events.stateChanged = [this](const ServiceState& state) { onState(state); };
    events.listChanged = [this](ListKind) { fillRulesWindow(); };
    // Rows that arrive once the window has begun to end are dropped, not appended.
    events.row = [this](const LogRow& row) {
        if (!ending_) blockLog_->appendRow({row.time, row.caller, row.content, row.status, row.host, row.byPath});
    };
    events.ended = [this](SessionEnd why, const std::string& message) { onEnded(why, message); };
    // A missing opener counts as NotRunning, because a default ServiceOpening has no session and
    // reach NotRunning.
    ServiceOpening opening = options_.open ? options_.open(std::move(events)) : ServiceOpening{};
    // Reached without a session also fails. Only NotPermitted has its own message; any other reach
    // shows the not-running one.
    if (opening.reach != ServiceReach::Reached || !opening.session) {
        // Set before the modal box, so any event the loop delivers while the box is up is ignored.
        ending_ = true;
        toolkit_.messageBox(opening.reach == ServiceReach::NotPermitted ? NotPermittedMessage
                                                                         : ServiceNotRunningMessage,
                            MakerTitle);
        mainWindow.close();
        return;
    }
    // Only from here on do the click handlers and operations, which all check session_ first,
    // reach the service.
    session_ = std::move(opening.session);
}

// Handles each state the service sends. A non-empty startupFault ends the window. Otherwise the
// data date is copied for the update check, both check boxes follow the service, and the status
// bar shows the date. The timer and the tray icon are set up only on the first state.
void ServiceWindow::onState(const ServiceState& state) {
    // isClosed covers a main window the user has closed while the session still runs.
    if (ending_ || !main_ || main_->isClosed()) return;
    if (!state.startupFault.empty()) {
        // As a failed start has always ended: the message, the maker's page,
        // the end. The service goes on without filtering.
        ending_ = true;
        if (rules_ && !rules_->isClosed()) rules_->close();
        toolkit_.messageBox(state.startupFault, MakerTitle);
        os_.openWebAddress(options_.makerSite + MakerPagePath);
        main_->close();
        return;
    }
    // dataDate points at WindowProgram's dataDate_, the same string the update checker is given to
    // compare.
    if (options_.dataDate) *options_.dataDate = state.dataDate;
    applySettings(state);
    main_->setStatusPartText(StatusBarControl, 0, StatusTextPrefix + state.dataDate);
    // Later states stop here, so the tray icon is shown once and the timer interval is set at most
    // once.
    if (stateSeen_) return;
    stateSeen_ = true;
    // The update setting counts as the window starts; a later change of it
    // counts from the next start.
    if (state.updateNotice) main_->setTimerInterval(UpdateTimer, UpdateTimerInterval);
    main_->showTrayIcon(trayIconBytes(), TrayTooltip);
}

// Called on every state and after each autostart answer, so a box the user clicked shows whatever
// value the session's state holds afterwards.
void ServiceWindow::applySettings(const ServiceState& state) {
    main_->setChecked(AutostartCheckBox, state.autostart);
    main_->setChecked(UpdateCheckBox, state.updateNotice);
}

// A Refused end that carries a message shows that message. Any other end, or a Refused end without
// a message, shows ServiceStoppedMessage. Nothing is shown when the window is already ending.
void ServiceWindow::onEnded(SessionEnd why, const std::string& message) {
    if (ending_) return;
    endWith(why == SessionEnd::Refused && !message.empty() ? message : std::string(ServiceStoppedMessage));
}

// ending_ is set first so that no state or row reaches the windows while the modal box is up. The
// rules window is closed before the box; the main window is closed only if it is still open.
void ServiceWindow::endWith(const std::string& message) {
    ending_ = true;
    if (rules_ && !rules_->isClosed()) rules_->close();
    toolkit_.messageBox(message, MakerTitle);
    if (main_ && !main_->isClosed()) main_->close();
}

// Builds the completion callback for an operation. It holds only a weak_ptr to alive_, so if the
// ServiceWindow is destroyed before the service answers, lock() fails and the outcome is dropped
// instead of reaching a destroyed object.
ServiceSession::Answer ServiceWindow::answer() {
    std::weak_ptr<ServiceWindow*> alive = alive_;
    return [alive](OperationOutcome outcome) {
        if (const auto self = alive.lock()) (*self)->tell(outcome);
    };
}

// Nothing is shown while ending, or for outcomes such as Done that map to an empty message.
void ServiceWindow::tell(OperationOutcome outcome) {
    if (ending_) return;
    const OutcomeNotice notice = outcomeNotice(outcome);
    if (!notice.message.empty()) toolkit_.messageBox(notice.message, notice.title);
}

// The handlers capture this, so the ServiceWindow must outlive the controls that call them.
ChangesElsewhere ServiceWindow::changes() {
    ChangesElsewhere c;
    c.openRulesWindow = [this](Window& owner) { openRulesWindow(owner); };
    c.putHostOn = [this](ListKind kind, const std::string& host) { putHostOn(kind, host); };
    c.autostartClicked = [this](Window& w) { onAutostartClicked(w); };
    c.updateClicked = [this](Window& w) { onUpdateClicked(w); };
    return c;
}

// Sends the box's new value. Instead of answer(), it uses its own callback with the same weak
// alive_ token, so that the boxes can be refreshed from the session before the notice.
void ServiceWindow::onAutostartClicked(Window& mainWindow) {
    if (!session_ || ending_) return;
    const bool on = mainWindow.isChecked(AutostartCheckBox);
    std::weak_ptr<ServiceWindow*> alive = alive_;
    session_->changeSetting(ServiceSetting::Autostart, on, [alive](OperationOutcome outcome) {
        const auto self = alive.lock();
        if (!self) return;
        ServiceWindow& window = **self;
        // The boxes show what the service keeps, whatever the answer.
        if (window.session_ && window.session_->state() && window.main_ && !window.main_->isClosed())
            window.applySettings(*window.session_->state());
        window.tell(outcome);
    });
}

// Uses the plain answer(), so this box is not refreshed from the service after the answer.
void ServiceWindow::onUpdateClicked(Window& mainWindow) {
    if (!session_ || ending_) return;
    // The timer is left alone: the change counts from the next start.
    session_->changeSetting(ServiceSetting::UpdateNotice, mainWindow.isChecked(UpdateCheckBox), answer());
}

// While there is no session or the window is ending, the click does nothing.
void ServiceWindow::putHostOn(ListKind kind, const std::string& host) {
    if (session_ && !ending_) session_->putHostOn(kind, host, answer());
}

void ServiceWindow::addEntry(ListKind kind, const std::string& text) {
    if (session_ && !ending_) session_->addEntry(kind, text, answer());
}

// A negative position, which is how a list box reports no selection, is dropped before the cast to
// uint32 so it cannot wrap to a huge index. The text as shown goes along, so a changed entry can
// be reported as EntryChanged.
void ServiceWindow::modifyEntry(ListKind kind, int position, const std::string& text, const std::string& newText) {
    if (session_ && !ending_ && position >= 0)
        session_->modifyEntry(kind, static_cast<std::uint32_t>(position), text, newText, answer());
}

// The same guard as modifyEntry: no session, ending or a negative position sends nothing.
void ServiceWindow::deleteEntry(ListKind kind, int position, const std::string& text) {
    if (session_ && !ending_ && position >= 0)
        session_->deleteEntry(kind, static_cast<std::uint32_t>(position), text, answer());
}

// Opens the rules window modally and clears rules_ right after loadModal returns. The early return
// while rules_ is set keeps a second rules window from opening over the first.
void ServiceWindow::openRulesWindow(Window& owner) {
    if (!session_ || ending_ || rules_) return;
    FormEvents events;
    // rules_ is set only in the created event, and the lists are filled at once instead of waiting
    // for the next list change.
    events.created = [this](Window& w) {
        rules_ = &w;
        fillRulesWindow();
    };
    // The same three handlers are bound for each list; each looks its panel up again by kind when
    // clicked.
    for (ListKind kind : {ListKind::White, ListKind::Black}) {
        const ListPanel& panel = listPanel(kind);
        events.clicked[panel.addButton] = [this, kind](Window&) {
            const ListPanel& p = listPanel(kind);
            std::string text;
            toolkit_.inputBox(inputPrompt(p), p.inputTitle, text);
            // An empty text, which is also what a cancelled input box leaves here, adds nothing.
            if (!text.empty()) addEntry(kind, text);
        };
        events.clicked[panel.modifyButton] = [this, kind](Window& w) {
            const ListPanel& p = listPanel(kind);
            // A selection of -1 means that no entry is selected.
            const int selected = w.listSelection(p.listBox);
            if (selected < 0) {
                toolkit_.messageBox(SelectToModifyMessage, NoticeTitle);
                return;
            }
            // The entry as it was chosen: if another window changes it
            // while the box is open, the service says so.
            const std::string chosen = w.listItem(p.listBox, selected);
            std::string text = chosen;
            toolkit_.inputBox(inputPrompt(p), p.inputTitle, text);
            if (text.empty() || text == chosen) return;  // cancelled, or nothing changed
            modifyEntry(kind, selected, chosen, text);
        };
        events.clicked[panel.deleteButton] = [this, kind](Window& w) {
            const ListPanel& p = listPanel(kind);
            const int selected = w.listSelection(p.listBox);
            if (selected < 0) {
                toolkit_.messageBox(SelectToDeleteMessage, NoticeTitle);
                return;
            }
            // Deletion asks for no confirmation; the shown text goes along with the position.
            deleteEntry(kind, selected, w.listItem(p.listBox, selected));
        };
    }
    toolkit_.loadModal(rulesWindowForm(), std::move(events), owner);
    rules_ = nullptr;
}

// Rewrites a list box only when its items differ from the session's list, so an unchanged list
// keeps its items and selection as they are. A list the session does not hold yet is skipped.
void ServiceWindow::fillRulesWindow() {
    if (!rules_ || rules_->isClosed() || !session_) return;
    for (ListKind kind : {ListKind::White, ListKind::Black}) {
        if (!session_->hasList(kind)) continue;
        const char* box = listPanel(kind).listBox;
        const std::vector<std::string>& entries =
            kind == ListKind::White ? session_->lists().white : session_->lists().black;
        const int count = rules_->listCount(box);
        // Example: the box shows a,b and the list is a,b,c; the counts differ, so the box is
        // rebuilt.
        bool same = count == static_cast<int>(entries.size());
        for (int i = 0; same && i < count; ++i) same = rules_->listItem(box, i) == entries[static_cast<std::size_t>(i)];
        if (same) continue;
        // The selection stays on its entry where that is still there;
        // otherwise on the entry that took its place.
        const int selected = rules_->listSelection(box);
        const std::string selectedText = selected >= 0 ? rules_->listItem(box, selected) : std::string();
        // Items are deleted from the end so that the indexes still to be deleted stay valid.
        for (int i = count - 1; i >= 0; --i) rules_->deleteListItem(box, i);
        for (const std::string& entry : entries) rules_->appendListItem(box, entry);
        if (selected < 0) continue;
        // Three tries, in order: the same index if it still holds the same text, then the first
        // index with that text, then the same index if it still exists; otherwise -1 clears the
        // selection. Example: a,b,c with b (1) selected becomes b,c; index 1 now holds c, the
        // search finds b at 0, so 0 is selected. Deleting the selected c (2) from a,b,c leaves
        // a,b; there is no match and index 2 is gone, so the selection is cleared.
        int reselect = -1;
        if (static_cast<std::size_t>(selected) < entries.size() && entries[static_cast<std::size_t>(selected)] == selectedText)
            reselect = selected;
        for (std::size_t i = 0; reselect < 0 && i < entries.size(); ++i)
            if (entries[i] == selectedText) reselect = static_cast<int>(i);
        if (reselect < 0 && static_cast<std::size_t>(selected) < entries.size()) reselect = selected;
        rules_->setListSelection(box, reselect);
    }
}

}  // namespace tarnwick
