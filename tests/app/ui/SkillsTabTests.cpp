#include <gtest/gtest.h>

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "HostToolsTestFixture.hpp"
#include "app/ui/BadgedTitleRow.hpp"
#include "app/ui/SkillEditorSheet.hpp"
#include "app/ui/SkillsTab.hpp"

namespace velto::test {
namespace {

class SkillsTabTests : public HostToolsTest {
protected:
    SkillsTab* open() {
        return show<SkillsTab>([](RuntimeBridge&, HostTools& t) { return new SkillsTab(t); });
    }
};

TEST(SkillsTabTexts, TheBadgeShowsOnlyWithItsFlag) {
    EXPECT_EQ(badgedTitleRow("deploy", "Agent", true), (BadgedTitleRow{"deploy", "Agent"}));
    EXPECT_EQ(badgedTitleRow("deploy", "Agent", false), (BadgedTitleRow{"deploy", ""}));
}

TEST_F(SkillsTabTests, AFolderNeedsSkillMdAndTheSummaryComesFromIt) {
    auto* tab = open();
    ASSERT_TRUE(waitFor([&] { return window->findChild<QLabel*>("skills.registered")->text() == "Registered (0)"; }));
    const auto folder = projects / "deploy-kit";
    std::filesystem::create_directories(folder);

    window->findChild<QPushButton*>("skills.add")->click();
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(waitFor([&] {
        dialog = window->findChild<QFileDialog*>(QStringLiteral("skills.chooseDialog"));
        return dialog && dialog->isVisible();
    }));
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Add");
    EXPECT_EQ(dialog->windowTitle(), "Choose a folder that contains SKILL.md");
    dialog->setDirectory(QString::fromStdString(projects.string()));
    dialog->selectFile(QString::fromStdString(folder.string()));
    QMetaObject::invokeMethod(dialog, "accept");

    ASSERT_TRUE(waitFor([&] { return tab->editor() && tab->editor()->isVisible(); }));
    SkillEditorSheet* sheet = tab->editor();
    EXPECT_EQ(sheet->titleText(), "Edit skill");
    EXPECT_EQ(sheet->findChild<QLineEdit*>("skillEditor.name")->text(), "deploy-kit");
    EXPECT_EQ(sheet->findChild<QLineEdit*>("skillEditor.path")->text().toStdString(), folder.string());
    EXPECT_TRUE(sheet->findChild<QPlainTextEdit*>("skillEditor.summary")->toPlainText().isEmpty());

    bool refused = false;
    QObject::connect(tab, &SkillsTab::saveRefused, [&] { refused = true; });
    sheet->saveButton()->click();
    ASSERT_TRUE(waitFor([&] { return refused; }));
    EXPECT_EQ(tab->skillsMessage(), QStringLiteral("Folder must contain SKILL.md"));
    EXPECT_EQ(window->findChild<QLabel*>("skills.message")->text(), "Folder must contain SKILL.md");
    EXPECT_EQ(tab->editor(), sheet);
    EXPECT_TRUE(sheet->isVisible());

    writeFile(folder / "SKILL.md", "# Deploy kit\n\n   \n  Ships the site to staging.  \nMore.\n");
    sheet->saveButton()->click();
    ASSERT_TRUE(waitFor([&] { return tab->skills().size() == 1 && tab->editor() == nullptr; }));
    EXPECT_EQ(tab->skillsMessage(), QStringLiteral("Saved deploy-kit"));
    EXPECT_EQ(tab->skills()[0].summary, "Ships the site to staging.");
    const ToolRow& row = tab->frame()->model()->row(0);
    EXPECT_EQ(row.title, (BadgedTitleRow{"deploy-kit", "Agent"}));
    EXPECT_EQ(row.lines.at(0).text, "Ships the site to staging.");
    EXPECT_EQ(row.lines.at(1).text.toStdString(), folder.string());

    clickRow(tab->frame(), 0, SkillsTab::remove);
    ASSERT_TRUE(waitFor([&] { return tab->skills().empty(); }));
    EXPECT_EQ(tab->skillsMessage(), QStringLiteral("Deleted deploy-kit"));
    EXPECT_TRUE(std::filesystem::exists(folder / "SKILL.md"));
    EXPECT_TRUE(skillsStore.list().empty());
}

TEST_F(SkillsTabTests, ShowingTheTabAgainListsPacksSavedElsewhere) {
    auto* tab = open();
    ASSERT_TRUE(waitFor([&] { return window->findChild<QLabel*>("skills.registered")->text() == "Registered (0)"; }));
    const auto folder = projects / "notes";
    writeFile(folder / "SKILL.md", "Notes\n");
    AmbervaleSkillPack pack = SkillsTab::packForFolder(QString::fromStdString(folder.string()));
    pack.agentEnabled = false;
    skillsStore.save(pack);
    tab->hide();
    tab->show();
    ASSERT_TRUE(waitFor([&] { return tab->skills().size() == 1; }));
    EXPECT_EQ(window->findChild<QLabel*>("skills.registered")->text(), "Registered (1)");
    EXPECT_EQ(tab->frame()->model()->row(0).title.badge, "");
}

}  // namespace
}  // namespace velto::test
