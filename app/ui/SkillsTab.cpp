#include "app/ui/SkillsTab.hpp"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPushButton>
#include <QUuid>
#include <QVBoxLayout>

#include "app/ui/FormControls.hpp"
#include "app/ui/HostToolStores.hpp"
#include "app/ui/HostTools.hpp"
#include "app/ui/SkillEditorSheet.hpp"
#include "app/ui/ToolRowDelegate.hpp"
#include "app/ui/ToolRowModel.hpp"
#include "app/ui/ToolTabFrame.hpp"

namespace velto {
namespace {

QString skillsStorageNote() { return QStringLiteral("Path stays on disk."); }

ToolRow packRowOf(const AmbervaleSkillPack& pack) {
    ToolRow row;
    row.title = badgedTitleRow(FormControls::text(pack.name), QStringLiteral("Agent"), pack.agentEnabled);
    if (!pack.summary.empty()) row.lines.push_back({FormControls::text(pack.summary), ToolRow::Line::Style::caption, 0});
    row.lines.push_back({FormControls::text(pack.path), ToolRow::Line::Style::monospaced, 2});
    row.buttons = {{QStringLiteral("Edit"), true, false}, {QStringLiteral("Delete"), true, true}};
    return row;
}

}  // namespace

SkillsTab::SkillsTab(HostTools& tools, QWidget* parent) : QWidget(parent), tools_(tools) {
    setObjectName(QStringLiteral("skillsTab"));
    auto* column = new QVBoxLayout(this);
    frame_ = new ToolTabFrame(
        {QStringLiteral("skills"), QStringLiteral("Host skills"),
         QStringLiteral("Point at folders that contain SKILL.md. Enabled packs are injected into the iPad/iPhone "
                        "coding agent (and host agent) context."),
         QStringLiteral("Add folder\u2026"), QStringLiteral("No skills yet."),
         skillsStorageNote(), false},
        this);
    column->addWidget(frame_);
    connect(frame_->addButton(), &QPushButton::clicked, this, &SkillsTab::chooseSkillFolder);
    connect(frame_->refreshButton(), &QPushButton::clicked, this, &SkillsTab::reloadSkills);
    connect(frame_->delegate(), &ToolRowDelegate::buttonClicked, this, &SkillsTab::rowButton);
}

void SkillsTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    auto store = tools_.services().skills;
    frame_->showFooterOnce(tools_.worker(), [store] {
        return ToolTabFrame::storedUnder(store().directory()) + QLatin1Char(' ') + skillsStorageNote();
    });
    reloadSkills();
}

AmbervaleSkillPack SkillsTab::packForFolder(const QString& folder) {
    AmbervaleSkillPack pack;
    pack.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    const QString path = QDir::cleanPath(folder);
    pack.name = QFileInfo(path).fileName().toStdString();
    pack.path = path.toStdString();
    pack.agentEnabled = true;
    pack.updatedAt = std::chrono::system_clock::now();
    return pack;
}

void SkillsTab::reloadSkills() {
    auto store = tools_.services().skills;
    tools_.worker().call<std::vector<AmbervaleSkillPack>>(
        this, [store] { return store().list(); },
        [this](std::vector<AmbervaleSkillPack> skills) { showSkills(std::move(skills)); },
        [this](QString message) { setMessage(message); });
}

void SkillsTab::chooseSkillFolder() {
    auto* dialog = new QFileDialog(window(), QStringLiteral("Choose a folder that contains SKILL.md"));
    dialog->setObjectName(QStringLiteral("skills.chooseDialog"));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Add"));
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& folder) {
        if (!folder.isEmpty()) addSkillFromFolder(folder);
    });
    dialog->open();
}

void SkillsTab::addSkillFromFolder(const QString& folder) { openEditor(packForFolder(folder)); }

void SkillsTab::editSkill(const AmbervaleSkillPack& pack) { openEditor(pack); }

void SkillsTab::openEditor(AmbervaleSkillPack pack) {
    if (editor_) editor_->close();
    editor_ = new SkillEditorSheet(std::move(pack), window());
    editor_->onSave = [this](AmbervaleSkillPack draft) { saveSkill(std::move(draft)); };
    connect(editor_, &QDialog::rejected, this, &SkillsTab::cancelSkillEditor);
    editor_->open();
}

void SkillsTab::saveSkill(AmbervaleSkillPack pack) {
    auto store = tools_.services().skills;
    const QString name = FormControls::text(pack.name);
    QPointer<SkillEditorSheet> sheet = editor_;
    tools_.worker().call<std::vector<AmbervaleSkillPack>>(
        this,
        [store, pack = std::move(pack)] {
            store().save(pack);
            return store().list();
        },
        [this, name, sheet](std::vector<AmbervaleSkillPack> skills) {
            setMessage(QStringLiteral("Saved ") + name);
            if (sheet) sheet->accept();
            showSkills(std::move(skills));
        },
        [this](QString message) {
            setMessage(message);
            emit saveRefused();
        });
}

void SkillsTab::cancelSkillEditor() { editor_.clear(); }

void SkillsTab::deleteSkill(const AmbervaleSkillPack& pack) {
    auto store = tools_.services().skills;
    const QString name = FormControls::text(pack.name);
    tools_.worker().call<std::vector<AmbervaleSkillPack>>(
        this,
        [store, id = pack.id] {
            // The registration only: the folder and its SKILL.md stay.
            store().remove(id);
            return store().list();
        },
        [this, name](std::vector<AmbervaleSkillPack> skills) {
            showSkills(std::move(skills));
            setMessage(QStringLiteral("Deleted ") + name);
        },
        [this](QString message) { setMessage(message); });
}

void SkillsTab::rowButton(int row, int button) {
    if (row < 0 || row >= static_cast<int>(skills_.size())) return;
    const AmbervaleSkillPack pack = skills_[static_cast<std::size_t>(row)];
    if (button == edit) editSkill(pack);
    if (button == remove) deleteSkill(pack);
}

void SkillsTab::showSkills(std::vector<AmbervaleSkillPack> skills) {
    skills_ = std::move(skills);
    std::vector<ToolRow> rows;
    rows.reserve(skills_.size());
    for (const auto& pack : skills_) rows.push_back(packRowOf(pack));
    frame_->model()->setRows(std::move(rows));
    frame_->showCount();
    emit skillsChanged();
}

void SkillsTab::setMessage(std::optional<QString> message) {
    message_ = std::move(message);
    frame_->setMessage(message_);
}

}  // namespace velto
