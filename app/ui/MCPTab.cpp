#include "app/ui/MCPTab.hpp"

#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QUuid>
#include <QVBoxLayout>

#include "app/ui/FormControls.hpp"
#include "app/ui/HostToolStores.hpp"
#include "app/ui/AmbervaleViewHelpers.hpp"
#include "app/ui/HostTools.hpp"
#include "app/ui/MCPEditorSheet.hpp"
#include "app/ui/RuntimeBridge.hpp"
#include "app/ui/ToolRowDelegate.hpp"
#include "app/ui/ToolRowModel.hpp"
#include "app/ui/ToolTabFrame.hpp"
#include "platform/AppFolders.hpp"

namespace velto {
namespace {

constexpr std::size_t kToolsNamed = 6;

ToolRow serverRowOf(const AmbervaleMCPServer& server, bool busy) {
    ToolRow row;
    row.title = badgedTitleRow(FormControls::text(server.name), QStringLiteral("On"), server.enabled);
    row.lines.push_back(
        {FormControls::text(server.command) + QLatin1Char(' ') + FormControls::joined(server.args, QStringLiteral(" ")),
         ToolRow::Line::Style::monospaced, 2});
    if (!server.envKeys.empty()) {
        row.lines.push_back(
            {QStringLiteral("Env: ") + FormControls::joined(server.envKeys, QStringLiteral(", ")), ToolRow::Line::Style::tertiary, 0});
    }
    row.buttons = {{QStringLiteral("Test tools"), !busy && server.enabled, false},
                   {QStringLiteral("Edit"), true, false},
                   {QStringLiteral("Delete"), true, true}};
    return row;
}

}  // namespace

MCPTab::MCPTab(RuntimeBridge& bridge, HostTools& tools, QWidget* parent)
    : QWidget(parent), bridge_(bridge), tools_(tools) {
    setObjectName(QStringLiteral("mcpTab"));
    auto* column = new QVBoxLayout(this);
    frame_ = new ToolTabFrame(
        {QStringLiteral("mcp"), QStringLiteral("Host MCP servers"),
         QStringLiteral("Register MCP servers that run on this computer (stdio). iPad/iPhone agents discover tools "
                        "over Ambervale \u2014 env values stay on this computer."),
         QStringLiteral("Add server\u2026"), QStringLiteral("No MCP servers yet."),
         QStringLiteral("Env values are kept by the desktop\u2019s keyring, or without one in a file only you can "
                        "read."),
         true},
        this);
    column->addWidget(frame_);
    connect(frame_->addButton(), &QPushButton::clicked, this, &MCPTab::addMCPServer);
    connect(frame_->refreshButton(), &QPushButton::clicked, this, &MCPTab::reloadMCPServers);
    connect(frame_->delegate(), &ToolRowDelegate::buttonClicked, this, &MCPTab::rowButton);
}

void MCPTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    auto store = tools_.services().mcpServers;
    frame_->showFooterOnce(tools_.worker(), [store] {
        return storageFooter(store().directory(), store().secretsFile());
    });
    reloadMCPServers();
}

QString MCPTab::storageFooter(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& secrets) {
    const QString where = ToolTabFrame::storedUnder(folder) + QLatin1Char(' ');
    if (!secrets) return where + QStringLiteral("Env values are kept by the desktop\u2019s keyring (Secret Service).");
    return where + QStringLiteral("Env values are kept in ") +
           FormControls::shownPath(*secrets, AppFolders::homeFolder()) +
           QStringLiteral(", a file only you can read: no keyring answered on the session bus.");
}

AmbervaleMCPServer MCPTab::newServer() {
    AmbervaleMCPServer server;
    server.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    server.enabled = true;
    server.trustLevel = "workspace";
    server.updatedAt = std::chrono::system_clock::now();
    return server;
}

QString MCPTab::toolsMessage(const std::string& name, const std::vector<AmbervaleMCPTool>& tools) {
    if (tools.empty()) return FormControls::text(name) + QStringLiteral(": no tools (check command / stderr in Logs)");
    QStringList names;
    for (std::size_t i = 0; i < tools.size() && i < kToolsNamed; ++i) names << FormControls::text(tools[i].name);
    QString message = FormControls::text(name) + QStringLiteral(": ") + QString::number(tools.size()) +
                      QStringLiteral(" tool(s) \u2014 ") + names.join(QStringLiteral(", "));
    if (tools.size() > kToolsNamed) message += QStringLiteral("\u2026");
    return message;
}

void MCPTab::reloadMCPServers() {
    auto store = tools_.services().mcpServers;
    tools_.worker().call<std::vector<AmbervaleMCPServer>>(
        this, [store] { return store().list(); },
        [this](std::vector<AmbervaleMCPServer> servers) { showServers(std::move(servers)); },
        [this](QString message) { setMessage(message); });
}

void MCPTab::addMCPServer() { openEditor(newServer()); }

void MCPTab::editMCPServer(const AmbervaleMCPServer& server) { openEditor(server); }

void MCPTab::openEditor(AmbervaleMCPServer server) {
    if (editor_) editor_->close();
    // A fresh sheet every time: its env field starts empty.
    editor_ = new MCPEditorSheet(std::move(server), window());
    editor_->onSave = [this](AmbervaleMCPServer draft, std::string envText) {
        saveMCPServer(std::move(draft), std::move(envText));
    };
    connect(editor_, &QDialog::rejected, this, &MCPTab::cancelMCPEditor);
    editor_->open();
}

