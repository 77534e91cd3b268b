#pragma once

#include <functional>

#include "app/ui/ToolEditorSheet.hpp"
#include "protocol/wire/AmbervaleSkillPack.hpp"

namespace velto {

// Edits a skill pack's name, summary, folder and agent flag.
class SkillEditorSheet : public ToolEditorSheet {
    Q_OBJECT

public:
    SkillEditorSheet(AmbervaleSkillPack draft, QWidget* parent);

    const AmbervaleSkillPack& draft() const { return draft_; }

    std::function<void(AmbervaleSkillPack)> onSave;

protected:
    QString title() const override;
    bool canSave() const override;
    void save() override;

private:
    AmbervaleSkillPack draft_;
};

}  // namespace velto
