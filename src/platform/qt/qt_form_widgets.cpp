#include "platform/qt/qt_form_widgets.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <qdrawutil.h>

#include <algorithm>

#include "platform/qt/qt_window.h"

namespace tarnwick {

FormWidget::FormWidget(QtWindow& window) : QWidget(nullptr, Qt::Window), window_(&window) {}

void FormWidget::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    if (window_) window_->widgetMoved();
}

void FormWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (window_) window_->widgetResized();
}

void FormWidget::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    // Handlers hide the window on minimising; that waits until the
    // change has been carried out (showMinimized shows the window
    // again right after it).
    QMetaObject::invokeMethod(
        this, [this] { if (window_) window_->widgetStateChanged(); }, Qt::QueuedConnection);
}

void FormWidget::closeEvent(QCloseEvent* event) {
    event->accept();
    if (window_) window_->widgetCloseRequested();
}

OwnerGuard::OwnerGuard(QWidget* owner, QWidget* modal) : QObject(modal), modal_(modal) {
    owner->installEventFilter(this);
}

bool OwnerGuard::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::WindowActivate && modal_ && modal_->isVisible()) {
        QMetaObject::invokeMethod(
            modal_.data(),
            [modal = modal_] {
                if (!modal || !modal->isVisible()) return;
                modal->raise();
                modal->activateWindow();
            },
            Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
}

FormGroupBox::FormGroupBox(const QString& caption, QWidget* parent, std::optional<QColor> captionColour)
    : QGroupBox(caption, parent), captionColour_(captionColour) {}

void FormGroupBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QFontMetrics metrics = fontMetrics();
    const int frameTop = std::min(metrics.height() / 2, LowestFrameTop);
    const QRect caption(CaptionLeft, 0, metrics.horizontalAdvance(title()) + 2 * CaptionPadding, metrics.height());

    painter.save();
    QRegion around(rect());
    if (!title().isEmpty()) around -= QRegion(caption);
    painter.setClipRegion(around);
    // An etched frame: a shadow line with a light line inside it.
    qDrawShadeRect(&painter, QRect(0, frameTop, width(), std::max(height() - frameTop, 0)), palette(), true, 1, 0);
    painter.restore();

    painter.setPen(captionColour_.value_or(palette().color(QPalette::WindowText)));
    painter.drawText(caption, Qt::AlignCenter | Qt::TextSingleLine, title());
}

LinkLabel::LinkLabel(const QString& text, QWidget* parent, std::function<void()> onClick)
    : QLabel(text, parent), onClick_(std::move(onClick)) {}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onClick_) onClick_();
}

PartStatusBar::PartStatusBar(QWidget* parent, const std::vector<int>& widths) : QStatusBar(parent) {
    setSizeGripEnabled(false);
    for (int width : widths) {
        auto* part = new QLabel(this);
        part->setObjectName(QStringLiteral("part%1").arg(parts_.size()));
        part->setIndent(2);
        parts_.push_back(part);
        widths_.push_back(std::max(width, 0));
    }
    place();
}

QLabel* PartStatusBar::part(int index) const {
    return index >= 0 && index < static_cast<int>(parts_.size()) ? parts_[static_cast<std::size_t>(index)] : nullptr;
}

void PartStatusBar::setPartWidth(int index, int width) {
    if (!part(index)) return;
    widths_[static_cast<std::size_t>(index)] = std::max(width, 0);
    place();
}

int PartStatusBar::partWidth(int index) const {
    return part(index) ? widths_[static_cast<std::size_t>(index)] : 0;
}

void PartStatusBar::resizeEvent(QResizeEvent* event) {
    QStatusBar::resizeEvent(event);
    place();
}

void PartStatusBar::place() {
    int x = 0;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        parts_[i]->setGeometry(x, 0, widths_[i], height());
        parts_[i]->lower();  // links moved into the bar stay above the parts
        x += widths_[i];
    }
}

}  // namespace tarnwick
