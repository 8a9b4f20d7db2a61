#include "platform/qt/qt_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>
#include <optional>

#include "platform/qt/link_font.h"
#include "platform/qt/qt_form_widgets.h"
#include "platform/qt/qt_text.h"
#include "platform/qt/report_list_model.h"
#include "platform/qt/report_list_view.h"

namespace tarnwick {

namespace {

QColor colourOf(std::uint32_t rgb) {
    return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

}  // namespace

QtWindow::QtWindow(const FormSpec& form, FormEvents events, QWidget* owner)
    : core_(form, std::move(events)) {
    widget_ = new FormWidget(*this);
    if (owner) {
        widget_->setWindowModality(Qt::ApplicationModal);
        new OwnerGuard(owner, widget_.data());
    }
    build();
}

QtWindow::~QtWindow() {
    closeListeners_.clear();
    if (tray_) tray_->hide();
    if (widget_) {
        widget_->detach();
        // Deleting a widget from inside one of its own event handlers is
        // left to the event loop.
        if (core_.running() > 0) {
            widget_->hide();
            widget_->deleteLater();
        } else {
            delete widget_.data();
        }
    }
}

QWidget* QtWindow::widget() const {
    return widget_.data();
}

void QtWindow::build() {
    FormWidget* w = widget_.data();
    w->setObjectName(toQString(core_.form().name));
    w->setWindowTitle(toQString(core_.form().caption));
    w->setAttribute(Qt::WA_DeleteOnClose, false);

    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                            Qt::WindowCloseButtonHint;
    if (core_.form().minimiseButton) flags |= Qt::WindowMinimizeButtonHint;
    if (core_.form().maximiseButton) flags |= Qt::WindowMaximizeButtonHint;
    w->setWindowFlags(flags);

    if (core_.form().closeOnEsc) {
        auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), w);
        esc->setContext(Qt::WindowShortcut);
        QObject::connect(esc, &QShortcut::activated, w, [this] { close(); });
    }

    // Parents before their children, whatever the order of the table.
    for (const PlacedControl& placed : creationOrder(core_.form())) {
        const ControlDescription& described = *placed.control;
        QWidget* parent = placed.parent.empty() ? w : controlWidget(placed.parent);
        Control& control = controls_.add(described.name, described.kind, Control{});
        control.widget = makeWidget(described, parent ? parent : w, control);
        QWidget* child = control.widget;
        if (!child) continue;
        child->setGeometry(described.left, described.top, std::max(described.width, 0), std::max(described.height, 0));
        child->show();
    }

    outer_ = QSize(std::max(core_.form().width, 0), std::max(core_.form().height, 0));
    setOuterSize(outer_);
    if (!core_.form().sizeable) w->setFixedSize(w->size());
    dockStatusBars();
    if (core_.form().centred) centre();
}

