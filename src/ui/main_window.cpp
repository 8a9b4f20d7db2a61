#include "ui/main_window.h"

#include <cmath>

#include "app/startup.h"
#include "ui/forms.h"
#include "ui/rules_window.h"

namespace tarnwick {
namespace {

// Very small windows give negative figures; they are applied as zero.
int atLeastZero(int value) { return value < 0 ? 0 : value; }

}  // namespace

void WindowBlockLog::appendRow(const BlockLogRow& row) {
    if (window && !window->isClosed())
        window->appendReportRow(BlockLogControl, {row.time, row.caller, row.content, row.status});
    if (alsoTo) alsoTo(row);
}

Window& MainWindow::load() {
    window_ = ctx_.toolkit.loadWindow(mainWindowForm(ctx_.makerSite), events());
    return *window_;
}

FormEvents MainWindow::events() {
    FormEvents e;
    e.created = [this](Window& w) {
        blockLog_.window = &w;
        startupRunning_ = true;
        runStartup(ctx_, w, settings_, blockLog_);
        startupRunning_ = false;
    };
    e.sizeChanged = [this](Window& w) { layout(w); };
    e.moved = [this](Window& w) { onMoved(w); };
    e.trayIconEvent = [this](Window& w, int kind) { onTrayIconEvent(w, kind); };
    e.ticked[UpdateTimer] = [this](Window& w) { updates_.onTick(w); };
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
    w.setWidth("分组框2", w.geometry("分组框1").width);
    w.setHeight("分组框2", atLeastZero(height - 105));
    w.setHeight(BlockLogControl, atLeastZero(w.geometry("分组框2").height - 20));
    w.setWidth(BlockLogControl, atLeastZero(w.geometry("分组框2").width - 10));
    const int column = atLeastZero(static_cast<int>(std::trunc(w.geometry(BlockLogControl).width / 2.0 - 80)));
    w.setColumnWidth(BlockLogControl, 1, column);
    w.setColumnWidth(BlockLogControl, 2, column);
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

void MainWindow::onTrayIconEvent(Window& w, int) {
    if (w.isVisible()) {
        w.setVisible(false);
        return;
    }
    w.setVisible(true);
    w.restoreAndCentre();
}

void MainWindow::openRulesWindow(Window& w) {
    if (startupRunning_ || rulesWindowOpen_) return;
    rulesWindowOpen_ = true;
    RulesWindow rules(ctx_);
    ctx_.toolkit.loadModal(rulesWindowForm(), rules.events(), w);
    rulesWindowOpen_ = false;
}

void MainWindow::openMakerPage(const std::string& page) { ctx_.os.openWebAddress(ctx_.makerSite + page); }

}  // namespace tarnwick
