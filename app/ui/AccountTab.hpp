#pragma once

#include <QWidget>

#include "app/ui/RuntimeSnapshot.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace velto {

class CloudAccountAuthPanel;
class CloudAmbervaleDeleteAccountRow;
class FormSection;
class RuntimeBridge;
class TeamInviteEditor;
class TeamInviteRows;

// The second tab: the optional cloud account (sign-in panel while signed
// out; the account, sign-out, deletion and privacy link while signed in),
// the relay fallback and the team, and the cloud API address for server
// development. It shows the runtime's snapshot and changes things only
// through the bridge, so a refused change springs back with the next one.
class AccountTab : public QWidget {
    Q_OBJECT

public:
    explicit AccountTab(RuntimeBridge& bridge, QWidget* parent = nullptr);

    // Follows the bridge's snapshots by itself from construction on.
    void showSnapshot(const RuntimeSnapshot& snapshot);

    CloudAccountAuthPanel* authPanel() const { return authPanel_; }
    CloudAmbervaleDeleteAccountRow* deleteRow() const { return deleteRow_; }

private:
    FormSection* buildCloudAccount();
    FormSection* buildRelay();
    FormSection* buildTeam();
    FormSection* buildAdvanced();
    void showSignedIn(const RuntimeSnapshot& snapshot);
    void showSignedOut(const RuntimeSnapshot& snapshot);
    void showTeam(const RuntimeSnapshot& snapshot);
    void showBaseURL(const RuntimeSnapshot& snapshot);
    void applyBaseURL();

    RuntimeBridge& bridge_;
    RuntimeSnapshot shown_;

    QWidget* signedIn_ = nullptr;
    QVBoxLayout* signedInRows_ = nullptr;
    QLabel* account_ = nullptr;
    QLabel* accountStatus_ = nullptr;
    QWidget* signOut_ = nullptr;
    CloudAmbervaleDeleteAccountRow* deleteRow_ = nullptr;
    QWidget* signedOut_ = nullptr;
    CloudAccountAuthPanel* authPanel_ = nullptr;
    QLabel* cloudError_ = nullptr;

    FormSection* relay_ = nullptr;
    QCheckBox* relayEnabled_ = nullptr;
    QLabel* relayStatus_ = nullptr;
    QLabel* relayCloudStatus_ = nullptr;

    FormSection* team_ = nullptr;
    QCheckBox* privateWorkspaces_ = nullptr;
    QLabel* workspaceNote_ = nullptr;
    QWidget* organisationRows_ = nullptr;
    QLabel* organization_ = nullptr;
    QLabel* role_ = nullptr;
    TeamInviteEditor* inviteEditor_ = nullptr;
    TeamInviteRows* teamRows_ = nullptr;

    QLineEdit* baseURL_ = nullptr;
};

}  // namespace velto
