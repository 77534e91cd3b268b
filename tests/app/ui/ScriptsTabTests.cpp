#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "HostToolsTestFixture.hpp"
#include "platform/UniqueFd.hpp"
#include "app/ui/ScriptEditorSheet.hpp"
#include "app/ui/ScriptsTab.hpp"
#include "support/ScratchDir.hpp"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

class ScriptsTabTests : public HostToolsTest {
protected:
    ScriptsTab* open() {
        return show<ScriptsTab>([](RuntimeBridge& b, HostTools& t) { return new ScriptsTab(b, t); });
    }

    AmbervaleMacScript registered(const std::string& name, const std::string& body) {
        const auto path = projects / (name + ".sh");
        writeFile(path, body);
        AmbervaleMacScript script;
        script.id = "00000000-0000-4000-8000-0000000000" + std::to_string(10 + scriptsStore.list().size());
        script.name = name;
        script.path = path.string();
        return scriptsStore.save(script, std::nullopt);
    }

    // A script's first line: wait until the test opens the named gate (a
    // FIFO in the projects folder).
    std::string gated(const std::string& name) {
        const auto fifo = projects / (name + ".gate");
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
        return "read -r word < '" + fifo.string() + "'\n";
    }
    // Opens a gate: its line waits in the FIFO for the script's read (opened
    // for reading too, so neither side waits for the other), kept while the
    // returned descriptor lives.
    UniqueFd openGate(const std::string& name) {
        UniqueFd fifo(::open((projects / (name + ".gate")).c_str(), O_RDWR | O_CLOEXEC));
        EXPECT_TRUE(fifo);
        EXPECT_EQ(::write(fifo.get(), "go\n", 3), 3);
        return fifo;
    }

    // Runs a registered script from its row: an event queued at once is
    // handled while it still runs, every Run is off meanwhile, and the
    // outcome shows once it ends. A gated script goes on once its gate opens
    // after that event.
    void runWhileResponsive(ScriptsTab* tab, const std::string& name, const char* message, bool isGated) {
        int row = -1;
        for (std::size_t i = 0; i < tab->scripts().size(); ++i) {
            if (tab->scripts()[i].name == name) row = static_cast<int>(i);
        }
        ASSERT_GE(row, 0) << name;
        const auto before = tab->scriptsMessage();
        bool finished = false;
        auto connection = QObject::connect(tab, &ScriptsTab::runFinished, [&] { finished = true; });
        clickRow(tab->frame(), row, ScriptsTab::run);
        ASSERT_TRUE(tab->scriptsBusy()) << name;
        bool handled = false;
        bool finishedFirst = false;
        QTimer::singleShot(0, tab, [&] {
            handled = true;
            finishedFirst = finished;
        });
        ASSERT_TRUE(waitFor([&] { return handled; })) << name;
        EXPECT_FALSE(finishedFirst) << name << ": the window waited for the run";
        // Meanwhile every Run is off, the indicator shows, the message stays.
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(buttonEnabled(tab->frame(), i, ScriptsTab::run)) << name;
        EXPECT_TRUE(buttonEnabled(tab->frame(), row, ScriptsTab::edit));
        EXPECT_TRUE(find("scripts.busy")->isVisible());
        EXPECT_EQ(tab->scriptsMessage(), before);
        const UniqueFd gate = isGated ? openGate(name) : UniqueFd();
        ASSERT_TRUE(waitFor([&] { return finished; })) << name;
        QObject::disconnect(connection);
        EXPECT_EQ(tab->scriptsMessage(), QString::fromUtf8(message));
        EXPECT_EQ(find<QLabel>("scripts.message")->text(), QString::fromUtf8(message));
        EXPECT_FALSE(tab->scriptsBusy());
        EXPECT_FALSE(find("scripts.busy")->isVisible());
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(buttonEnabled(tab->frame(), i, ScriptsTab::run)) << name;
    }

    template <class W = QWidget>
    W* find(const QString& name) {
        auto* widget = window->findChild<W*>(name);
        EXPECT_NE(widget, nullptr) << name.toStdString();
        return widget;
    }
};

AmbervaleMacScriptRunResult ended(bool ok, std::int64_t exitCode, std::string stderrText, bool timedOut = false) {
    AmbervaleMacScriptRunResult result;
    result.ok = ok;
    result.exitCode = exitCode;
    result.stderr = std::move(stderrText);
    result.timedOut = timedOut;
    return result;
}

