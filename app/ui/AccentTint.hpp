#pragma once

#include <QColor>

namespace velto {

// The window's accent: sRGB 0.25, 0.72, 0.55, opaque (#40B88C). It tints the
// window's controls and marks the selected tab.
inline QColor accentTint() { return QColor(0x40, 0xB8, 0x8C); }

}  // namespace velto
