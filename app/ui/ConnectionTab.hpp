#pragma once

#include <QWidget>

#include "app/ui/RuntimeSnapshot.hpp"

class QCheckBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace velto {

class AmbervaleWindowState;
class FormSection;
class ProjectsFolderChoice;
class RuntimeBridge;
struct AmbervaleViewState;

// The first tab: accepting on or off, who is connected and by which path,
// the login name and the pairing PIN, the projects root, and a pointer to
// the Account tab while signed out. It shows only the runtime's snapshot and
// changes things only through the bridge, so a refused change springs back
// with the next snapshot.
class ConnectionTab : public QWidget {
    Q_OBJECT

public:
    ConnectionTab(RuntimeBridge& bridge, AmbervaleWindowState& windowState, AmbervaleViewState& viewState,
                  ProjectsFolderChoice& folderChoice, QWidget* parent = nullptr);

    void showSnapshot(const RuntimeSnapshot& snapshot);
    // Draws the field and message from the view state after it changed.
    void showViewState();
    // The window's default action (Return): the Start/Stop button.
    QPushButton* defaultButton() const { return startStop_; }

    // "LAN · 192.168.1.20"
    static QString pathText(const AmbervaleDirectAddress& address);
    // The hosts after the first, joined with ", ".
    static QString otherPathsText(const std::vector<AmbervaleDirectAddress>& addresses);

private:
    FormSection* buildStatus();
    FormSection* buildPairing();
    FormSection* buildProjectsRoot();
    FormSection* buildSignInHint();
    void toggleAccepting();
    void savePIN();
    void rotatePIN();
    void chooseFolder();

    RuntimeBridge& bridge_;
    AmbervaleWindowState& windowState_;
    AmbervaleViewState& viewState_;
    ProjectsFolderChoice& folderChoice_;
    RuntimeSnapshot shown_;

    QLabel* dot_ = nullptr;
    QLabel* headline_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* startStop_ = nullptr;
    QGridLayout* counters_ = nullptr;
    QLabel* usersOnline_ = nullptr;
    QLabel* connections_ = nullptr;
    QLabel* shortestPathLabel_ = nullptr;
    QLabel* shortestPath_ = nullptr;
    QLabel* otherPathsLabel_ = nullptr;
    QLabel* otherPaths_ = nullptr;
    QLabel* cloudRelayLabel_ = nullptr;
    QLabel* cloudRelay_ = nullptr;
    QLabel* clients_ = nullptr;
    QLabel* lastError_ = nullptr;
    QCheckBox* fixedPIN_ = nullptr;
    QWidget* pinRow_ = nullptr;
    QLineEdit* pinField_ = nullptr;
    QPushButton* savePIN_ = nullptr;
    QLabel* pinError_ = nullptr;
    QLabel* currentPIN_ = nullptr;
    QPushButton* rotatePIN_ = nullptr;
    QPushButton* copyPIN_ = nullptr;
    QLabel* projectsRoot_ = nullptr;
    QPushButton* choose_ = nullptr;
    FormSection* signInHint_ = nullptr;
};

}  // namespace velto
