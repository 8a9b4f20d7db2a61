/*
 * Adapts a ReportRowStore to Qt's table model interface. appendRow brackets each store append with
 * beginInsertRows and endInsertRows so attached views learn of the new row. data turns a cell into
 * a QString only when a view asks for it.
 */
#include "platform/qt/report_list_model.h"

namespace tarnwick {

ReportListModel::ReportListModel(const QStringList& headers, QObject* parent)
    : QAbstractTableModel(parent), headers_(headers), store_(static_cast<int>(headers.size())) {}

void ReportListModel::appendRow(const std::vector<std::string>& cells) {
    const int row = static_cast<int>(store_.rowCount());
    // The new row's index is the count before the append: with 5 rows stored it is announced as
    // the range 5..5.
    beginInsertRows({}, row, row);
    store_.append(cells);
    endInsertRows();
}

int ReportListModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: a valid parent asks for children, of which there are none.
    return parent.isValid() ? 0 : static_cast<int>(store_.rowCount());
}

int ReportListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : store_.columnCount();
}

QVariant ReportListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    // The tooltip shows the same text as the cell.
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        const std::string_view text = store_.cell(static_cast<std::size_t>(index.row()), index.column());
        return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    }
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    return {};
}

QVariant ReportListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= headers_.size()) return {};
    if (role == Qt::DisplayRole) return headers_[section];
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    return {};
}

}  // namespace tarnwick
