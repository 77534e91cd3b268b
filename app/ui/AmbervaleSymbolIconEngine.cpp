#include "app/ui/AmbervaleSymbolIconEngine.hpp"

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

#include <algorithm>

#include "app/ui/AmbervaleSymbol.hpp"

namespace velto {

AmbervaleSymbolIconEngine::AmbervaleSymbolIconEngine(std::string name, QColor color)
    : name_(std::move(name)), color_(color) {}

QPixmap AmbervaleSymbolIconEngine::drawn(const QSize& size, QIcon::Mode mode, qreal scale) {
    // Symbols are square: the view's shorter side, as a QIcon fits its pixmaps.
    const int side = std::min(size.width(), size.height());
    if (side <= 0 || isNull()) return {};
    const int pixels = qRound(side * scale);
    auto& slot = cache_[{pixels, static_cast<int>(mode)}];
    if (!slot.isNull()) return slot;
    QPixmap normal = AmbervaleSymbol::pixmap(name_, side, color_, false, scale);
    if (mode == QIcon::Normal || mode == QIcon::Active || !qApp) {
        slot = normal;
    } else {
        // Disabled and selected icons look as the style draws them for any icon.
        QStyleOption option;
        option.palette = QApplication::palette();
        slot = QApplication::style()->generatedIconPixmap(mode, normal, &option);
    }
    return slot;
}

QPixmap AmbervaleSymbolIconEngine::pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) {
    return drawn(size, mode, 1.0);
}

QPixmap AmbervaleSymbolIconEngine::scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) {
    return drawn(size, mode, scale);
}

void AmbervaleSymbolIconEngine::paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) {
    const qreal scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QPixmap symbol = drawn(rect.size(), mode, scale);
    if (symbol.isNull()) return;
    const QSize shown = symbol.deviceIndependentSize().toSize();
    painter->drawPixmap(QRect(rect.center() - QPoint(shown.width() / 2, shown.height() / 2), shown), symbol);
}

QSize AmbervaleSymbolIconEngine::actualSize(const QSize& size, QIcon::Mode, QIcon::State) {
    const int side = std::min(size.width(), size.height());
    return isNull() ? QSize() : QSize(side, side);
}

QList<QSize> AmbervaleSymbolIconEngine::availableSizes(QIcon::Mode, QIcon::State) {
    QList<QSize> sizes;
    if (isNull()) return sizes;
    for (int side : kSizes) sizes.append(QSize(side, side));
    return sizes;
}

QIconEngine* AmbervaleSymbolIconEngine::clone() const { return new AmbervaleSymbolIconEngine(*this); }

QString AmbervaleSymbolIconEngine::key() const { return QStringLiteral("AmbervaleSymbolIconEngine"); }

bool AmbervaleSymbolIconEngine::isNull() { return !AmbervaleSymbol::exists(name_); }

}  // namespace velto
