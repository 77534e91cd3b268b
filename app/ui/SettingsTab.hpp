#pragma once

#include <QWidget>

#include "app/ui/RuntimeSnapshot.hpp"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace velto {

class RuntimeBridge;
class SymbolLabel;

// The fourth tab: starting with the session, the update check and the
// access to the X display that capture and input need. The toggles hold no
// state of their own: they show the runtime's values, so a change the system
// refuses springs back with the next snapshot.
class SettingsTab : public QWidget {
    Q_OBJECT

public:
    explicit SettingsTab(RuntimeBridge& bridge, QWidget* parent = nullptr);

    void showSnapshot(const RuntimeSnapshot& snapshot);

    // "1.4.2 (57)"
    static QString installedText(const std::string& version, std::int64_t build);
    // "DISPLAY=:0", or that it is not set.
    static QString displayText(const QString& display);

private:
    QWidget* buildStartup();
    QWidget* buildUpdates();
    QWidget* buildPermissions();
    void showPermissions(const RuntimeSnapshot& s);

    RuntimeBridge& bridge_;
    RuntimeSnapshot shown_;

    QCheckBox* openAtLogin_ = nullptr;
    QLabel* openAtLoginDetail_ = nullptr;
    QCheckBox* autoStart_ = nullptr;
    QPushButton* openLoginItems_ = nullptr;
    QLabel* installed_ = nullptr;
    QPushButton* checkForUpdates_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    QLabel* updateStatus_ = nullptr;
    SymbolLabel* screenRecording_ = nullptr;
    SymbolLabel* accessibility_ = nullptr;
    QLabel* accessibilityHint_ = nullptr;
    QLabel* screenDetail_ = nullptr;
    QPushButton* requestPermissions_ = nullptr;
};

}  // namespace velto
