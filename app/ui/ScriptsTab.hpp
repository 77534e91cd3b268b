#pragma once

#include <QPointer>
#include <QWidget>

#include <optional>
#include <vector>

#include "app/ui/ScriptEditorSheet.hpp"
#include "protocol/wire/AmbervaleMacScript.hpp"
#include "protocol/wire/AmbervaleMacScriptRunResult.hpp"

namespace velto {

class HostTools;
class RuntimeBridge;

class ToolTabFrame;

// The Scripts tab: the registered host scripts, added from a picked file and
// edited in a sheet, run once to try them, deleted. Store calls go to the
// tools' worker; a run is awaited on the main actor and its outcome comes
// back queued, so the window never waits for either.
class ScriptsTab : public QWidget {
    Q_OBJECT

public:
    // The buttons of a row, in order.
    enum Button { run = 0, edit = 1, remove = 2 };

    ScriptsTab(RuntimeBridge& bridge, HostTools& tools, QWidget* parent = nullptr);

    ToolTabFrame* frame() const { return frame_; }
    const std::vector<AmbervaleMacScript>& scripts() const { return scripts_; }
    bool scriptsBusy() const { return busy_; }
    const std::optional<QString>& scriptsMessage() const { return message_; }
    ScriptEditorSheet* editor() const { return editor_; }

    void reloadScripts();
    void chooseScriptFile();
    void addScriptFromFile(const QString& file);
    void editScript(const AmbervaleMacScript& script);
    void deleteScript(const AmbervaleMacScript& script);
    void runRegisteredScript(const AmbervaleMacScript& script);

    // A new registration for a picked file.
    static AmbervaleMacScript scriptForFile(const QString& file);
    // The message line after a run.
    static QString runMessage(const std::string& name, const AmbervaleMacScriptRunResult& result);

signals:
    // The list was replaced (after a reload, save or delete).
    void scriptsChanged();
    // A run ended and the message line shows its outcome.
    void runFinished();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showScripts(std::vector<AmbervaleMacScript> scripts);
    void setMessage(std::optional<QString> message);
    void setBusy(bool busy);
    void openEditor(AmbervaleMacScript script);
    void saveScript(AmbervaleMacScript draft);
    void cancelScriptEditor();
    void rowButton(int row, int button);

    RuntimeBridge& bridge_;
    HostTools& tools_;
    ToolTabFrame* frame_ = nullptr;
    std::vector<AmbervaleMacScript> scripts_;
    std::optional<QString> message_;
    bool busy_ = false;
    QPointer<ScriptEditorSheet> editor_;
};

}  // namespace velto
