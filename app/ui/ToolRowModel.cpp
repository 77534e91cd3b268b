#include "app/ui/ToolRowModel.hpp"

#include <QStringList>

namespace velto {

void ToolRowModel::setRows(std::vector<ToolRow> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

void ToolRowModel::setButtonsEnabled(std::size_t button, const std::vector<bool>& enabled) {
    for (std::size_t i = 0; i < rows_.size() && i < enabled.size(); ++i) {
        if (button < rows_[i].buttons.size()) rows_[i].buttons[button].enabled = enabled[i];
    }
    if (!rows_.empty()) emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
}

int ToolRowModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ToolRowModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const ToolRow& r = row(index.row());
    if (role == Qt::DisplayRole) return r.title.name;
    if (role == Qt::AccessibleTextRole) {
        QStringList parts{r.title.name};
        if (!r.title.badge.isEmpty()) parts << r.title.badge;
        for (const auto& line : r.lines) parts << line.text;
        return parts.join(QStringLiteral("\n"));
    }
    return {};
}

}  // namespace velto
