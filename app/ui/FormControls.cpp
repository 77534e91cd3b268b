#include "app/ui/FormControls.hpp"

#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QWidget>

namespace velto::FormControls {

QString shownPath(const std::filesystem::path& path, const std::filesystem::path& home) {
    const std::filesystem::path below = path.lexically_relative(home);
    const bool inside = !home.empty() && !below.empty() && *below.begin() != "..";
    if (!inside) return text(path.string());
    return below == "." ? QStringLiteral("~") : QStringLiteral("~/") + text(below.string());
}

QColor secondary(const QWidget* widget) { return widget->palette().color(QPalette::PlaceholderText); }

QColor tertiary(const QWidget* widget) {
    QColor color = secondary(widget);
    color.setAlphaF(color.alphaF() * 0.7f);
    return color;
}

void setTextColor(QLabel* label, const QColor& color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

namespace {

constexpr Qt::TextInteractionFlags kSelectable = Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard;
const QString kSelectWhenReached = QStringLiteral("selectWhenReached");

// Makes its label selectable the first time the pointer enters it or it
// takes focus, and then goes.
class SelectWhenReached : public QObject {
public:
    explicit SelectWhenReached(QLabel* label) : QObject(label) {
        setObjectName(kSelectWhenReached);
        label->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Enter || event->type() == QEvent::FocusIn) {
            watched->removeEventFilter(this);
            static_cast<QLabel*>(watched)->setTextInteractionFlags(kSelectable);
            deleteLater();
        }
        return false;
    }
};

QObject* pendingSelection(QLabel* label) {
    return label->findChild<QObject*>(kSelectWhenReached, Qt::FindDirectChildrenOnly);
}

}  // namespace

void makeSelectable(QLabel* label) {
    if ((label->textInteractionFlags() & kSelectable) == kSelectable || pendingSelection(label)) return;
    // A selectable label lays its text out as a whole document at once; a
    // tab of them did that before the window could first appear. The focus
    // is the one Qt gives a selectable label: a click, never Tab.
    label->setFocusPolicy(Qt::ClickFocus);
    new SelectWhenReached(label);
}

void makeUnselectable(QLabel* label) {
    delete pendingSelection(label);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    // Qt leaves the focus alone when the flags were never set.
    label->setFocusPolicy(Qt::NoFocus);
}

void scaleFont(QWidget* widget, qreal scale) {
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    widget->setFont(font);
}

QFont monospaced(const QFont& base, qreal scale) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(base.pointSizeF() * scale);
    return font;
}

QLabel* captionLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    scaleFont(label, 0.85);
    setTextColor(label, secondary(label));
    label->setWordWrap(true);
    return label;
}

QPushButton* button(const QString& title, const char* objectName, QWidget* parent) {
    return named(new QPushButton(title, parent), objectName, title);
}

QWidget* labelledRow(const QString& title, QWidget* value, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(title, row));
    layout->addStretch(1);
    value->setParent(row);
    layout->addWidget(value);
    return row;
}

QProgressBar* spinner(const char* objectName, QWidget* parent) {
    auto* busy = named(new QProgressBar(parent), objectName, QStringLiteral("Busy"));
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setFixedSize(48, 8);
    busy->hide();
    return busy;
}

QString joined(const std::vector<std::string>& pieces, const QString& separator) {
    QStringList list;
    for (const auto& piece : pieces) list << text(piece);
    return list.join(separator);
}

}  // namespace velto::FormControls
