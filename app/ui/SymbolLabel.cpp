#include "app/ui/SymbolLabel.hpp"

#include <QHBoxLayout>
#include <QLabel>

#include "app/ui/AmbervaleSymbol.hpp"
#include "app/ui/FormControls.hpp"

namespace velto {

SymbolLabel::SymbolLabel(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    icon_ = new QLabel(this);
    text_ = new QLabel(this);
    row->addWidget(icon_);
    row->addWidget(text_);
}

void SymbolLabel::setStatus(const std::string& symbol, const QString& text, const QColor& color) {
    symbol_ = symbol;
    color_ = color;
    const int size = text_->fontMetrics().height();
    icon_->setPixmap(AmbervaleSymbol::pixmap(symbol, size, color, false, devicePixelRatioF()));
    text_->setText(text);
    FormControls::setTextColor(text_, color);
    setAccessibleName(text);
}

QString SymbolLabel::text() const { return text_->text(); }

}  // namespace velto
