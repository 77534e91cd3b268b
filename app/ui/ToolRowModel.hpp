#pragma once

#include <QAbstractListModel>

#include <vector>

#include "app/ui/ToolRow.hpp"

namespace velto {

// The rows of a tool list. The view asks only for the rows it shows, so a
// list of thousands costs one vector of small records.
class ToolRowModel : public QAbstractListModel {
    Q_OBJECT

public:
    using QAbstractListModel::QAbstractListModel;

    // A new list: the view lays itself out again.
    void setRows(std::vector<ToolRow> rows);
    // The same rows with other button states: only a repaint.
    void setButtonsEnabled(std::size_t button, const std::vector<bool>& enabled);

    const ToolRow& row(int index) const { return rows_.at(static_cast<std::size_t>(index)); }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<ToolRow> rows_;
};

}  // namespace velto
