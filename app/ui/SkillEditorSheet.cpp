#include "app/ui/SkillEditorSheet.hpp"

namespace velto {

SkillEditorSheet::SkillEditorSheet(AmbervaleSkillPack draft, QWidget* parent)
    : ToolEditorSheet(QStringLiteral("skillEditor"), QSize(460, 320), parent), draft_(std::move(draft)) {
    addBoundLine("name", QStringLiteral("Name"), false, draft_.name, true);
    addBoundText("summary", QStringLiteral("Summary"), 2, 4, draft_.summary);
    addBoundLine("path", QStringLiteral("Folder path (contains SKILL.md)"), true, draft_.path, true);
    addToggle("agentEnabled", QStringLiteral("Expose to coding agent"), draft_.agentEnabled);
    finish({});
}

QString SkillEditorSheet::title() const {
    return draft_.name.empty() ? QStringLiteral("New skill") : QStringLiteral("Edit skill");
}

bool SkillEditorSheet::canSave() const {
    return !isBlank(draft_.name) && !isBlank(draft_.path);
}

void SkillEditorSheet::save() {
    if (onSave) onSave(draft_);
}

}  // namespace velto
