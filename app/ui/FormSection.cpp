#include "app/ui/FormSection.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "app/ui/FormControls.hpp"

namespace velto {

FormSection::FormSection(const QString& header, const QString& footer, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    if (!header.isEmpty()) {
        auto* title = new QLabel(header, this);
        QFont bold = title->font();
        bold.setWeight(QFont::DemiBold);
        title->setFont(bold);
        title->setAccessibleName(header);
        column->addWidget(title);
    }
    auto* panel = new QFrame(this);
    panel->setFrameShape(QFrame::StyledPanel);
    panel->setAutoFillBackground(true);
    panel->setBackgroundRole(QPalette::Base);
    rows_ = new QVBoxLayout(panel);
    rows_->setContentsMargins(12, 10, 12, 10);
    rows_->setSpacing(8);
    column->addWidget(panel);
    if (!footer.isEmpty()) {
        footer_ = new QLabel(footer, this);
        footer_->setWordWrap(true);
        styleAsCaption(footer_);
        column->addWidget(footer_);
    }
}

void FormSection::styleAsCaption(QLabel* label) {
    QFont caption = label->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    label->setFont(caption);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
}

void FormSection::styleAsError(QLabel* label, bool selectable) {
    QFont caption = label->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    label->setFont(caption);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(0xD7, 0x26, 0x1E));
    label->setPalette(palette);
    label->setWordWrap(true);
    if (selectable) FormControls::makeSelectable(label);
}

}  // namespace velto