QWidget* QtWindow::makeWidget(const ControlDescription& described, QWidget* parent, Control& control) {
    QWidget* form = widget_.data();
    const QString caption = toQString(described.caption);
    const std::string name = described.name;
    QWidget* made = nullptr;

    switch (described.kind) {
    case ControlKind::GroupBox:
        made = new FormGroupBox(caption, parent,
                                described.textColour ? std::optional<QColor>(colourOf(*described.textColour))
                                                     : std::nullopt);
        break;
    case ControlKind::CheckBox: {
        auto* box = new QCheckBox(caption, parent);
        // clicked comes from the user only, never from setChecked.
        QObject::connect(box, &QCheckBox::clicked, form, [this, name] { core_.fireClicked(name, *this); });
        made = box;
        break;
    }
    case ControlKind::Button: {
        auto* button = new QPushButton(caption, parent);
        button->setAutoDefault(false);
        QObject::connect(button, &QPushButton::clicked, form, [this, name] { core_.fireClicked(name, *this); });
        made = button;
        break;
    }
    case ControlKind::LinkLabel: {
        auto* label = new LinkLabel(caption, parent, [this, name] { core_.fireClicked(name, *this); });
        label->setCursor(Qt::PointingHandCursor);
        label->setTextFormat(Qt::PlainText);
        made = label;
        break;
    }
    case ControlKind::ListBox: {
        auto* list = new QListWidget(parent);
        list->setSelectionMode(QAbstractItemView::SingleSelection);
        list->setUniformItemSizes(true);
        made = list;
        break;
    }
    case ControlKind::ReportListView: {
        QStringList headers;
        for (const ColumnSpec& column : described.columns) headers << toQString(column.header);
        control.model = new ReportListModel(headers, nullptr);
        auto* view = new ReportListView(control.model, parent);
        view->onRowMenu = [this, name](int row, QPoint at) {
            core_.fireRowMenu(name, *this, RowContextEvent{row, at.x(), at.y()});
        };
        // The default font, at a smaller size where a column's widest text
        // would not fit it whole (a time such as "23点59分59秒" in 80 pixels:
        // the usual desktop font with its CJK fallback is wider than the
        // font the columns were measured for).
        for (std::size_t i = 0; i < described.columns.size(); ++i)
            view->header()->resizeSection(static_cast<int>(i), std::max(described.columns[i].width, 0));
        QFont listFont = view->font();
        if (hasWidestCells(described.columns)) {
            const int size = fittedFontSize(
                described.columns, QFontInfo(listFont).pixelSize(),
                [&listFont](const std::string& text, int pixels) {
                    QFont font = listFont;
                    font.setPixelSize(pixels);
                    return QFontMetrics(font).horizontalAdvance(toQString(text));
                },
                ReportListView::cellTextWidth);
            listFont.setPixelSize(size);
        }
        view->setFont(listFont);
        made = view;
        break;
    }
    case ControlKind::StatusBar:
        made = new PartStatusBar(parent, described.statusParts);
        break;
    case ControlKind::Timer: {
        auto* timer = new QTimer(form);
        timer->setObjectName(toQString(name));
        QObject::connect(timer, &QTimer::timeout, form, [this, name] { core_.fireTicked(name, *this); });
        control.timer = timer;
        return nullptr;
    }
    case ControlKind::InterceptionControl:
        return nullptr;
    }

    made->setObjectName(toQString(name));
    made->setFocusPolicy(described.takesFocus ? Qt::StrongFocus : Qt::NoFocus);
    if (described.linkFont) made->setFont(linkFont(described.height));
    if (described.textColour && described.kind != ControlKind::GroupBox) {
        QPalette palette = made->palette();
        palette.setColor(QPalette::WindowText, colourOf(*described.textColour));
        palette.setColor(QPalette::ButtonText, colourOf(*described.textColour));
        made->setPalette(palette);
    }
    return made;
}

void QtWindow::create() { core_.create(*this); }

QtWindow::Control* QtWindow::find(const std::string& name, ControlKind kind) {
    if (core_.closed() || !widget_) return nullptr;
    Control* found = controls_.find(name, kind);
    if (!found || (kind == ControlKind::Timer ? !found->timer : !found->widget)) return nullptr;
    return found;
}

QWidget* QtWindow::controlWidget(const std::string& name) {
    if (core_.closed() || !widget_) return nullptr;
    if (name.empty()) return widget_.data();
    Control* found = controls_.find(name);
    return found ? found->widget.data() : nullptr;
}

// A status bar on the window's client area lies along its bottom edge, as
// wide as the client area, at its own height.
void QtWindow::dockStatusBars() {
    if (!widget_) return;
    controls_.forEachOf(ControlKind::StatusBar, [this](const std::string&, Control& control) {
        if (!control.widget || control.widget->parentWidget() != widget_.data()) return;
        const Rect docked = dockedStatusBar(widget_->width(), widget_->height(), control.widget->height());
        control.widget->setGeometry(docked.left, docked.top, docked.width, docked.height);
    });
}

// The frame is known once the window manager has put the window on screen;
// when it turns out other than assumed, the client area is sized again so
// that the outer size stays the one asked for.
void QtWindow::measureFrame() {
    if (!widget_ || !widget_->isVisible()) return;
    const QRect outer = widget_->frameGeometry();
    const QRect inner = widget_->geometry();
    const QMargins measured(inner.left() - outer.left(), inner.top() - outer.top(),
                            outer.right() - inner.right(), outer.bottom() - inner.bottom());
    if (measured == frame_ || measured.left() < 0 || measured.top() < 0 || measured.right() < 0 ||
        measured.bottom() < 0)
        return;
    frame_ = measured;
    if (widget_->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)) return;
    setOuterSize(outer_);
}

