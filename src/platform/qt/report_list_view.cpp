/*
 * Draws a report list by hand on a scroll area, with the vertical scroll bar's value as the first
 * row in sight, one step per row. paintEvent reads only the rows from there to the viewport's
 * bottom, straight from the model's store. A QHeaderView on the same model sits in the top
 * viewport margin: its section positions place each cell, and its offset follows the horizontal
 * scroll bar. updateGeometries keeps the margin, header and both scroll ranges in step as size,
 * font, style, columns or row count change. The selection is one row index held here, -1 for none.
 */
#include "platform/qt/report_list_view.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>

#include "platform/qt/report_list_model.h"

namespace tarnwick {

ReportListView::ReportListView(ReportListModel* model, QWidget* parent)
    : QAbstractScrollArea(parent), model_(model), header_(new QHeaderView(Qt::Horizontal, this)) {
    // Parenting the model to the view deletes it with the view.
    model_->setParent(this);
    header_->setModel(model_);
    // Column widths change only by code or by the user dragging a section edge; no section
    // stretches.
    header_->setSectionsClickable(false);
    header_->setStretchLastSection(false);
    header_->setSectionResizeMode(QHeaderView::Interactive);
    header_->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header_->setHighlightSections(false);
    setBackgroundRole(QPalette::Base);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The scroll value counts rows, so one step scrolls one row.
    verticalScrollBar()->setSingleStep(1);

    // An append only widens the scroll range and perhaps repaints; no row is laid out.
    connect(model_, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) { rowsAppended(first, last); });
    // Cells take their x and width from the header, so a resized column needs a repaint.
    connect(header_, &QHeaderView::sectionResized, this, [this] {
        updateGeometries();
        viewport()->update();
    });
    connect(header_, &QHeaderView::geometriesChanged, this, [this] { updateGeometries(); });
    updateGeometries();
}

int ReportListView::rowHeight() const {
    // For example, a font 13 px high gives rows of 17 px.
    return fontMetrics().height() + 4;
}

int ReportListView::visibleRowCount() const {
    // Never below 1, so page steps and scrolling to the selection still move when the viewport is
    // shorter than a row. For example, 170 px at 17 px a row gives 10.
    return std::max(1, viewport()->height() / rowHeight());
}

int ReportListView::firstVisibleRow() const {
    return verticalScrollBar()->value();
}

void ReportListView::selectRow(int row) {
    // Any index out of range clears the selection; on an empty list every index does.
    selected_ = row >= 0 && row < model_->rowCount() ? row : -1;
    if (selected_ >= 0) {
        const int first = firstVisibleRow();
        // Scrolls the selected row into sight, at the top when it lies above and at the bottom
        // when it lies below. For example, with 10 rows in sight from row 0, selecting 15 sets the
        // value to 6 and shows rows 6 to 15.
        if (selected_ < first) verticalScrollBar()->setValue(selected_);
        else if (selected_ >= first + visibleRowCount()) verticalScrollBar()->setValue(selected_ - visibleRowCount() + 1);
    }
    viewport()->update();
}

void ReportListView::rowsAppended(int first, int last) {
    // Only the scroll range changes; rows out of sight are not touched.
    const int rows = model_->rowCount();
    // At the largest value the last row sits at the bottom: 25 rows with 10 in sight give a range
    // of 0..15.
    verticalScrollBar()->setRange(0, std::max(0, rows - visibleRowCount()));
    verticalScrollBar()->setPageStep(visibleRowCount());
    const int top = firstVisibleRow();
    // Repaints only when the appended rows overlap those in sight, counting the partly shown row
    // below them.
    if (last >= top && first < top + visibleRowCount() + 1) viewport()->update();
}

void ReportListView::updateGeometries() {
    const int headerHeight = header_->sizeHint().height();
    // The top margin frees room for the header, which is placed in it, just above the viewport.
    setViewportMargins(0, headerHeight, 0, 0);
    const QRect area = viewport()->geometry();
    header_->setGeometry(area.left(), area.top() - headerHeight, area.width(), headerHeight);

    const int rows = model_->rowCount();
    verticalScrollBar()->setRange(0, std::max(0, rows - visibleRowCount()));
    verticalScrollBar()->setPageStep(visibleRowCount());
    // The header's length is the sum of its section widths; the horizontal range is how far that
    // exceeds the viewport.
    const int contentWidth = header_->length();
    horizontalScrollBar()->setRange(0, std::max(0, contentWidth - area.width()));
    horizontalScrollBar()->setPageStep(area.width());
    horizontalScrollBar()->setSingleStep(20);
    header_->setOffset(horizontalScrollBar()->value());
}