void MCPTab::saveMCPServer(AmbervaleMCPServer server, std::string envText) {
    // Nothing typed keeps the stored values; an empty value removes one.
    std::optional<HostMCPServerStore::EnvironmentChanges> changes;
    for (auto& [key, value] : parseEnvLines(envText)) {
        if (!changes) changes.emplace();
        (*changes)[key] = std::move(value);
    }
    auto store = tools_.services().mcpServers;
    const QString name = FormControls::text(server.name);
    QPointer<MCPEditorSheet> sheet = editor_;
    tools_.worker().call<std::vector<AmbervaleMCPServer>>(
        this,
        [store, server = std::move(server), changes = std::move(changes)] {
            store().save(server, changes);
            return store().list();
        },
        [this, name, sheet](std::vector<AmbervaleMCPServer> servers) {
            setMessage(QStringLiteral("Saved ") + name);
            if (sheet) sheet->accept();
            showServers(std::move(servers));
        },
        [this](QString message) { setMessage(message); });
}

void MCPTab::cancelMCPEditor() { editor_.clear(); }

void MCPTab::deleteMCPServer(const AmbervaleMCPServer& server) {
    if (server.envKeys.empty()) {
        removeServer(server);
        return;
    }
    // Stored keys go with the server and cannot be recovered: ask first.
    const QString question = QStringLiteral("Delete ") + FormControls::text(server.name) + QStringLiteral("?");
    auto* confirm = new QMessageBox(QMessageBox::Warning, question, question, QMessageBox::NoButton, window());
    confirm->setInformativeText(QStringLiteral("Its stored keys (") + FormControls::joined(server.envKeys, QStringLiteral(", ")) +
                                QStringLiteral(") are deleted and cannot be recovered."));
    confirm->setObjectName(QStringLiteral("mcp.deleteConfirm"));
    confirm->setWindowModality(Qt::WindowModal);
    confirm->setAttribute(Qt::WA_DeleteOnClose);
    auto* remove = confirm->addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("mcp.deleteConfirm.delete"));
    auto* cancel = confirm->addButton(QMessageBox::Cancel);
    cancel->setObjectName(QStringLiteral("mcp.deleteConfirm.cancel"));
    confirm->setDefaultButton(cancel);
    confirm->setEscapeButton(cancel);
    connect(remove, &QPushButton::clicked, this, [this, server] { removeServer(server); });
    confirm->open();
}

void MCPTab::removeServer(const AmbervaleMCPServer& server) {
    auto store = tools_.services().mcpServers;
    auto proxy = tools_.services().proxy;
    const QString name = FormControls::text(server.name);
    tools_.worker().call<std::vector<AmbervaleMCPServer>>(
        this,
        [store, proxy, id = server.id] {
            // Its process, if the proxy runs one, ends first: it holds the
            // secrets in its environment whatever becomes of their removal.
            proxy().dropSessionAndWait(id);
            try {
                store().remove(id);
            } catch (...) {
                proxy().dropSessionSoon(id);
                throw;
            }
            // A call that came meanwhile may have started it again.
            proxy().dropSessionSoon(id);
            return store().list();
        },
        [this, name](std::vector<AmbervaleMCPServer> servers) {
            showServers(std::move(servers));
            setMessage(QStringLiteral("Deleted ") + name);
        },
        [this](QString message) { setMessage(message); });
}

void MCPTab::testMCPTools(const AmbervaleMCPServer& server) {
    setBusy(true);
    auto toTab = bridge_.guiPoster(this);
    bridge_.spawn([toTab, self = this, server, proxy = tools_.services().proxy](std::shared_ptr<AmbervaleRuntime>)
                      -> boost::asio::awaitable<void> {
        QString message;
        try {
            // Named: g++ 12 may destroy a temporary awaited in place twice.
            auto listing = proxy().listTools(server);
            const auto tools = co_await std::move(listing);
            message = toolsMessage(server.name, tools);
        } catch (const std::exception& error) {
            message = FormControls::text(server.name) + QStringLiteral(": ") + HostToolWorker::messageOf(error.what());
        }
        toTab([self, message] {
            self->setMessage(message);
            self->setBusy(false);
            emit self->testFinished();
        });
    });
}

void MCPTab::rowButton(int row, int button) {
    if (row < 0 || row >= static_cast<int>(servers_.size())) return;
    const AmbervaleMCPServer server = servers_[static_cast<std::size_t>(row)];
    switch (button) {
        case testTools: testMCPTools(server); break;
        case edit: editMCPServer(server); break;
        case remove: deleteMCPServer(server); break;
        default: break;
    }
}

void MCPTab::showServers(std::vector<AmbervaleMCPServer> servers) {
    servers_ = std::move(servers);
    std::vector<ToolRow> rows;
    rows.reserve(servers_.size());
    for (const auto& server : servers_) rows.push_back(serverRowOf(server, busy_));
    frame_->model()->setRows(std::move(rows));
    frame_->showCount();
    emit mcpServersChanged();
}

void MCPTab::setMessage(std::optional<QString> message) {
    message_ = std::move(message);
    frame_->setMessage(message_);
}

void MCPTab::setBusy(bool busy) {
    busy_ = busy;
    frame_->setBusy(busy);
    std::vector<bool> enabled;
    enabled.reserve(servers_.size());
    for (const auto& server : servers_) enabled.push_back(!busy && server.enabled);
    frame_->model()->setButtonsEnabled(testTools, enabled);
}

}  // namespace velto
