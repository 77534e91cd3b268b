#include "app/ui/ScriptsTab.hpp"

#include <QFileDialog>
#include <QFileInfo>
#include <QPushButton>
#include <QUuid>
#include <QVBoxLayout>

#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "app/ui/FormControls.hpp"
#include "app/ui/HostToolStores.hpp"
#include "app/ui/HostTools.hpp"
#include "app/ui/RuntimeBridge.hpp"
#include "app/ui/ScriptEditorSheet.hpp"
#include "app/ui/ToolRowDelegate.hpp"
#include "app/ui/ToolRowModel.hpp"
#include "app/ui/ToolTabFrame.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

QString scriptsStorageNote() { return QStringLiteral("Path stays on disk; only metadata is saved."); }

ToolRow scriptRowOf(const AmbervaleMacScript& script, bool busy) {
    ToolRow row;
    row.title = badgedTitleRow(FormControls::text(script.name), QStringLiteral("Agent"), script.agentEnabled);
    if (!script.purpose.empty()) row.lines.push_back({FormControls::text(script.purpose), ToolRow::Line::Style::caption, 0});
    row.lines.push_back({FormControls::text(script.path), ToolRow::Line::Style::monospaced, 2});
    row.buttons = {{QStringLiteral("Run"), !busy, false},
                   {QStringLiteral("Edit"), true, false},
                   {QStringLiteral("Delete"), true, true}};
    return row;
}

}  // namespace

ScriptsTab::ScriptsTab(RuntimeBridge& bridge, HostTools& tools, QWidget* parent)
    : QWidget(parent), bridge_(bridge), tools_(tools) {
    setObjectName(QStringLiteral("scriptsTab"));
    auto* column = new QVBoxLayout(this);
    frame_ = new ToolTabFrame(
        {QStringLiteral("scripts"), QStringLiteral("Host scripts"),
         QStringLiteral("Register shell scripts and other executables (e.g. VPN connect). iPad, VS Code, and the "
                        "coding agent can list and run them over Ambervale \u2014 with all of your user\u2019s rights, "
                        "not only inside the Projects folder."),
         QStringLiteral("Add file\u2026"), QStringLiteral("No scripts yet."), scriptsStorageNote(), true},
        this);
    column->addWidget(frame_);
    connect(frame_->addButton(), &QPushButton::clicked, this, &ScriptsTab::chooseScriptFile);
    connect(frame_->refreshButton(), &QPushButton::clicked, this, &ScriptsTab::reloadScripts);
    connect(frame_->delegate(), &ToolRowDelegate::buttonClicked, this, &ScriptsTab::rowButton);
}

void ScriptsTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    auto store = tools_.services().scripts;
    frame_->showFooterOnce(tools_.worker(), [store] {
        return ToolTabFrame::storedUnder(store().directory()) + QLatin1Char(' ') + scriptsStorageNote();
    });
    // Shown, or its tab selected: registrations made over the agent port appear.
    reloadScripts();
}

AmbervaleMacScript ScriptsTab::scriptForFile(const QString& file) {
    const QFileInfo info(file);
    AmbervaleMacScript script;
    script.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    const QString stem = info.completeBaseName();
    script.name = (stem.isEmpty() ? info.fileName() : stem).toStdString();
    script.path = file.toStdString();
    script.agentEnabled = true;
    script.updatedAt = std::chrono::system_clock::now();
    return script;
}

QString ScriptsTab::runMessage(const std::string& name, const AmbervaleMacScriptRunResult& result) {
    if (result.ok) return QStringLiteral("Ran ") + FormControls::text(name) + QStringLiteral(" (exit 0)");
    if (result.timedOut) return FormControls::text(name) + QStringLiteral(" timed out");
    QString message = FormControls::text(name) + QStringLiteral(" exit ") + QString::number(result.exitCode);
    const std::string detail = UnicodeText::trimmed(result.stderr);
    if (!detail.empty()) message += QStringLiteral(": ") + HostToolWorker::messageOf(detail);
    return message;
}

void ScriptsTab::reloadScripts() {
    auto store = tools_.services().scripts;
    tools_.worker().call<std::vector<AmbervaleMacScript>>(
        this, [store] { return store().list(); },
        [this](std::vector<AmbervaleMacScript> scripts) { showScripts(std::move(scripts)); },
        [this](QString message) { setMessage(message); });
}

