#pragma once

// The Qt widgets the forms are built of where Qt's own do not behave as the
// forms expect, and the guard that keeps a modal window over its owner.

#include <QColor>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QStatusBar>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

namespace tarnwick {

class QtWindow;

// The window itself: hands its events to the QtWindow. Always a top-level
// window of the ordinary kind, also when it is modal over an owner: window
// managers leave dialogs and windows transient for another off the task bar.
class FormWidget : public QWidget {
public:
    explicit FormWidget(QtWindow& window);
    // The QtWindow is gone; a widget left to the event loop to delete
    // hands on nothing more.
    void detach() { window_ = nullptr; }

protected:
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QtWindow* window_;
};

// Keeps a modal window in front of its owner: when the owner is brought
// forward (a click on it, the task bar), the modal window comes back over it.
class OwnerGuard : public QObject {
public:
    OwnerGuard(QWidget* owner, QWidget* modal);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> modal_;
};

// A group box drawn as the forms expect it: the caption at the top left and
// the frame's top line through the middle of the caption, so that the line
// runs above the controls, which the forms place 14 or more pixels down.
class FormGroupBox : public QGroupBox {
public:
    FormGroupBox(const QString& caption, QWidget* parent, std::optional<QColor> captionColour);

    // However large the font, the line stays above the controls.
    static constexpr int LowestFrameTop = 8;
    static constexpr int CaptionLeft = 7;
    static constexpr int CaptionPadding = 2;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::optional<QColor> captionColour_;
};

// A label that acts on the release of the left mouse button over it.
class LinkLabel : public QLabel {
public:
    LinkLabel(const QString& text, QWidget* parent, std::function<void()> onClick);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::function<void()> onClick_;
};

// A status bar whose parts are labels side by side at the widths given,
// from the left edge; a part reaching past the bar is cut off by it.
class PartStatusBar : public QStatusBar {
public:
    PartStatusBar(QWidget* parent, const std::vector<int>& widths);

    QLabel* part(int index) const;
    void setPartWidth(int index, int width);
    int partWidth(int index) const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void place();

    std::vector<QLabel*> parts_;
    std::vector<int> widths_;
};

}  // namespace tarnwick
