#include "app/ui/SkillEditorSheet.hpp"

#include <QCheckBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPlainTextEdit>

namespace velto {
namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

}  // namespace

SkillEditorSheet::SkillEditorSheet(AmbervaleSkillPack draft, QWidget* parent)
    : ToolEditorSheet(QStringLiteral("skillEditor"), QSize(460, 320), parent), draft_(std::move(draft)) {
    auto* name = addLine("name", QStringLiteral("Name"), false);
    name->setText(text(draft_.name));
    connect(name, &QLineEdit::textChanged, this, [this](const QString& typed) {
        draft_.name = typed.toStdString();
        refresh();
    });
    auto* summary = addText("summary", QStringLiteral("Summary"), 2, 4, false);
    summary->setPlainText(text(draft_.summary));
    connect(summary, &QPlainTextEdit::textChanged, this,
            [this, summary] { draft_.summary = summary->toPlainText().toStdString(); });
    auto* path = addLine("path", QStringLiteral("Folder path (contains SKILL.md)"), true);
    path->setText(text(draft_.path));
    connect(path, &QLineEdit::textChanged, this, [this](const QString& typed) {
        draft_.path = typed.toStdString();
        refresh();
    });
    auto* agent = new QCheckBox(QStringLiteral("Expose to coding agent"), this);
    agent->setObjectName(prefix_ + QStringLiteral(".agentEnabled"));
    agent->setAccessibleName(agent->text());
    agent->setChecked(draft_.agentEnabled);
    connect(agent, &QCheckBox::toggled, this, [this](bool on) { draft_.agentEnabled = on; });
    form()->addRow(agent);
    finish({});
}

QString SkillEditorSheet::title() const {
    return draft_.name.empty() ? QStringLiteral("New skill") : QStringLiteral("Edit skill");
}

bool SkillEditorSheet::canSave() const {
    return !isBlank(text(draft_.name)) && !isBlank(text(draft_.path));
}

void SkillEditorSheet::save() {
    if (onSave) onSave(draft_);
}

}  // namespace velto