void ScriptsTab::chooseScriptFile() {
    auto* dialog = new QFileDialog(window(), QStringLiteral("Choose a shell script or another executable"));
    dialog->setObjectName(QStringLiteral("scripts.chooseDialog"));
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setOptions(QFileDialog::DontUseNativeDialog);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Add"));
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& file) {
        if (!file.isEmpty()) addScriptFromFile(file);
    });
    dialog->open();
}

void ScriptsTab::addScriptFromFile(const QString& file) { openEditor(scriptForFile(file)); }

void ScriptsTab::editScript(const AmbervaleMacScript& script) { openEditor(script); }

void ScriptsTab::openEditor(AmbervaleMacScript script) {
    if (editor_) editor_->close();
    editor_ = new ScriptEditorSheet(std::move(script), window());
    editor_->onSave = [this](AmbervaleMacScript draft) { saveScript(std::move(draft)); };
    connect(editor_, &QDialog::rejected, this, &ScriptsTab::cancelScriptEditor);
    editor_->open();
}

void ScriptsTab::saveScript(AmbervaleMacScript draft) {
    auto store = tools_.services().scripts;
    const QString name = FormControls::text(draft.name);
    QPointer<ScriptEditorSheet> sheet = editor_;
    tools_.worker().call<std::vector<AmbervaleMacScript>>(
        this,
        [store, draft = std::move(draft)] {
            // No jail root: the owner may register a script anywhere.
            store().save(draft, std::nullopt);
            return store().list();
        },
        [this, name, sheet](std::vector<AmbervaleMacScript> scripts) {
            setMessage(QStringLiteral("Saved ") + name);
            if (sheet) sheet->accept();
            showScripts(std::move(scripts));
        },
        [this](QString message) { setMessage(message); });
}

void ScriptsTab::cancelScriptEditor() { editor_.clear(); }

void ScriptsTab::deleteScript(const AmbervaleMacScript& script) {
    auto store = tools_.services().scripts;
    const QString name = FormControls::text(script.name);
    tools_.worker().call<std::vector<AmbervaleMacScript>>(
        this,
        [store, id = script.id] {
            // The registration only; the script file stays where it is.
            store().remove(id);
            return store().list();
        },
        [this, name](std::vector<AmbervaleMacScript> scripts) {
            showScripts(std::move(scripts));
            setMessage(QStringLiteral("Deleted ") + name);
        },
        [this](QString message) { setMessage(message); });
}

void ScriptsTab::runRegisteredScript(const AmbervaleMacScript& script) {
    setBusy(true);
    auto toTab = bridge_.guiPoster(this);
    const HostToolServices& services = tools_.services();
    bridge_.spawn([toTab, self = this, script, runner = services.runner, root = services.projectsRoot,
                   timeout = services.runTimeoutSeconds](std::shared_ptr<AmbervaleRuntime>)
                      -> boost::asio::awaitable<void> {
        QString message;
        try {
            // The process runs on a worker; the actor only awaits it.
            // Named: g++ 12 may destroy a temporary awaited in place twice.
            auto running = BlockingWork::run(
                [runner, script, root, timeout] { return runner->run(script, timeout, {}, root()); });
            const auto result = co_await std::move(running);
            message = runMessage(script.name, result);
        } catch (const std::exception& error) {
            message = HostToolWorker::messageOf(error.what());
        }
        // Runs only while the tab is still there.
        toTab([self, message] {
            self->setMessage(message);
            self->setBusy(false);
            emit self->runFinished();
        });
    });
}

}  // namespace velto

namespace velto {

void ScriptsTab::rowButton(int row, int button) {
    if (row < 0 || row >= static_cast<int>(scripts_.size())) return;
    const AmbervaleMacScript script = scripts_[static_cast<std::size_t>(row)];
    switch (button) {
        case run: runRegisteredScript(script); break;
        case edit: editScript(script); break;
        case remove: deleteScript(script); break;
        default: break;
    }
}

void ScriptsTab::showScripts(std::vector<AmbervaleMacScript> scripts) {
    scripts_ = std::move(scripts);
    std::vector<ToolRow> rows;
    rows.reserve(scripts_.size());
    for (const auto& script : scripts_) rows.push_back(scriptRowOf(script, busy_));
    frame_->model()->setRows(std::move(rows));
    frame_->showCount();
    emit scriptsChanged();
}

void ScriptsTab::setMessage(std::optional<QString> message) {
    message_ = std::move(message);
    frame_->setMessage(message_);
}

void ScriptsTab::setBusy(bool busy) {
    busy_ = busy;
    frame_->setBusy(busy);
    frame_->model()->setButtonsEnabled(run, std::vector<bool>(scripts_.size(), !busy));
}

}  // namespace velto
