#pragma once

#include <QAbstractTableModel>
#include <QStringList>

#include "platform/toolkit/report_row_store.h"

namespace tarnwick {

// The rows of a report list view for a QTreeView: append-only, kept in a
// ReportRowStore, turned into QStrings only for the rows on screen.
class ReportListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    ReportListModel(const QStringList& headers, QObject* parent);

    void appendRow(const std::vector<std::string>& cells);
    const ReportRowStore& store() const { return store_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    QStringList headers_;
    ReportRowStore store_;
};

}  // namespace tarnwick
