#pragma once

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/MCPEditorSheet.hpp"
#include "protocol/wire/AmbervaleMCPServer.hpp"
#include "protocol/wire/AmbervaleMCPTool.hpp"

namespace velto {

class HostTools;

class RuntimeBridge;
class ToolTabFrame;

// The MCP tab: the registered stdio MCP servers, added and edited in a
// sheet, tested by listing their tools, deleted. Environment values go
// straight to the secret store (the keyring, or the host's owner-only file)
// and are never read back.
class MCPTab : public QWidget {
    Q_OBJECT

public:
    enum Button { testTools = 0, edit = 1, remove = 2 };

    MCPTab(RuntimeBridge& bridge, HostTools& tools, QWidget* parent = nullptr);

    ToolTabFrame* frame() const { return frame_; }
    const std::vector<AmbervaleMCPServer>& mcpServers() const { return servers_; }
    bool mcpBusy() const { return busy_; }
    const std::optional<QString>& mcpMessage() const { return message_; }
    MCPEditorSheet* editor() const { return editor_; }

    void reloadMCPServers();
    void addMCPServer();
    void editMCPServer(const AmbervaleMCPServer& server);
    void deleteMCPServer(const AmbervaleMCPServer& server);
    void testMCPTools(const AmbervaleMCPServer& server);

    // A new definition with the tab's defaults.
    static AmbervaleMCPServer newServer();
    // Where the documents and their env values are kept: the keyring, or the
    // host's own secrets file when the session has no keyring.
    static QString storageFooter(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& secrets);
    // The message line after a tools test that answered.
    static QString toolsMessage(const std::string& name, const std::vector<AmbervaleMCPTool>& tools);

signals:
    void mcpServersChanged();
    void testFinished();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showServers(std::vector<AmbervaleMCPServer> servers);
    void setMessage(std::optional<QString> message);
    void setBusy(bool busy);
    void openEditor(AmbervaleMCPServer server);
    void saveMCPServer(AmbervaleMCPServer server, std::string envText);
    void cancelMCPEditor();
    void removeServer(const AmbervaleMCPServer& server);
    void rowButton(int row, int button);

    RuntimeBridge& bridge_;
    HostTools& tools_;
    ToolTabFrame* frame_ = nullptr;
    std::vector<AmbervaleMCPServer> servers_;
    std::optional<QString> message_;
    bool busy_ = false;
    QPointer<MCPEditorSheet> editor_;
};

}  // namespace velto
