#include "app/ui/AmbervaleSymbol.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QPainter>

#include <map>

#include "app/ui/AmbervaleSymbolIconEngine.hpp"

namespace velto {
namespace {

// 24 × 24 outlines in black; "FILL" becomes black for the filled variant and
// "none" otherwise, so one text serves both.
const std::map<std::string, const char*>& symbols() {
    static const std::map<std::string, const char*> table{
        {"link",
         R"(<path d="M10 14a4 4 0 0 0 5.6 0l3-3a4 4 0 0 0-5.6-5.6l-1.2 1.2" fill="none"/>)"
         R"(<path d="M14 10a4 4 0 0 0-5.6 0l-3 3a4 4 0 0 0 5.6 5.6l1.2-1.2" fill="none"/>)"},
        {"person.crop.circle",
         R"(<circle cx="12" cy="12" r="9.5" fill="FILL"/><circle cx="12" cy="10" r="3.2" fill="white" stroke="black"/>)"
         R"(<path d="M6 18.5c1.4-2.6 3.5-3.8 6-3.8s4.6 1.2 6 3.8" fill="white"/>)"},
        {"network",
         R"(<circle cx="12" cy="12" r="9.5" fill="FILL"/><path d="M2.5 12h19M12 2.5c3 3 3 16 0 19M12 2.5c-3 3-3 16 0 19" fill="none" stroke="COUNTER"/>)"},
        {"gearshape",
         R"(<path d="M10.3 2.5h3.4l.5 2.6 2.2 1.3 2.5-.9 1.7 2.9-2 1.8v2.6l2 1.8-1.7 2.9-2.5-.9-2.2 1.3-.5 2.6h-3.4l-.5-2.6-2.2-1.3-2.5.9-1.7-2.9 2-1.8v-2.6l-2-1.8 1.7-2.9 2.5.9 2.2-1.3z" fill="FILL"/>)"
         R"(<circle cx="12" cy="12" r="3" fill="white"/>)"},
        {"terminal",
         R"(<rect x="2.5" y="4" width="19" height="16" rx="2.5" fill="FILL"/><path d="M6.5 9l3 3-3 3M11.5 15h5" fill="none" stroke="COUNTER"/>)"},
        {"puzzlepiece.extension",
         R"(<path d="M4 8h4a2.5 2.5 0 1 1 5 0h4v4a2.5 2.5 0 1 1 0 5v3H4v-4a2.5 2.5 0 1 0 0-5z" fill="FILL"/>)"},
        {"book.closed",
         R"(<path d="M5 3.5h12.5a1 1 0 0 1 1 1v15a1 1 0 0 1-1 1H7a2 2 0 0 1-2-2z" fill="FILL"/><path d="M5 18.5a2 2 0 0 1 2-2h11.5" fill="none" stroke="COUNTER"/>)"},
        {"doc.text",
         R"(<path d="M6 2.5h8l4.5 4.5v14.5H6z" fill="FILL"/><path d="M9 11h6.5M9 14.5h6.5M9 18h4" fill="none" stroke="COUNTER"/>)"},
        {"laptopcomputer.and.iphone",
         R"(<rect x="3" y="5" width="13" height="9" rx="1" fill="FILL"/><path d="M1 17h16" fill="none"/>)"
         R"(<rect x="17.5" y="8" width="5.5" height="11" rx="1.2" fill="FILL"/>)"},
        {"cloud",
         R"(<path d="M7 19h10.5a4 4 0 0 0 .6-8A6 6 0 0 0 6.6 9.6 4.7 4.7 0 0 0 7 19z" fill="FILL"/>)"},
        // Status marks of the Network and Settings tabs.
        {"bolt.fill", R"(<path d="M13.5 2.5L5 13.5h6l-1 8 8.5-11h-6z" fill="black"/>)"},
        {"checkmark.circle.fill",
         R"(<circle cx="12" cy="12" r="9.5" fill="black"/><path d="M7.5 12.3l3 3 6-6.3" fill="none" stroke="white"/>)"},
        {"exclamationmark.triangle",
         R"(<path d="M12 3L2.5 20h19z" fill="FILL"/><path d="M12 9.5v5M12 17.3v.2" fill="none" stroke="COUNTER"/>)"},
        {"exclamationmark.arrow.triangle.2.circlepath",
         R"(<path d="M4.5 10a8 8 0 0 1 14.2-3.2M19.5 14a8 8 0 0 1-14.2 3.2" fill="none"/>)"
         R"(<path d="M19 3.5v3.5h-3.5M5 20.5V17h3.5M12 8.5v4M12 15.3v.2" fill="none"/>)"},
        {"questionmark.circle",
         R"(<circle cx="12" cy="12" r="9.5" fill="FILL"/>)"
         R"(<path d="M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.7.3-1 .9-1 1.6v.4M12 16.8v.2" fill="none" stroke="COUNTER"/>)"},
    };
    return table;
}

QByteArray svgText(const char* body, bool filled) {
    QByteArray svg = QByteArray(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" )"
                                R"(stroke="black" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round">)") +
                     body + "</svg>";
    svg.replace("FILL", filled ? "black" : "none");
    // Lines drawn over a filled shape show as cut-outs in the filled variant.
    svg.replace("COUNTER", filled ? "white" : "black");
    return svg;
}

}  // namespace

bool AmbervaleSymbol::exists(const std::string& name) { return symbols().count(name) > 0; }

QPixmap AmbervaleSymbol::pixmap(const std::string& name, int size, const QColor& color, bool filled,
                                qreal devicePixelRatio) {
    const auto found = symbols().find(name);
    if (found == symbols().end() || size <= 0) return {};
    QByteArray svg = svgText(found->second, filled);
    QBuffer buffer(&svg);
    QImageReader reader(&buffer, "svg");
    const int pixels = qRound(size * devicePixelRatio);
    reader.setScaledSize(QSize(pixels, pixels));
    QImage shape = reader.read();
    if (shape.isNull()) return {};
    shape = shape.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Black parts take the colour; white cut-outs become transparent.
    QImage tinted(shape.size(), QImage::Format_ARGB32_Premultiplied);
    tinted.fill(Qt::transparent);
    for (int y = 0; y < shape.height(); ++y) {
        const auto* from = reinterpret_cast<const QRgb*>(shape.constScanLine(y));
        auto* to = reinterpret_cast<QRgb*>(tinted.scanLine(y));
        for (int x = 0; x < shape.width(); ++x) {
            const int alpha = qAlpha(from[x]);
            if (alpha == 0) continue;
            // Darkness of the premultiplied pixel: how much of it is ink.
            const int ink = alpha - qGray(from[x]);
            const int a = ink * color.alpha() / 255;
            to[x] = qRgba(color.red() * a / 255, color.green() * a / 255, color.blue() * a / 255, a);
        }
    }
    QPixmap result = QPixmap::fromImage(tinted);
    result.setDevicePixelRatio(devicePixelRatio);
    return result;
}

QIcon AmbervaleSymbol::icon(const std::string& name, const QColor& color) {
    return QIcon(new AmbervaleSymbolIconEngine(name, color));
}

}  // namespace velto
