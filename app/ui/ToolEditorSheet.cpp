#include "app/ui/ToolEditorSheet.hpp"

#include <QCheckBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/FormSection.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {

bool isBlank(const std::string& text) { return UnicodeText::trimmed(text).empty(); }

ToolEditorSheet::ToolEditorSheet(const QString& prefix, QSize minimum, QWidget* parent)
    : QDialog(parent), prefix_(prefix) {
    setObjectName(prefix + QStringLiteral(".sheet"));
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumSize(minimum);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(20, 20, 20, 20);
    column_->setSpacing(14);
    title_ = new QLabel(this);
    title_->setObjectName(prefix + QStringLiteral(".title"));
    QFont title3 = title_->font();
    title3.setPointSizeF(title3.pointSizeF() * 1.25);
    title3.setWeight(QFont::DemiBold);
    title_->setFont(title3);
    column_->addWidget(title_);
    form_ = new QFormLayout;
    form_->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
}

QLineEdit* ToolEditorSheet::addLine(const char* name, const QString& label, bool monospaced) {
    auto* field = new QLineEdit(this);
    field->setObjectName(prefix_ + QLatin1Char('.') + QString::fromLatin1(name));
    field->setAccessibleName(label);
    if (monospaced) field->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    form_->addRow(label, field);
    return field;
}

QPlainTextEdit* ToolEditorSheet::addText(const char* name, const QString& label, int minLines, int maxLines,
                                         bool monospaced) {
    auto* field = new QPlainTextEdit(this);
    field->setObjectName(prefix_ + QLatin1Char('.') + QString::fromLatin1(name));
    field->setAccessibleName(label);
    field->setTabChangesFocus(true);
    if (monospaced) field->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    const int line = field->fontMetrics().lineSpacing();
    const int frame = 2 * (field->frameWidth() + static_cast<int>(field->document()->documentMargin()));
    field->setMinimumHeight(minLines * line + frame);
    field->setMaximumHeight(maxLines * line + frame);
    form_->addRow(label, field);
    return field;
}

QLineEdit* ToolEditorSheet::addBoundLine(const char* name, const QString& label, bool monospaced, std::string& target,
                                         bool refreshes) {
    auto* field = addLine(name, label, monospaced);
    field->setText(QString::fromStdString(target));
    connect(field, &QLineEdit::textChanged, this, [this, &target, refreshes](const QString& typed) {
        target = typed.toStdString();
        if (refreshes) refresh();
    });
    return field;
}

QPlainTextEdit* ToolEditorSheet::addBoundText(const char* name, const QString& label, int minLines, int maxLines,
                                              std::string& target) {
    auto* field = addText(name, label, minLines, maxLines, false);
    field->setPlainText(QString::fromStdString(target));
    connect(field, &QPlainTextEdit::textChanged, this,
            [field, &target] { target = field->toPlainText().toStdString(); });
    return field;
}

QCheckBox* ToolEditorSheet::addToggle(const char* name, const QString& label, bool& target) {
    auto* toggle = new QCheckBox(label, this);
    toggle->setObjectName(prefix_ + QLatin1Char('.') + QString::fromLatin1(name));
    toggle->setAccessibleName(label);
    toggle->setChecked(target);
    connect(toggle, &QCheckBox::toggled, this, [&target](bool on) { target = on; });
    form_->addRow(toggle);
    return toggle;
}

void ToolEditorSheet::finish(const QString& caption) {
    column_->addLayout(form_);
    if (!caption.isEmpty()) {
        auto* text = new QLabel(caption, this);
        text->setWordWrap(true);
        FormSection::styleAsCaption(text);
        column_->addWidget(text);
    }
    column_->addStretch(1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(prefix_ + QStringLiteral(".cancel"));
    cancel->setAccessibleName(cancel->text());
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    save_ = new QPushButton(QStringLiteral("Save"), this);
    save_->setObjectName(prefix_ + QStringLiteral(".save"));
    save_->setAccessibleName(save_->text());
    save_->setDefault(true);
    connect(save_, &QPushButton::clicked, this, [this] {
        if (canSave()) save();
    });
    buttons->addWidget(cancel);
    buttons->addWidget(save_);
    column_->addLayout(buttons);
    refresh();
}

void ToolEditorSheet::refresh() {
    title_->setText(title());
    setWindowTitle(title_->text());
    if (save_) save_->setEnabled(canSave());
}

QString ToolEditorSheet::titleText() const { return title_->text(); }

}  // namespace velto
