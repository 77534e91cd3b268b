#pragma once

#include <QWidget>

class QLineEdit;
class QPushButton;

namespace velto {

class RuntimeBridge;

// The owner's "Invite email" field and its "Invite" button. The address is
// sent trimmed and otherwise unchecked (the cloud decides); the field is
// emptied once the invite has returned, whether it went through or not.
class TeamInviteEditor : public QWidget {
    Q_OBJECT

public:
    explicit TeamInviteEditor(RuntimeBridge& bridge, QWidget* parent = nullptr);

    void setCloudBusy(bool busy);
    // Forgets the typed address, as when the editor leaves the tab.
    void clear();

private:
    void refresh();
    void invite();

    RuntimeBridge& bridge_;
    bool cloudBusy_ = false;
    QLineEdit* email_ = nullptr;
    QPushButton* invite_ = nullptr;
};

}  // namespace velto
