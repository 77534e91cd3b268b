#pragma once

#include <QPointer>
#include <QWidget>

#include <optional>
#include <vector>

#include "app/ui/SkillEditorSheet.hpp"
#include "protocol/wire/AmbervaleSkillPack.hpp"

namespace velto {

class HostTools;

class ToolTabFrame;

// The Skills tab: folders holding a SKILL.md, added by choosing the folder
// and completing the pack in a sheet, edited and deleted. The folders are
// only pointed at, never copied, moved or removed.
class SkillsTab : public QWidget {
    Q_OBJECT

public:
    enum Button { edit = 0, remove = 1 };

    explicit SkillsTab(HostTools& tools, QWidget* parent = nullptr);

    ToolTabFrame* frame() const { return frame_; }
    const std::vector<AmbervaleSkillPack>& skills() const { return skills_; }
    const std::optional<QString>& skillsMessage() const { return message_; }
    SkillEditorSheet* editor() const { return editor_; }

    void reloadSkills();
    void chooseSkillFolder();
    void addSkillFromFolder(const QString& folder);
    void editSkill(const AmbervaleSkillPack& pack);
    void deleteSkill(const AmbervaleSkillPack& pack);

    // A new pack for a chosen folder.
    static AmbervaleSkillPack packForFolder(const QString& folder);

signals:
    void skillsChanged();
    // A save was refused and the message line says why.
    void saveRefused();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showSkills(std::vector<AmbervaleSkillPack> skills);
    void setMessage(std::optional<QString> message);
    void openEditor(AmbervaleSkillPack pack);
    void saveSkill(AmbervaleSkillPack pack);
    void cancelSkillEditor();
    void rowButton(int row, int button);

    HostTools& tools_;
    ToolTabFrame* frame_ = nullptr;
    std::vector<AmbervaleSkillPack> skills_;
    std::optional<QString> message_;
    QPointer<SkillEditorSheet> editor_;
};

}  // namespace velto
