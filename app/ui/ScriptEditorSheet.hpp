#pragma once

#include <functional>

#include "app/ui/ToolEditorSheet.hpp"
#include "protocol/wire/AmbervaleMacScript.hpp"

class QCheckBox;

namespace velto {

// Edits a script registration's name, purpose, path, working directory and
// agent flag; the arguments are kept as they are.
class ScriptEditorSheet : public ToolEditorSheet {
    Q_OBJECT

public:
    ScriptEditorSheet(AmbervaleMacScript draft, QWidget* parent);

    const AmbervaleMacScript& draft() const { return draft_; }

    std::function<void(AmbervaleMacScript)> onSave;

protected:
    QString title() const override;
    bool canSave() const override;
    void save() override;

private:
    AmbervaleMacScript draft_;
};

}  // namespace velto
