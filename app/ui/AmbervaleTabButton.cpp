#include "app/ui/AmbervaleTabButton.hpp"

#include <QPainter>
#include <QPainterPath>

#include "app/ui/AccentTint.hpp"
#include "app/ui/AmbervaleSymbol.hpp"

namespace velto {
namespace {

constexpr int kSymbolSize = 20;
constexpr int kSpacing = 5;
constexpr int kTopPadding = 10;
constexpr int kBottomPadding = 8;

}  // namespace

AmbervaleTabButton::AmbervaleTabButton(AmbervaleTab tab, QWidget* parent) : QAbstractButton(parent), tab_(tab) {
    const QString title = QString::fromStdString(AmbervaleTabs::title(tab));
    setText(title);
    setToolTip(title);
    setAccessibleName(title);
    setObjectName(QStringLiteral("tab.") + QString::fromStdString(AmbervaleTabs::id(tab)));
    setCheckable(true);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize AmbervaleTabButton::sizeHint() const {
    QFont caption = font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    const QFontMetrics metrics(caption);
    return {std::max(56, metrics.horizontalAdvance(text()) + 12),
            kTopPadding + kSymbolSize + kSpacing + metrics.height() + kBottomPadding};
}

QSize AmbervaleTabButton::minimumSizeHint() const { return {40, sizeHint().height()}; }

void AmbervaleTabButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool selected = isChecked();
    const QColor accent = accentTint();
    const QColor foreground = selected ? accent : palette().color(QPalette::PlaceholderText);
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);

    if (selected) {
        QColor wash = accent;
        wash.setAlphaF(0.14f);
        QPainterPath background;
        background.addRoundedRect(bounds, 8, 8);
        painter.fillPath(background, wash);
        // The underline: 2 points high, 10 in from either side, on the bottom edge.
        QPainterPath underline;
        underline.addRoundedRect(QRectF(bounds.left() + 10, bounds.bottom() - 2, bounds.width() - 20, 2), 1, 1);
        painter.fillPath(underline, accent);
    }

    const QPixmap symbol = AmbervaleSymbol::pixmap(AmbervaleTabs::systemImage(tab_), kSymbolSize, foreground,
                                                   selected, devicePixelRatioF());
    painter.drawPixmap(QPointF((width() - kSymbolSize) / 2.0, kTopPadding), symbol);

    QFont caption = font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    caption.setWeight(selected ? QFont::DemiBold : QFont::Normal);
    // One line; shrinks to 0.8 of its size before it is cut.
    const QFontMetrics full(caption);
    if (full.horizontalAdvance(text()) > width() - 4) caption.setPointSizeF(caption.pointSizeF() * 0.8);
    painter.setFont(caption);
    painter.setPen(foreground);
    const QRect line(0, kTopPadding + kSymbolSize + kSpacing, width(), QFontMetrics(caption).height());
    painter.drawText(line, Qt::AlignHCenter | Qt::AlignTop,
                     QFontMetrics(caption).elidedText(text(), Qt::ElideRight, width() - 2));
}

}  // namespace velto