QSize QtWindow::outerSize() const {
    if (!widget_) return {};
    return widget_->size().grownBy(frame_);
}

void QtWindow::setOuterSize(QSize outer) {
    if (!widget_) return;
    outer_ = outer;
    const QSize client(std::max(outer.width() - frame_.left() - frame_.right(), 0),
                       std::max(outer.height() - frame_.top() - frame_.bottom(), 0));
    if (!core_.form().sizeable) widget_->setFixedSize(client);
    else widget_->resize(client);
}

void QtWindow::centre() {
    if (!widget_) return;
    QScreen* screen = widget_->screen() ? widget_->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QSize outer = outerSize();
    widget_->move(area.left() + (area.width() - outer.width()) / 2,
                  area.top() + (area.height() - outer.height()) / 2);
}

void QtWindow::widgetMoved() {
    measureFrame();
    core_.fire(core_.events().moved, *this);
}

void QtWindow::widgetResized() {
    measureFrame();
    dockStatusBars();
    if (!(widget_->windowState() & Qt::WindowMinimized)) {
        // A size the user (or the window manager) chose becomes the size asked for.
        outer_ = outerSize();
    }
    core_.fire(core_.events().sizeChanged, *this);
}

void QtWindow::widgetStateChanged() {
    core_.fire(core_.events().moved, *this);
}

void QtWindow::widgetCloseRequested() {
    if (core_.closed()) return;
    core_.setClosed();
    finishClose();
}

void QtWindow::close() {
    if (core_.closed() || !widget_) return;
    core_.setClosed();
    widget_->hide();
    finishClose();
}

void QtWindow::finishClose() {
    if (tray_) tray_->hide();
    for (QObject* timer : widget_ ? widget_->findChildren<QTimer*>() : QList<QTimer*>())
        static_cast<QTimer*>(timer)->stop();
    auto listeners = std::move(closeListeners_);
    closeListeners_.clear();
    for (auto& listener : listeners) listener();
}

Rect QtWindow::geometry(const std::string& control) {
    if (control.empty()) {
        if (!widget_ || core_.closed()) return {};
        const QPoint at = widget_->pos();  // the frame's corner for a window
        const QSize outer = outerSize();
        return {at.x(), at.y(), outer.width(), outer.height()};
    }
    QWidget* w = controlWidget(control);
    if (!w) return {};
    const QRect r = w->geometry();
    return {r.x(), r.y(), r.width(), r.height()};
}

void QtWindow::setLeft(const std::string& control, int value) {
    if (control.empty()) {
        if (widget_ && !core_.closed()) widget_->move(value, widget_->pos().y());
        return;
    }
    if (QWidget* w = controlWidget(control)) w->move(value, w->y());
}

void QtWindow::setTop(const std::string& control, int value) {
    if (control.empty()) {
        if (widget_ && !core_.closed()) widget_->move(widget_->pos().x(), value);
        return;
    }
    if (QWidget* w = controlWidget(control)) w->move(w->x(), value);
}

void QtWindow::setWidth(const std::string& control, int value) {
    value = std::max(value, 0);
    if (control.empty()) {
        if (widget_ && !core_.closed()) setOuterSize(QSize(value, outerSize().height()));
        return;
    }
    if (QWidget* w = controlWidget(control)) w->resize(value, w->height());
}

void QtWindow::setHeight(const std::string& control, int value) {
    value = std::max(value, 0);
    if (control.empty()) {
        if (widget_ && !core_.closed()) setOuterSize(QSize(outerSize().width(), value));
        return;
    }
    if (QWidget* w = controlWidget(control)) w->resize(w->width(), value);
}

void QtWindow::setParent(const std::string& control, const std::string& newParent) {
    QWidget* child = controlWidget(control);
    QWidget* parent = controlWidget(newParent);
    if (!child || !parent || child == parent || child == widget_.data()) return;
    const QRect place = child->geometry();
    child->setParent(parent);
    child->setGeometry(place);
    child->show();
    child->raise();
}

