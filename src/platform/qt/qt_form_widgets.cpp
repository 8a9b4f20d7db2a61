// The window itself: hands its events to the QtWindow. Always a top-level
// window of the ordinary kind, also when it is modal over an owner: window
// managers leave dialogs and windows transient for another off the task bar.
class FormWidget : public QWidget {
public:
    explicit FormWidget(QtWindow& window) : QWidget(nullptr, Qt::Window), window_(&window) {}
    // The QtWindow is gone; a widget left to the event loop to delete
    // hands on nothing more.
    void detach() { window_ = nullptr; }

protected:
    void moveEvent(QMoveEvent* event) override {
        QWidget::moveEvent(event);
        if (window_) window_->widgetMoved();
    }
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (window_) window_->widgetResized();
    }
    void changeEvent(QEvent* event) override {
        QWidget::changeEvent(event);
        if (event->type() != QEvent::WindowStateChange) return;
        // Handlers hide the window on minimising; that waits until the
        // change has been carried out (showMinimized shows the window
        // again right after it).
        QMetaObject::invokeMethod(
            this, [this] { if (window_) window_->widgetStateChanged(); }, Qt::QueuedConnection);
    }
    void closeEvent(QCloseEvent* event) override {
        event->accept();
        if (window_) window_->widgetCloseRequested();
    }

private:
    QtWindow* window_;
};

// Keeps a modal window in front of its owner: when the owner is brought
// forward (a click on it, the task bar), the modal window comes back over it.
class OwnerGuard : public QObject {
public:
    OwnerGuard(QWidget* owner, QWidget* modal) : QObject(modal), modal_(modal) { owner->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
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

private:
    QPointer<QWidget> modal_;
};

// A group box drawn as the forms expect it: the caption at the top left and
// the frame's top line through the middle of the caption, so that the line
// runs above the controls, which the forms place 14 or more pixels down.
class FormGroupBox : public QGroupBox {
public:
    FormGroupBox(const QString& caption, QWidget* parent, std::optional<QColor> captionColour)
        : QGroupBox(caption, parent), captionColour_(captionColour) {}

    // However large the font, the line stays above the controls.
    static constexpr int LowestFrameTop = 8;
    static constexpr int CaptionLeft = 7;
    static constexpr int CaptionPadding = 2;

protected:
    void paintEvent(QPaintEvent*) override {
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

private:
    std::optional<QColor> captionColour_;
};

// A label that acts on the release of the left mouse button over it.
class LinkLabel : public QLabel {
public:
    LinkLabel(const QString& text, QWidget* parent, std::function<void()> onClick)
        : QLabel(text, parent), onClick_(std::move(onClick)) {}

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        QLabel::mouseReleaseEvent(event);
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onClick_)
            onClick_();
    }

private:
    std::function<void()> onClick_;
};

// A status bar whose parts are labels side by side at the widths given,
// from the left edge; a part reaching past the bar is cut off by it.
class PartStatusBar : public QStatusBar {
public:
    PartStatusBar(QWidget* parent, const std::vector<int>& widths) : QStatusBar(parent) {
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

    QLabel* part(int index) const {
        return index >= 0 && index < static_cast<int>(parts_.size()) ? parts_[static_cast<std::size_t>(index)]
                                                                   : nullptr;
    }
    void setPartWidth(int index, int width) {
        if (!part(index)) return;
        widths_[static_cast<std::size_t>(index)] = std::max(width, 0);
        place();
    }
    int partWidth(int index) const { return part(index) ? widths_[static_cast<std::size_t>(index)] : 0; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QStatusBar::resizeEvent(event);
        place();
    }

private:
    void place() {
        int x = 0;
        for (std::size_t i = 0; i < parts_.size(); ++i) {
            parts_[i]->setGeometry(x, 0, widths_[i], height());
            parts_[i]->lower();  // links moved into the bar stay above the parts
            x += widths_[i];
        }
    }

    std::vector<QLabel*> parts_;
    std::vector<int> widths_;
};
