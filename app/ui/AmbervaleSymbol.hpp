#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

#include <string>

namespace velto {

// The window's own symbols, drawn from small SVG texts of ours and tinted to
// the colour asked for. Names are the symbol names the tabs and menu use
// ("link", "gearshape", "laptopcomputer.and.iphone", ...); an unknown name
// gives an empty pixmap.
class AmbervaleSymbol {
public:
    // `filled` draws the symbol's filled variant where it has one.
    static QPixmap pixmap(const std::string& name, int size, const QColor& color, bool filled = false,
                          qreal devicePixelRatio = 1.0);
    // Each size is drawn when first shown.
    static QIcon icon(const std::string& name, const QColor& color);
    static bool exists(const std::string& name);
};

}  // namespace velto