bool QtWindow::isVisible() {
    return widget_ && !core_.closed() && widget_->isVisible();
}

void QtWindow::setVisible(bool visible) {
    if (!widget_ || core_.closed()) return;
    if (visible) {
        widget_->show();
        widget_->raise();
        widget_->activateWindow();
    } else {
        widget_->hide();
    }
}

Placement QtWindow::placement() {
    if (!widget_ || core_.closed()) return Placement::Normal;
    const Qt::WindowStates state = widget_->windowState();
    if (state & Qt::WindowMinimized) return Placement::Minimised;
    if (state & Qt::WindowMaximized) return Placement::Maximised;
    return Placement::Normal;
}

void QtWindow::restoreAndCentre() {
    if (!widget_ || core_.closed()) return;
    widget_->setWindowState(widget_->windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized));
    centre();
    if (widget_->isVisible()) {
        widget_->raise();
        widget_->activateWindow();
    }
}

void QtWindow::showMinimised() {
    if (widget_ && !core_.closed()) widget_->showMinimized();
}

bool QtWindow::isChecked(const std::string& control) {
    Control* c = find(control, ControlKind::CheckBox);
    return c && static_cast<QCheckBox*>(c->widget.data())->isChecked();
}

void QtWindow::setChecked(const std::string& control, bool checked) {
    if (Control* c = find(control, ControlKind::CheckBox)) static_cast<QCheckBox*>(c->widget.data())->setChecked(checked);
}

namespace {
QListWidget* asList(QWidget* w) {
    return static_cast<QListWidget*>(w);
}
}  // namespace

int QtWindow::listSelection(const std::string& control) {
    Control* c = find(control, ControlKind::ListBox);
    if (!c) return -1;
    const QList<QListWidgetItem*> selected = asList(c->widget)->selectedItems();
    return selected.isEmpty() ? -1 : asList(c->widget)->row(selected.first());
}

void QtWindow::setListSelection(const std::string& control, int index) {
    Control* c = find(control, ControlKind::ListBox);
    if (!c) return;
    QListWidget* list = asList(c->widget);
    if (index >= 0 && index < list->count()) {
        list->setCurrentRow(index, QItemSelectionModel::ClearAndSelect);
    } else {
        list->clearSelection();
        list->setCurrentRow(-1);
    }
}

int QtWindow::listCount(const std::string& control) {
    Control* c = find(control, ControlKind::ListBox);
    return c ? asList(c->widget)->count() : 0;
}

std::string QtWindow::listItem(const std::string& control, int index) {
    Control* c = find(control, ControlKind::ListBox);
    if (!c) return {};
    QListWidgetItem* item = asList(c->widget)->item(index);
    return item ? toStdString(item->text()) : std::string();
}

void QtWindow::setListItem(const std::string& control, int index, const std::string& text) {
    Control* c = find(control, ControlKind::ListBox);
    if (!c) return;
    if (QListWidgetItem* item = asList(c->widget)->item(index)) item->setText(toQString(text));
}

void QtWindow::appendListItem(const std::string& control, const std::string& text) {
    if (Control* c = find(control, ControlKind::ListBox)) asList(c->widget)->addItem(toQString(text));
}

void QtWindow::deleteListItem(const std::string& control, int index) {
    Control* c = find(control, ControlKind::ListBox);
    if (!c || index < 0 || index >= asList(c->widget)->count()) return;
    delete asList(c->widget)->takeItem(index);
}

void QtWindow::appendReportRow(const std::string& control, const std::vector<std::string>& cells) {
    if (Control* c = find(control, ControlKind::ReportListView)) c->model->appendRow(cells);
}

int QtWindow::reportRowCount(const std::string& control) {
    Control* c = find(control, ControlKind::ReportListView);
    return c ? c->model->rowCount() : 0;
}

std::vector<std::string> QtWindow::reportRow(const std::string& control, int index) {
    Control* c = find(control, ControlKind::ReportListView);
    if (!c || index < 0 || index >= c->model->rowCount()) return {};
    std::vector<std::string> cells;
    for (int column = 0; column < c->model->columnCount(); ++column)
        cells.emplace_back(c->model->store().cell(static_cast<std::size_t>(index), column));
    return cells;
}

