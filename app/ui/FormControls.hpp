#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include <filesystem>
#include <string>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace velto {

// Small pieces the form tabs share: names for tests and assistive
// technology, fonts, and the few colours the tabs use for meaning.
namespace FormControls {

inline const QColor green{0x34, 0xC7, 0x59};
inline const QColor orange{0xFF, 0x95, 0x00};
inline const QColor purple{0xAF, 0x52, 0xDE};
inline const QColor red{0xD7, 0x26, 0x1E};

// Between the items of one status line.
inline const QString middleDot = QStringLiteral(" \u00B7 ");

// The host's UTF-8 text as a label shows it.
inline QString text(const std::string& value) { return QString::fromStdString(value); }
// The texts as one, the separator between each two.
QString joined(const std::vector<std::string>& pieces, const QString& separator);
// A path as the owner would type it: under the home folder as "~/...".
QString shownPath(const std::filesystem::path& path, const std::filesystem::path& home);

// A control's name for code (objectName) and for people (accessible name).
template <class W>
W* named(W* widget, const char* objectName, const QString& accessibleName) {
    widget->setObjectName(QString::fromLatin1(objectName));
    widget->setAccessibleName(accessibleName);
    return widget;
}

// The secondary text colour of `widget`'s palette, and a fainter one.
QColor secondary(const QWidget* widget);
QColor tertiary(const QWidget* widget);

void setTextColor(QLabel* label, const QColor& color);
// The owner may select and copy the label's text once the pointer has
// entered it or it has focus (before that there is nothing to select).
void makeSelectable(QLabel* label);
// Undoes makeSelectable, whether or not the label was reached.
void makeUnselectable(QLabel* label);
// The body font at `scale` (the caption is 0.85, the smaller caption 0.78).
void scaleFont(QWidget* widget, qreal scale);
// The fixed-width system font at the size of `base` times `scale`.
QFont monospaced(const QFont& base, qreal scale = 1.0);

// A label in the caption font and the secondary colour, wrapping.
QLabel* captionLabel(const QString& text, QWidget* parent);
// A push button whose accessible name is its title.
QPushButton* button(const QString& title, const char* objectName, QWidget* parent);
// A row of `title` and `value`, the value pushed to the far side.
QWidget* labelledRow(const QString& title, QWidget* value, QWidget* parent);
// A small indicator that something is under way (hidden until shown).
QProgressBar* spinner(const char* objectName, QWidget* parent);

}  // namespace FormControls
}  // namespace velto
