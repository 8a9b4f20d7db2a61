#pragma once

#include <QAbstractScrollArea>

#include <functional>

class QHeaderView;

namespace tarnwick {

class ReportListModel;

// A report list: a header row with columns the user can widen, rows of one
// height below it, one row selectable. It draws only the rows in sight and
// keeps nothing per row, so a row appended to a list of hundreds of
// thousands costs as little as one appended to an empty list (a tree or
// table view lays out every row again for each insertion).
class ReportListView : public QAbstractScrollArea {
    Q_OBJECT
public:
    ReportListView(ReportListModel* model, QWidget* parent);

    ReportListModel* model() const { return model_; }
    QHeaderView* header() const { return header_; }
    int rowHeight() const;
    // The room a column of this width gives its text.
    static int cellTextWidth(int columnWidth) { return columnWidth - 1; }
    int selectedRow() const { return selected_; }
    void selectRow(int row);
    // The first row in sight.
    int firstVisibleRow() const;

    // Asked for a row's menu, with the point on the screen where it opens:
    // a right-click on a row (which selects it), or the menu key or
    // Shift+F10 while a row is selected (the menu opens below that row).
    std::function<void(int row, QPoint at)> onRowMenu;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent* event) override;

private:
    void rowsAppended(int first, int last);
    void updateGeometries();
    int visibleRowCount() const;
    void openRowMenuFromKeyboard();

    ReportListModel* model_;
    QHeaderView* header_;
    int selected_ = -1;
};

}  // namespace tarnwick
