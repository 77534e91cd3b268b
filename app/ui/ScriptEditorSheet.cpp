#include "app/ui/ScriptEditorSheet.hpp"

#include <QCheckBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPlainTextEdit>

namespace velto {
namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

}  // namespace

ScriptEditorSheet::ScriptEditorSheet(AmbervaleMacScript draft, QWidget* parent)
    : ToolEditorSheet(QStringLiteral("scriptEditor"), QSize(460, 360), parent), draft_(std::move(draft)) {
    auto* name = addLine("name", QStringLiteral("Name"), false);
    name->setText(text(draft_.name));
    connect(name, &QLineEdit::textChanged, this, [this](const QString& typed) {
        draft_.name = typed.toStdString();
        refresh();
    });
    auto* purpose = addText("purpose", QStringLiteral("Purpose (for agent + IDEs)"), 3, 6, false);
    purpose->setPlainText(text(draft_.purpose));
    connect(purpose, &QPlainTextEdit::textChanged, this,
            [this, purpose] { draft_.purpose = purpose->toPlainText().toStdString(); });
    auto* path = addLine("path", QStringLiteral("Path on this Mac"), true);
    path->setText(text(draft_.path));
    connect(path, &QLineEdit::textChanged, this, [this](const QString& typed) {
        draft_.path = typed.toStdString();
        refresh();
    });
    auto* folder = addLine("workingDirectory", QStringLiteral("Working directory (optional)"), true);
    folder->setText(text(draft_.workingDirectory.value_or("")));
    // Empty means none; anything else is kept exactly as typed.
    connect(folder, &QLineEdit::textChanged, this, [this](const QString& typed) {
        draft_.workingDirectory =
            typed.isEmpty() ? std::nullopt : std::optional<std::string>(typed.toStdString());
    });
    auto* agent = new QCheckBox(QStringLiteral("Expose to coding agent"), this);
    agent->setObjectName(prefix_ + QStringLiteral(".agentEnabled"));
    agent->setAccessibleName(agent->text());
    agent->setChecked(draft_.agentEnabled);
    connect(agent, &QCheckBox::toggled, this, [this](bool on) { draft_.agentEnabled = on; });
    form()->addRow(agent);
    finish(QStringLiteral("Describe purpose clearly (e.g. \u201C" "Connect Fortinet SSL VPN for work network\u201D). "
                          "The agent uses this to decide when to call run_mac_script."));
}

QString ScriptEditorSheet::title() const {
    return draft_.name.empty() ? QStringLiteral("New script") : QStringLiteral("Edit script");
}

bool ScriptEditorSheet::canSave() const {
    return !isBlank(text(draft_.name)) && !isBlank(text(draft_.path));
}

void ScriptEditorSheet::save() {
    if (onSave) onSave(draft_);
}

}  // namespace velto
