#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/ui/ToolEditorSheet.hpp"
#include "protocol/wire/AmbervaleMCPServer.hpp"

class QPlainTextEdit;

namespace velto {

// Edits an MCP server definition. The environment field starts empty every
// time: stored values are never read back, only their names are shown, and
// what is typed there lives only as long as the sheet.
class MCPEditorSheet : public ToolEditorSheet {
    Q_OBJECT

public:
    MCPEditorSheet(AmbervaleMCPServer draft, QWidget* parent);

    const AmbervaleMCPServer& draft() const { return draft_; }

    // The definition with its arguments taken from the args field, and the
    // environment text as typed.
    std::function<void(AmbervaleMCPServer, std::string)> onSave;

    // Pieces between runs of whitespace; no quoting.
    static std::vector<std::string> splitArguments(const QString& text);

protected:
    QString title() const override;
    bool canSave() const override;
    void save() override;

private:
    AmbervaleMCPServer draft_;
    QString argsText_;
    QPlainTextEdit* env_ = nullptr;
};

}  // namespace velto
