#pragma once

#include <QColor>
#include <QIconEngine>
#include <QPixmap>

#include <map>
#include <string>
#include <utility>

namespace velto {

// An icon of one of the window's symbols that draws each size only when a
// view first asks for it. Drawing a symbol means loading the SVG image
// plugin and rasterising; done for every size up front it was a good part
// of the time before the window first appeared, for sizes no view showed.
class AmbervaleSymbolIconEngine : public QIconEngine {
public:
    AmbervaleSymbolIconEngine(std::string name, QColor color);

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override;
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override;
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override;
    QIconEngine* clone() const override;
    QString key() const override;
    bool isNull() override;

    // The sizes a tray or a menu may pick from.
    static constexpr int kSizes[] = {16, 22, 24, 32, 48, 64};

private:
    // Square pixels of the symbol for a view of `size` at `scale`.
    QPixmap drawn(const QSize& size, QIcon::Mode mode, qreal scale);

    std::string name_;
    QColor color_;
    // By device pixels and mode; each entry is drawn once.
    std::map<std::pair<int, int>, QPixmap> cache_;
};

}  // namespace velto
