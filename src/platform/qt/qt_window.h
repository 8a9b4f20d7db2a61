#pragma once

#include <QMargins>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/toolkit.h"
#include "platform/toolkit/form_core.h"

class QSystemTrayIcon;
class QTimer;

namespace tarnwick {

class FormWidget;
class ReportListModel;

// One window built from its FormSpec with Qt widgets. Controls are placed at
// their pixel positions, without layouts: a control's left and top are
// relative to its parent widget (the window's client area, a group box or the
// status bar). Widths and heights asked of the window ("") are outer sizes:
// the client area plus the frame the window manager draws, which is measured
// once the window is on screen and is zero until then (and for good where no
// window manager runs, as under offscreen or a bare X server).
class QtWindow : public Window {
public:
    // owner: the window this one is modal over (and kept in front of), or
    // null. Either way the window is top-level with a task bar entry.
    QtWindow(const FormSpec& form, FormEvents events, QWidget* owner);
    ~QtWindow() override;

    // Runs the created event, then shows the window when the form says so.
    void create();
    // The window's widget (null once closed); controls are found in it by
    // their names as object names.
    QWidget* widget() const;
    // Runs fn when the window has been closed.
    void onClosed(std::function<void()> fn) { closeListeners_.push_back(std::move(fn)); }

    Rect geometry(const std::string& control) override;
    void setLeft(const std::string& control, int value) override;
    void setTop(const std::string& control, int value) override;
    void setWidth(const std::string& control, int value) override;
    void setHeight(const std::string& control, int value) override;
    void setParent(const std::string& control, const std::string& newParent) override;

    bool isVisible() override;
    void setVisible(bool visible) override;
    Placement placement() override;
    void restoreAndCentre() override;
    void showMinimised() override;
    void close() override;
    bool isClosed() override { return core_.closed(); }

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
    int popupMenu(const std::vector<std::string>& items, int screenX, int screenY) override;

    void setStatusPartWidth(const std::string& control, int part, int width) override;
    void setStatusPartText(const std::string& control, int part, const std::string& text) override;
    std::string statusPartText(const std::string& control, int part) override;

    void setTimerInterval(const std::string& control, int milliseconds) override;
    int timerInterval(const std::string& control) override;

    void showTrayIcon(const std::string& iconBytes, const std::string& tooltip) override;

    // Called by the window's widget.
    void widgetMoved();
    void widgetResized();
    void widgetStateChanged();
    void widgetCloseRequested();

private:
    struct Control {
        QPointer<QWidget> widget;  // null for timers and the interception control
        QPointer<QTimer> timer;
        ReportListModel* model = nullptr;  // owned by the widget
    };

    void build();
    QWidget* makeWidget(const ControlDescription& described, QWidget* parent, Control& control);
    Control* find(const std::string& name, ControlKind kind);
    QWidget* controlWidget(const std::string& name);
    void dockStatusBars();
    void measureFrame();
    QSize outerSize() const;
    void setOuterSize(QSize outer);
    void centre();
    void finishClose();

    FormCore core_;
    QPointer<FormWidget> widget_;
    QPointer<QSystemTrayIcon> tray_;
    ControlTable<Control> controls_;
    std::vector<std::function<void()>> closeListeners_;
    QMargins frame_;   // what the window manager adds around the client area
    QSize outer_;      // the outer size asked for
};

}  // namespace tarnwick