TEST(ScriptsTabTexts, RunMessages) {
    const std::string longError(300, 'e');
    const struct {
        AmbervaleMacScriptRunResult result;
        const char* expected;
    } cases[] = {
        {ended(true, 0, ""), "Ran vpn (exit 0)"},
        // A time-out wins over whatever exit code came with it.
        {ended(false, 9, "", true), "vpn timed out"},
        {ended(false, 2, "\n no route \n"), "vpn exit 2: no route"},
        {ended(false, 1, " \n\t "), "vpn exit 1"},
        {ended(false, 1, "bad \xFF byte"), "vpn exit 1: bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScriptsTab::runMessage("vpn", c.result).toStdString(), c.expected);
    }
    const auto chatty = ended(false, 3, longError);
    EXPECT_EQ(ScriptsTab::runMessage("vpn", chatty).toStdString(), "vpn exit 3: " + std::string(200, 'e'));
}

TEST(ScriptsTabTexts, APickedFileBecomesAnAgentScriptNamedAfterIt) {
    const auto script = ScriptsTab::scriptForFile(QStringLiteral("/home/me/Projects/connect-vpn.command"));
    EXPECT_EQ(script.name, "connect-vpn");
    EXPECT_EQ(script.path, "/home/me/Projects/connect-vpn.command");
    EXPECT_TRUE(script.agentEnabled);
    EXPECT_TRUE(script.arguments.empty());
    EXPECT_FALSE(script.workingDirectory.has_value());
    EXPECT_FALSE(script.ephemeral.has_value());
    // Upper-case hexadecimal in the 36-character form.
    EXPECT_EQ(script.id.size(), 36u);
    EXPECT_EQ(QString::fromStdString(script.id).toUpper().toStdString(), script.id);
    EXPECT_NE(ScriptsTab::scriptForFile(QStringLiteral("/a/b")).id, script.id);
    // Nothing left after the extension goes: the whole name.
    EXPECT_EQ(ScriptsTab::scriptForFile(QStringLiteral("/home/me/.profile")).name, ".profile");
}

TEST_F(ScriptsTabTests, APickedFileOpensTheSheetAndCancelStoresNothing) {
    auto* tab = open();
    ASSERT_TRUE(waitFor([&] { return find<QLabel>("scripts.registered")->text() == "Registered (0)"; }));
    EXPECT_TRUE(find("scripts.empty")->isVisible());
    const auto file = projects / "connect-vpn.command";
    writeFile(file, "#!/bin/sh\nexit 0\n");

    find<QPushButton>("scripts.add")->click();
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(waitFor([&] {
        dialog = window->findChild<QFileDialog*>(QStringLiteral("scripts.chooseDialog"));
        return dialog && dialog->isVisible();
    }));
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Add");
    EXPECT_EQ(dialog->windowTitle(), "Choose a shell script or another executable");
    dialog->setDirectory(QString::fromStdString(projects.string()));
    dialog->selectFile(QString::fromStdString(file.string()));
    QMetaObject::invokeMethod(dialog, "accept");

    ASSERT_TRUE(waitFor([&] { return tab->editor() && tab->editor()->isVisible(); }));
    ScriptEditorSheet* sheet = tab->editor();
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->titleText(), "Edit script");
    EXPECT_EQ(sheet->findChild<QLineEdit*>("scriptEditor.name")->text(), "connect-vpn");
    EXPECT_EQ(sheet->findChild<QLineEdit*>("scriptEditor.path")->text().toStdString(), file.string());
    EXPECT_TRUE(sheet->findChild<QCheckBox*>("scriptEditor.agentEnabled")->isChecked());
    EXPECT_TRUE(sheet->findChild<QLineEdit*>("scriptEditor.workingDirectory")->text().isEmpty());

    // A blank name keeps Save off and the title follows the field.
    auto* name = sheet->findChild<QLineEdit*>("scriptEditor.name");
    name->setText(QStringLiteral("   "));
    EXPECT_FALSE(sheet->saveButton()->isEnabled());
    name->clear();
    EXPECT_EQ(sheet->titleText(), "New script");

    sheet->findChild<QPushButton*>("scriptEditor.cancel")->click();
    ASSERT_TRUE(waitFor([&] { return tab->editor() == nullptr; }));
    EXPECT_TRUE(scriptsStore.list().empty());
    EXPECT_FALSE(tab->scriptsMessage().has_value());
}