void ReportListView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    updateGeometries();
}

// The deltas are ignored: painting reads the positions from the scroll bars and the header.
void ReportListView::scrollContentsBy(int, int) {
    header_->setOffset(horizontalScrollBar()->value());
    viewport()->update();
}

bool ReportListView::viewportEvent(QEvent* event) {
    // Both change the row height and the header's height.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) updateGeometries();
    return QAbstractScrollArea::viewportEvent(event);
}

void ReportListView::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    const int height = rowHeight();
    const int first = firstVisibleRow();
    const int rows = model_->rowCount();
    // Draws one row past those that fit whole, for the partly shown one; on an empty list last is
    // -1 and nothing is drawn.
    const int last = std::min(rows - 1, first + viewport()->height() / height + 1);
    const int columns = model_->columnCount();
    const QPalette& pal = palette();
    const ReportRowStore& store = model_->store();

    for (int row = first; row <= last; ++row) {
        const int y = (row - first) * height;
        const bool selected = row == selected_;
        if (selected) painter.fillRect(0, y, viewport()->width(), height, pal.brush(QPalette::Highlight));
        painter.setPen(pal.color(selected ? QPalette::HighlightedText : QPalette::Text));
        for (int column = 0; column < columns; ++column) {
            if (header_->isSectionHidden(column)) continue;
            // The viewport position already subtracts the header's offset, so horizontal scrolling
            // moves the cells.
            const int x = header_->sectionViewportPosition(column);
            const int width = header_->sectionSize(column);
            // Skips columns wholly out of sight and those 1 px wide or less, which leave no room
            // for text.
            if (x + width < 0 || x > viewport()->width() || width <= 1) continue;
            const std::string_view cell = store.cell(static_cast<std::size_t>(row), column);
            const QString text = QString::fromUtf8(cell.data(), static_cast<qsizetype>(cell.size()));
            const QRect box(x + 1, y, cellTextWidth(width), height);
            painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter,
                             painter.fontMetrics().elidedText(text, Qt::ElideRight, box.width()));
        }
    }
}

void ReportListView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton) {
        // A click below the last row clears the selection.
        const int row = firstVisibleRow() + event->position().toPoint().y() / rowHeight();
        selectRow(row < model_->rowCount() ? row : -1);
    }
    QAbstractScrollArea::mousePressEvent(event);
}

void ReportListView::keyPressEvent(QKeyEvent* event) {
    const int rows = model_->rowCount();
    int row = selected_;
    const bool shiftF10 = event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier;
    if (event->key() == Qt::Key_Menu || shiftF10) {
        event->accept();
        openRowMenuFromKeyboard();
        return;
    }
    switch (event->key()) {
    // With nothing selected (-1), Up and Down both land on row 0.
    case Qt::Key_Up: row = std::max(0, row - 1); break;
    case Qt::Key_Down: row = std::min(rows - 1, row + 1); break;
    case Qt::Key_PageUp: row = std::max(0, row - visibleRowCount()); break;
    case Qt::Key_PageDown: row = std::min(rows - 1, row + visibleRowCount()); break;
    case Qt::Key_Home: row = 0; break;
    case Qt::Key_End: row = rows - 1; break;
    default: QAbstractScrollArea::keyPressEvent(event); return;
    }
    // On an empty list the keys select nothing.
    if (rows > 0) selectRow(row);
}

// Some platforms turn the menu key into a context menu event of their own
// besides the key press, others do not: the key press alone opens the menu.
void ReportListView::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
    // Keyboard-made events are accepted but ignored: the key press has already opened the menu,
    // and a second one would follow.
    if (event->reason() != QContextMenuEvent::Mouse) return;
    // The point is the viewport's (the event came through it).
    const int row = firstVisibleRow() + event->pos().y() / rowHeight();
    // A point above the viewport lies on the header and selects no row.
    if (event->pos().y() < 0 || row >= model_->rowCount()) return;
    selectRow(row);
    if (onRowMenu) onRowMenu(row, event->globalPos());
}

void ReportListView::openRowMenuFromKeyboard() {
    if (selected_ < 0 || selected_ >= model_->rowCount() || !onRowMenu) return;
    // Scrolling first makes the row's position below valid.
    selectRow(selected_);  // brings it into sight
    // The bottom edge of the row in viewport pixels: with row 12 selected, 6 the first in sight
    // and rows of 17 px, it is 119. The menu opens there, one row height in from the left.
    const int bottom = (selected_ - firstVisibleRow() + 1) * rowHeight();
    onRowMenu(selected_, viewport()->mapToGlobal(QPoint(rowHeight(), bottom)));
}

}  // namespace tarnwick
