#pragma once

#include <QString>
#include <QWidget>

namespace velto {

// Gives a control its name for code (objectName, what tests find it by) and
// for people (the accessible name screen readers and AT-SPI read).
template <class W>
W* named(W* widget, const char* objectName, const QString& accessibleName) {
    widget->setObjectName(QString::fromLatin1(objectName));
    widget->setAccessibleName(accessibleName);
    return widget;
}

}  // namespace velto
