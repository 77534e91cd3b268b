#include "app/ui/MCPEditorSheet.hpp"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStringList>

#include "app/ui/FormControls.hpp"

namespace velto {

std::vector<std::string> MCPEditorSheet::splitArguments(const QString& typed) {
    std::vector<std::string> pieces;
    QString current;
    for (const QChar c : typed) {
        if (c.isSpace()) {
            if (!current.isEmpty()) pieces.push_back(std::exchange(current, {}).toStdString());
        } else {
            current += c;
        }
    }
    if (!current.isEmpty()) pieces.push_back(current.toStdString());
    return pieces;
}

MCPEditorSheet::MCPEditorSheet(AmbervaleMCPServer draft, QWidget* parent)
    : ToolEditorSheet(QStringLiteral("mcpEditor"), QSize(480, 420), parent),
      draft_(std::move(draft)),
      argsText_(FormControls::joined(draft_.args, QStringLiteral(" "))) {
    addBoundLine("name", QStringLiteral("Name"), false, draft_.name, true);
    addBoundLine("command", QStringLiteral("Command"), true, draft_.command, true);
    auto* args = addLine("args", QStringLiteral("Args (space-separated)"), true);
    args->setText(argsText_);
    connect(args, &QLineEdit::textChanged, this, [this](const QString& typed) { argsText_ = typed; });
    env_ = addText("env", QStringLiteral("Env KEY=value (one per line; leave blank to keep existing)"), 3, 8, true);
    // Secrets: no completion, no prediction, nothing remembered by an input method.
    env_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    if (!draft_.envKeys.empty()) {
        auto* stored = new QLabel(QStringLiteral("Stored keys: ") + FormControls::joined(draft_.envKeys, QStringLiteral(", ")), this);
        stored->setObjectName(prefix_ + QStringLiteral(".storedKeys"));
        stored->setWordWrap(true);
        form()->addRow(stored);
    }
    addToggle("enabled", QStringLiteral("Enabled"), draft_.enabled);
    finish(QStringLiteral("Command runs on this computer with your user\u2019s rights. Env values never leave this computer."));
}

QString MCPEditorSheet::title() const {
    return draft_.name.empty() ? QStringLiteral("New MCP server") : QStringLiteral("Edit MCP server");
}

bool MCPEditorSheet::canSave() const {
    return !isBlank(draft_.name) && !isBlank(draft_.command);
}

void MCPEditorSheet::save() {
    draft_.args = splitArguments(argsText_);
    if (onSave) onSave(draft_, env_->toPlainText().toStdString());
}

}  // namespace velto
