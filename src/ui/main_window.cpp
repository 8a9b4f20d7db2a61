/*
 * Runs the main window: its event table, its layout on resize, hiding to and showing from the
 * notification area, the modal rules window, and a context menu on the block log. WindowBlockLog
 * writes each row to the report list and records the row's host in RowHosts at the same index,
 * which the menu reads back. The flags startupRunning_, rulesWindowOpen_ and rowMenuBusy_ keep the
 * startup, the rules window and a row menu from overlapping.
 */
#include "ui/main_window.h"

#include <cmath>

#include "data/custom_rule_store.h"
#include "settings/maker_site.h"
#include "ui/forms.h"
#include "ui/rules_window.h"

namespace tarnwick {
namespace {

// Very small windows give negative figures; they are applied as zero.
int atLeastZero(int value) { return value < 0 ? 0 : value; }

}  // namespace

std::string allowSiteItem(std::string_view host, bool byPath) {
    return std::string(byPath ? "允许访问整个网站 " : "允许访问网站 ") + rowContent(host, {}, MenuHostBytes) +
           "(加入白名单)";
}

std::string blockSiteItem(std::string_view host, bool byPath) {
    return std::string(byPath ? "禁止访问整个网站 " : "禁止访问网站 ") + rowContent(host, {}, MenuHostBytes) +
           "(加入黑名单)";
}

namespace {

// In a row's word, the top bit is byPath, the low 24 bits hold the host's length, and the bits in
// between hold its offset into bytes_.
constexpr std::uint64_t ByPathBit = std::uint64_t{1} << 63;
constexpr int LengthBits = 24;
constexpr std::uint64_t LengthMask = (std::uint64_t{1} << LengthBits) - 1;

}  // namespace

void RowHosts::append(std::string_view host, bool byPath) {
    // No request holds a host anywhere near the longest length kept.
    if (host.size() > LengthMask) host = host.substr(0, LengthMask);
    std::uint64_t place = 0;
    // A host already in shared_ reuses its bytes; any other host is appended. Example from empty:
    // "a.com" gets place 5, "b.org" gets (5 << 24) | 5, and a later "a.com" reuses 5. Once shared_
    // holds SharedHostsLimit hosts it stops growing.
    const auto known = shared_.find(std::string(host));
    if (known != shared_.end()) {
        place = known->second;
    } else {
        place = (static_cast<std::uint64_t>(bytes_.size()) << LengthBits) | host.size();
        bytes_.append(host);
        if (shared_.size() < SharedHostsLimit) shared_.emplace(host, place);
    }
    rows_.push_back(place | (byPath ? ByPathBit : 0));
}

std::string_view RowHosts::host(std::size_t row) const {
    if (row >= rows_.size()) return {};
    const std::uint64_t place = rows_[row] & ~ByPathBit;
    return std::string_view(bytes_).substr(static_cast<std::size_t>(place >> LengthBits),
                                           static_cast<std::size_t>(place & LengthMask));
}

bool RowHosts::byPath(std::size_t row) const { return row < rows_.size() && (rows_[row] & ByPathBit) != 0; }

std::size_t RowHosts::bytesUsed() const {
    std::size_t shared = 0;
    // This is an estimate: each map entry counts its key's object and buffer, its value and a flat
    // 16 bytes, and each bucket counts one pointer.
    for (const auto& [host, place] : shared_) shared += sizeof(host) + host.capacity() + sizeof(place) + 16;
    return bytes_.capacity() + rows_.capacity() * sizeof(std::uint64_t) + shared +
           shared_.bucket_count() * sizeof(void*);
}

void WindowBlockLog::appendRow(const BlockLogRow& row) {
    // Report rows and hosts_ grow together, and only while the window is open, so row n of the
    // list is entry n of hosts_. onLogRowMenu relies on this. alsoTo gets every row, with or
    // without a window.
    if (window && !window->isClosed()) {
        window->appendReportRow(BlockLogControl, {row.time, row.caller, row.content, row.status});
        hosts_.append(row.host, row.byPath);
    }
    if (alsoTo) alsoTo(row);
}

Window& MainWindow::load() {
    // The handlers capture this, so MainWindow must outlive the window; window_ is declared last,
    // so it is destroyed first.
    window_ = ctx_.toolkit.loadWindow(mainWindowForm(ctx_.makerSite), events());
    return *window_;
}

FormEvents MainWindow::events() {
    FormEvents e;
    e.created = [this](Window& w) {
        // The log gets the window before the startup runs, so rows logged during the startup reach
        // the list.
        blockLog_.window = &w;
        startupRunning_ = true;
        if (startup_) startup_(w, blockLog_);
        startupRunning_ = false;
    };
    e.sizeChanged = [this](Window& w) { layout(w); };
    e.moved = [this](Window& w) { onMoved(w); };
    e.trayIconEvent = [this](Window& w, int kind) { onTrayIconEvent(w, kind); };
    e.ticked[UpdateTimer] = [this](Window& w) { updates_.onTick(w); };
    e.rowContextMenu[BlockLogControl] = [this](Window& w, const RowContextEvent& event) { onLogRowMenu(w, event); };
    e.clicked[AutostartCheckBox] = [this](Window& w) { settings_.onAutostartClicked(w); };
    e.clicked[UpdateCheckBox] = [this](Window& w) { settings_.onUpdateClicked(w); };
    e.clicked["标签4"] = [this](Window& w) { openRulesWindow(w); };
    e.clicked["标签2"] = [this](Window&) { openMakerPage(std::string(MakerPagePath) + "#help"); };
    e.clicked["标签1"] = [this](Window&) { openMakerPage(std::string(MakerPagePath) + "#update"); };
    e.clicked["标签3"] = [this](Window&) { openMakerPage(std::string(MakerPagePath) + "#add"); };
    return e;
}

void MainWindow::layout(Window& w) {
    const Rect outer = w.geometry("");
    const int width = outer.width;
    const int height = outer.height;
    w.setStatusPartWidth(StatusBarControl, 0, atLeastZero(width));
    w.setWidth("分组框1", atLeastZero(width - 15));
    // Order matters: each size is read back from the control set just before it, so 分组框2 follows
    // 分组框1 and the list follows 分组框2.
    w.setWidth("分组框2", w.geometry("分组框1").width);
    w.setHeight("分组框2", atLeastZero(height - 105));
    w.setHeight(BlockLogControl, atLeastZero(w.geometry("分组框2").height - 20));
    w.setWidth(BlockLogControl, atLeastZero(w.geometry("分组框2").width - 10));
    // Example: a list 534 wide gives columns 1 and 2 each 187 (534 / 2 − 80); a list 160 wide or
    // narrower gives 0.
    const int column = atLeastZero(static_cast<int>(std::trunc(w.geometry(BlockLogControl).width / 2.0 - 80)));
    w.setColumnWidth(BlockLogControl, 1, column);
    w.setColumnWidth(BlockLogControl, 2, column);
    // The links keep their distance from the right edge: a window 566 wide puts them at 356, 426
    // and 486.
    w.setLeft("标签4", width - 210);
    w.setLeft("标签1", width - 140);
    w.setLeft("标签2", width - 80);
}

// Hidden, the window is reached only through the notification-area icon; a
// desktop without a notification area would never show that icon, so there
// the window stays minimised on the task bar.
void MainWindow::onMoved(Window& w) {
    if (w.placement() == Placement::Minimised && ctx_.toolkit.notificationAreaAvailable()) w.setVisible(false);
}

// Every icon event toggles the window, whatever its kind; showing it also restores and centres it.
void MainWindow::onTrayIconEvent(Window& w, int) {
    if (w.isVisible()) {
        w.setVisible(false);
        return;
    }
    w.setVisible(true);
    w.restoreAndCentre();
}

void MainWindow::openRulesWindow(Window& w) {
    if (startupRunning_ || rulesWindowOpen_ || rowMenuBusy_) return;
    rulesWindowOpen_ = true;
    // rules lives on this frame for the whole loadModal call, and the flag is cleared only after
    // that call returns.
    RulesWindow rules(ctx_);
    ctx_.toolkit.loadModal(rulesWindowForm(), rules.events(), w);
    rulesWindowOpen_ = false;
}

void MainWindow::openMakerPage(const std::string& page) { ctx_.os.openWebAddress(ctx_.makerSite + page); }

void MainWindow::onLogRowMenu(Window& w, const RowContextEvent& event) {
    // A rules window edits the lists (and is modal: only a menu asked for
    // while it loads gets here).
    if (rulesWindowOpen_ || rowMenuBusy_) return;
    const std::vector<std::string> cells = w.reportRow(BlockLogControl, event.row);
    // A row with no matching hosts_ entry gets no menu.
    if (cells.empty() || static_cast<std::size_t>(event.row) >= blockLog_.hosts().size()) return;
    const auto row = static_cast<std::size_t>(event.row);
    const std::string host(blockLog_.hosts().host(row));
    const bool byPath = blockLog_.hosts().byPath(row);

    // Busy sets rowMenuBusy_ now and clears it on every return below, the early ones included.
    struct Busy {
        bool& flag;
        explicit Busy(bool& f) : flag(f) { flag = true; }
        ~Busy() { flag = false; }
    } busy(rowMenuBusy_);

    std::vector<std::string> items;
    // Without a host, only the copy item is offered, at index 0.
    if (!host.empty()) {
        items.push_back(allowSiteItem(host, byPath));
        items.push_back(blockSiteItem(host, byPath));
    }
    items.push_back(CopyRowItem);
    const int chosen = w.popupMenu(items, event.screenX, event.screenY);
    // A dismissed menu, an out-of-range answer or a window closed while the menu was open changes
    // nothing.
    if (chosen < 0 || chosen >= static_cast<int>(items.size()) || w.isClosed()) return;

    // Copy is matched by text, not by index, because without a host it is item 0. Otherwise item 0
    // is allow and item 1 is block.
    if (items[static_cast<std::size_t>(chosen)] == CopyRowItem) {
        std::string line;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i > 0) line += '\t';
            line += cells[i];
        }
        ctx_.toolkit.setClipboardText(line);
        return;
    }
    const ListKind to = chosen == 0 ? ListKind::White : ListKind::Black;
    // A failed change is reported with the rules window's save-failed message.
    if (!ctx_.customRules().putHostOn(to, host)) ctx_.toolkit.messageBox(SaveFailedMessage, NoticeTitle);
}

}  // namespace tarnwick