TEST_F(ScriptsTabTests, SaveStoresTheSheetAndDeleteLeavesTheFile) {
    auto* tab = open();
    const auto file = projects / "backup.sh";
    writeFile(file, "exit 0\n");
    tab->addScriptFromFile(QString::fromStdString(file.string()));
    ASSERT_TRUE(waitFor([&] { return tab->editor() && tab->editor()->isVisible(); }));
    ScriptEditorSheet* sheet = tab->editor();
    sheet->findChild<QLineEdit*>("scriptEditor.name")->setText(QStringLiteral("Backup "));
    // One blank is a working directory of one blank: the field does not trim.
    sheet->findChild<QLineEdit*>("scriptEditor.workingDirectory")->setText(QStringLiteral(" "));
    sheet->saveButton()->click();

    ASSERT_TRUE(waitFor([&] { return tab->scripts().size() == 1 && tab->editor() == nullptr; }));
    EXPECT_EQ(tab->scriptsMessage(), QStringLiteral("Saved Backup "));
    EXPECT_EQ(tab->scripts()[0].name, "Backup");
    EXPECT_EQ(tab->scripts()[0].workingDirectory, std::optional<std::string>(" "));
    EXPECT_EQ(find<QLabel>("scripts.registered")->text(), "Registered (1)");
    EXPECT_EQ(tab->frame()->model()->row(0).title.badge, "Agent");

    clickRow(tab->frame(), 0, ScriptsTab::remove);
    ASSERT_TRUE(waitFor([&] { return tab->scripts().empty(); }));
    EXPECT_EQ(tab->scriptsMessage(), QStringLiteral("Deleted Backup"));
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(scriptsStore.list().empty());
}

TEST_F(ScriptsTabTests, RunsReportTheirOutcomeWhileTheWindowStaysResponsive) {
    // The scripts first wait at a gate of their own, opened only once the
    // window was seen to handle an event while they ran: a window that
    // waited for its run would never get there.
    registered("vpn", gated("vpn") + "echo 'no route' >&2\nexit 2\n");
    registered("hello", gated("hello") + "echo hi\nexit 0\n");
    registered("other", "exit 0\n");
    auto* tab = open();
    ASSERT_TRUE(waitFor([&] { return tab->scripts().size() == 3; }));
    runWhileResponsive(tab, "hello", "Ran hello (exit 0)", true);
    runWhileResponsive(tab, "vpn", "vpn exit 2: no route", true);
}

TEST_F(ScriptsTabTests, ASlowRunTimesOutWhileTheWindowStaysResponsive) {
    // The runner's smallest time-out, so the slow script is stopped soon.
    runTimeout = 5;
    registered("slow", "sleep 60\n");
    registered("vpn", "exit 2\n");
    registered("hello", "exit 0\n");
    auto* tab = open();
    ASSERT_TRUE(waitFor([&] { return tab->scripts().size() == 3; }));
    runWhileResponsive(tab, "slow", "slow timed out", false);
}

TEST_F(ScriptsTabTests, ARunOutsideTheProjectsFolderShowsTheRunnersError) {
    // Outside /tmp too, which the jail may count as a temporary folder.
    ScratchDir elsewhere;
    const auto outside = elsewhere.path() / "escape.sh";
    writeFile(outside, "exit 0\n");
    AmbervaleMacScript script;
    script.id = "00000000-0000-4000-8000-000000000001";
    script.name = "escape";
    script.path = outside.string();
    scriptsStore.save(script, std::nullopt);
    auto* tab = open();
    ASSERT_TRUE(waitFor([&] { return tab->scripts().size() == 1; }));
    clickRow(tab->frame(), 0, ScriptsTab::run);
    ASSERT_TRUE(waitFor([&] { return !tab->scriptsBusy(); }));
    ASSERT_TRUE(tab->scriptsMessage().has_value());
    EXPECT_TRUE(tab->scriptsMessage()->startsWith("Script path is outside the jail: ")) << tab->scriptsMessage()->toStdString();
}

}  // namespace
}  // namespace velto::test