int QtWindow::columnWidth(const std::string& control, int column) {
    Control* c = find(control, ControlKind::ReportListView);
    return c ? static_cast<ReportListView*>(c->widget.data())->header()->sectionSize(column) : 0;
}

void QtWindow::setColumnWidth(const std::string& control, int column, int width) {
    Control* c = find(control, ControlKind::ReportListView);
    if (!c || column < 0 || column >= c->model->columnCount()) return;
    static_cast<ReportListView*>(c->widget.data())->header()->resizeSection(column, std::max(width, 0));
}

int QtWindow::popupMenu(const std::vector<std::string>& items, int screenX, int screenY) {
    if (core_.closed() || !widget_) return -1;
    // On the heap: the window may go while the menu is open, and its
    // widget takes its children with it.
    QPointer<QMenu> menu = new QMenu(widget_.data());
    std::vector<QAction*> actions;
    for (const std::string& item : items) {
        actions.push_back(menu->addAction(toQString(menuItemText(item))));
    }
    QAction* chosen = menu->exec(QPoint(screenX, screenY));
    delete menu.data();
    if (!chosen) return -1;
    const auto found = std::find(actions.begin(), actions.end(), chosen);
    return found == actions.end() ? -1 : static_cast<int>(found - actions.begin());
}

void QtWindow::setStatusPartWidth(const std::string& control, int part, int width) {
    if (Control* c = find(control, ControlKind::StatusBar))
        static_cast<PartStatusBar*>(c->widget.data())->setPartWidth(part, width);
}

void QtWindow::setStatusPartText(const std::string& control, int part, const std::string& text) {
    Control* c = find(control, ControlKind::StatusBar);
    if (!c) return;
    if (QLabel* label = static_cast<PartStatusBar*>(c->widget.data())->part(part)) label->setText(toQString(text));
}

std::string QtWindow::statusPartText(const std::string& control, int part) {
    Control* c = find(control, ControlKind::StatusBar);
    if (!c) return {};
    QLabel* label = static_cast<PartStatusBar*>(c->widget.data())->part(part);
    return label ? toStdString(label->text()) : std::string();
}

void QtWindow::setTimerInterval(const std::string& control, int milliseconds) {
    Control* c = find(control, ControlKind::Timer);
    if (!c) return;
    if (milliseconds <= 0) {
        c->timer->stop();
        c->timer->setInterval(0);
    } else {
        c->timer->start(milliseconds);
    }
}

int QtWindow::timerInterval(const std::string& control) {
    Control* c = find(control, ControlKind::Timer);
    return c && c->timer->isActive() ? c->timer->interval() : 0;
}

void QtWindow::showTrayIcon(const std::string& iconBytes, const std::string& tooltip) {
    if (!widget_ || core_.closed()) return;
    QPixmap picture;
    if (!picture.loadFromData(reinterpret_cast<const uchar*>(iconBytes.data()), static_cast<uint>(iconBytes.size()),
                              "ICO")) {
        picture = QPixmap(16, 16);
        picture.fill(Qt::blue);
    }
    const QIcon icon(picture);
    QApplication::setWindowIcon(icon);
    if (!tray_) {
        tray_ = new QSystemTrayIcon(widget_.data());
        tray_->setObjectName(QStringLiteral("trayIcon"));
        // One event per click: a double click arrives as a second Trigger
        // where the tray sends clicks one by one, and as Trigger plus
        // DoubleClick elsewhere; only Trigger is taken.
        QObject::connect(tray_.data(), &QSystemTrayIcon::activated, widget_.data(),
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             if (reason == QSystemTrayIcon::Trigger) core_.fireTrayIcon(*this, static_cast<int>(reason));
                         });
    }
    tray_->setIcon(icon);
    tray_->setToolTip(toQString(tooltip));
    // Where the desktop has no notification area yet (a panel that starts
    // after the program), the toolkit shows the icon once one comes up.
    tray_->show();
}

}  // namespace tarnwick
