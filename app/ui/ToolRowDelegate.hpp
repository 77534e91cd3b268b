#pragma once

#include <QStyledItemDelegate>

#include <optional>
#include <utility>
#include <vector>

#include "app/ui/ToolRow.hpp"

class QAbstractItemView;

namespace velto {

// Paints a tool row (title line with its badge, text lines, small buttons)
// straight from its record, so a list of thousands builds no widgets, and
// turns a click on a painted button into buttonClicked. A disabled button
// answers nothing.
class ToolRowDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    explicit ToolRowDelegate(QAbstractItemView& view);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Where a row's button is drawn, in the view's viewport.
    QRect buttonRect(const QModelIndex& index, int button) const;

signals:
    void buttonClicked(int row, int button);

protected:
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

private:
    struct Layout {
        QRect title;
        QRect badge;
        std::vector<QRect> lines;
        std::vector<QRect> buttons;
        int height = 0;
    };
    Layout layoutOf(const ToolRow& row, const QRect& rect) const;
    int availableWidth(const QStyleOptionViewItem& option) const;
    QFont lineFont(ToolRow::Line::Style style) const;
    std::optional<int> buttonAt(const ToolRow& row, const QRect& rect, const QPoint& point) const;

    QAbstractItemView& view_;
    QFont titleFont_;
    QFont captionFont_;
    QFont caption2Font_;
    QFont monospacedFont_;
    QFont buttonFont_;
    std::optional<std::pair<int, int>> pressed_;
};

}  // namespace velto
