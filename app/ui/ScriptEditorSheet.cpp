#include "app/ui/ScriptEditorSheet.hpp"

#include <QLineEdit>

#include "app/ui/FormControls.hpp"

namespace velto {

ScriptEditorSheet::ScriptEditorSheet(AmbervaleMacScript draft, QWidget* parent)
    : ToolEditorSheet(QStringLiteral("scriptEditor"), QSize(460, 360), parent), draft_(std::move(draft)) {
    addBoundLine("name", QStringLiteral("Name"), false, draft_.name, true);
    addBoundText("purpose", QStringLiteral("Purpose (for agent + IDEs)"), 3, 6, draft_.purpose);
    addBoundLine("path", QStringLiteral("Path on this computer"), true, draft_.path, true);
    auto* folder = addLine("workingDirectory", QStringLiteral("Working directory (optional)"), true);
    folder->setText(FormControls::text(draft_.workingDirectory.value_or("")));
    // Empty means none; anything else is kept exactly as typed.
    connect(folder, &QLineEdit::textChanged, this, [this](const QString& typed) {
        draft_.workingDirectory =
            typed.isEmpty() ? std::nullopt : std::optional<std::string>(typed.toStdString());
    });
    addToggle("agentEnabled", QStringLiteral("Expose to coding agent"), draft_.agentEnabled);
    finish(QStringLiteral("Describe purpose clearly (e.g. \u201C" "Connect Fortinet SSL VPN for work network\u201D). "
                          "The agent uses this to decide when to call run_mac_script."));
}

QString ScriptEditorSheet::title() const {
    return draft_.name.empty() ? QStringLiteral("New script") : QStringLiteral("Edit script");
}

bool ScriptEditorSheet::canSave() const {
    return !isBlank(draft_.name) && !isBlank(draft_.path);
}

void ScriptEditorSheet::save() {
    if (onSave) onSave(draft_);
}

}  // namespace velto
