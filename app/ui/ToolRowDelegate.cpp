#include "app/ui/ToolRowDelegate.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QFontDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionButton>

#include <climits>

#include "app/ui/AccentTint.hpp"
#include "app/ui/ToolRowModel.hpp"

namespace velto {
namespace {

constexpr int kHorizontalPadding = 10;
constexpr int kVerticalPadding = 8;
constexpr int kRowSpacing = 6;
constexpr int kButtonSpacing = 6;
constexpr int kBadgeHorizontalPadding = 6;
constexpr int kBadgeVerticalPadding = 2;

QFont scaled(QFont font, qreal scale) {
    font.setPointSizeF(font.pointSizeF() * scale);
    return font;
}

const ToolRow* rowAt(const QModelIndex& index) {
    const auto* model = qobject_cast<const ToolRowModel*>(index.model());
    if (!model || !index.isValid() || index.row() >= model->rowCount()) return nullptr;
    return &model->row(index.row());
}

int textFlags(const ToolRow::Line& line) {
    // A path has no blanks to break at: it wraps anywhere.
    return Qt::TextWordWrap | (line.style == ToolRow::Line::Style::monospaced ? Qt::TextWrapAnywhere : 0);
}

}  // namespace

ToolRowDelegate::ToolRowDelegate(QAbstractItemView& view) : QStyledItemDelegate(&view), view_(view) {
    const QFont base = view.font();
    titleFont_ = base;
    titleFont_.setWeight(QFont::Medium);
    captionFont_ = scaled(base, 0.85);
    caption2Font_ = scaled(base, 0.75);
    monospacedFont_ = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    monospacedFont_.setPointSizeF(base.pointSizeF() * 0.75);
    buttonFont_ = scaled(base, 0.85);
}

QFont ToolRowDelegate::lineFont(ToolRow::Line::Style style) const {
    switch (style) {
        case ToolRow::Line::Style::caption: return captionFont_;
        case ToolRow::Line::Style::monospaced: return monospacedFont_;
        case ToolRow::Line::Style::tertiary: return caption2Font_;
    }
    return captionFont_;
}

ToolRowDelegate::Layout ToolRowDelegate::layoutOf(const ToolRow& row, const QRect& rect) const {
    Layout layout;
    const int left = rect.left() + kHorizontalPadding;
    const int width = std::max(40, rect.width() - 2 * kHorizontalPadding);
    int y = rect.top() + kVerticalPadding;

    const QFontMetrics titleMetrics(titleFont_);
    int titleHeight = titleMetrics.height();
    if (!row.title.badge.isEmpty()) {
        const QFontMetrics badgeMetrics(caption2Font_);
        const QSize badge(badgeMetrics.horizontalAdvance(row.title.badge) + 2 * kBadgeHorizontalPadding,
                          badgeMetrics.height() + 2 * kBadgeVerticalPadding);
        titleHeight = std::max(titleHeight, badge.height());
        layout.badge = QRect(QPoint(left + width - badge.width(), y + (titleHeight - badge.height()) / 2), badge);
    }
    const int titleWidth = layout.badge.isNull() ? width : width - layout.badge.width() - kRowSpacing;
    layout.title = QRect(left, y, titleWidth, titleHeight);
    y += titleHeight;

    for (const auto& line : row.lines) {
        const QFontMetrics metrics(lineFont(line.style));
        int height = metrics.boundingRect(QRect(0, 0, width, INT_MAX / 2), textFlags(line), line.text).height();
        if (line.maxLines > 0) height = std::min(height, line.maxLines * metrics.lineSpacing());
        y += kRowSpacing;
        layout.lines.emplace_back(left, y, width, height);
        y += height;
    }

    if (!row.buttons.empty()) {
        y += kRowSpacing;
        const QFontMetrics metrics(buttonFont_);
        int x = left;
        int height = 0;
        for (const auto& button : row.buttons) {
            QStyleOptionButton option;
            option.text = button.title;
            option.fontMetrics = metrics;
            const QSize size = view_.style()->sizeFromContents(
                QStyle::CT_PushButton, &option, QSize(metrics.horizontalAdvance(button.title), metrics.height()),
                &view_);
            layout.buttons.emplace_back(x, y, size.width(), size.height());
            x += size.width() + kButtonSpacing;
            height = std::max(height, size.height());
        }
        y += height;
    }
    layout.height = y + kVerticalPadding - rect.top();
    return layout;
}

int ToolRowDelegate::availableWidth(const QStyleOptionViewItem&) const { return view_.viewport()->width(); }

QSize ToolRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const ToolRow* row = rowAt(index);
    if (!row) return {};
    const int width = availableWidth(option);
    return {width, layoutOf(*row, QRect(0, 0, width, 0)).height};
}

void ToolRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const ToolRow* row = rowAt(index);
    if (!row) return;
    const Layout layout = layoutOf(*row, option.rect);
    const QPalette& palette = option.palette;
    painter->save();

    painter->setFont(titleFont_);
    painter->setPen(palette.color(QPalette::Text));
    painter->drawText(layout.title, Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(titleFont_).elidedText(row->title.name, Qt::ElideRight, layout.title.width()));
    if (!layout.badge.isNull()) {
        QColor fill = accentTint();
        fill.setAlphaF(0.15f);
        QPainterPath capsule;
        const qreal radius = layout.badge.height() / 2.0;
        capsule.addRoundedRect(QRectF(layout.badge), radius, radius);
        painter->setRenderHint(QPainter::Antialiasing, true);
        painter->fillPath(capsule, fill);
        painter->setFont(caption2Font_);
        painter->drawText(layout.badge, Qt::AlignCenter, row->title.badge);
    }

    QColor secondary = palette.color(QPalette::PlaceholderText);
    QColor tertiary = secondary;
    tertiary.setAlphaF(0.6f);
    for (std::size_t i = 0; i < row->lines.size(); ++i) {
        const auto& line = row->lines[i];
        painter->setFont(lineFont(line.style));
        painter->setPen(line.style == ToolRow::Line::Style::tertiary ? tertiary : secondary);
        painter->save();
        painter->setClipRect(layout.lines[i]);
        painter->drawText(layout.lines[i], textFlags(line) | Qt::AlignLeft | Qt::AlignTop, line.text);
        painter->restore();
    }

    for (std::size_t i = 0; i < row->buttons.size(); ++i) {
        const auto& button = row->buttons[i];
        QStyleOptionButton face;
        face.rect = layout.buttons[i];
        face.text = button.title;
        face.fontMetrics = QFontMetrics(buttonFont_);
        face.palette = palette;
        face.state = QStyle::State_Raised;
        if (button.enabled) face.state |= QStyle::State_Enabled;
        if (pressed_ && pressed_->first == index.row() && pressed_->second == static_cast<int>(i)) {
            face.state |= QStyle::State_Sunken;
        }
        if (button.destructive && button.enabled) face.palette.setColor(QPalette::ButtonText, QColor(0xD7, 0x26, 0x1E));
        painter->setFont(buttonFont_);
        view_.style()->drawControl(QStyle::CE_PushButton, &face, painter, &view_);
    }

    painter->setPen(palette.color(QPalette::Midlight));
    painter->drawLine(option.rect.bottomLeft() + QPoint(kHorizontalPadding, 0), option.rect.bottomRight());
    painter->restore();
}

std::optional<int> ToolRowDelegate::buttonAt(const ToolRow& row, const QRect& rect, const QPoint& point) const {
    const Layout layout = layoutOf(row, rect);
    for (std::size_t i = 0; i < layout.buttons.size(); ++i) {
        if (layout.buttons[i].contains(point)) return static_cast<int>(i);
    }
    return std::nullopt;
}

QRect ToolRowDelegate::buttonRect(const QModelIndex& index, int button) const {
    const ToolRow* row = rowAt(index);
    if (!row || button < 0 || button >= static_cast<int>(row->buttons.size())) return {};
    return layoutOf(*row, view_.visualRect(index)).buttons[static_cast<std::size_t>(button)];
}

bool ToolRowDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) {
    const ToolRow* row = rowAt(index);
    if (!row) return false;
    const auto type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
        type != QEvent::MouseButtonDblClick) {
        return false;
    }
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    const std::optional<int> hit = buttonAt(*row, option.rect, mouse->position().toPoint());
    const bool enabled = hit && row->buttons[static_cast<std::size_t>(*hit)].enabled;
    if (type == QEvent::MouseButtonRelease) {
        const bool clicked = enabled && pressed_ == std::make_pair(index.row(), *hit);
        pressed_.reset();
        view_.viewport()->update();
        if (clicked) emit buttonClicked(index.row(), *hit);
        return hit.has_value();
    }
    if (enabled) {
        pressed_ = std::make_pair(index.row(), *hit);
        view_.viewport()->update(option.rect);
    }
    return hit.has_value();
}

}  // namespace velto
