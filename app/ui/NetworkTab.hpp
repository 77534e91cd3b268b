#pragma once

#include <QWidget>

#include <optional>
#include <vector>

#include "app/ui/RuntimeSnapshot.hpp"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace velto {

class FormSection;
class PortField;
class RuntimeBridge;
class SymbolLabel;

// The third tab: the addresses a client can dial, the listen ports, the
// media bridge's web origins, the system proxy helper and internet access
// through the router. Like the other tabs it only draws the runtime's
// snapshot and asks the runtime for changes through the bridge.
class NetworkTab : public QWidget {
    Q_OBJECT

public:
    explicit NetworkTab(RuntimeBridge& bridge, QWidget* parent = nullptr);

    void showSnapshot(const RuntimeSnapshot& snapshot);

    // "SSH 2222 · agent 27821 · media 27822"
    static QString portsText(const AmbervaleDirectAddress& address);
    // "en0 — Same network — …", or the explanation alone without an interface.
    static QString explanationText(const AmbervaleDirectAddress& address);
    // The footer's first line, empty without a preferred address.
    static QString shortestPathText(const std::optional<AmbervaleDirectAddress>& preferred);
    // The footer's second line, ending with the time of the last read.
    static QString lastReadText(const std::string& seenAt);

protected:
    // The address list is read again each time the tab is shown.
    void showEvent(QShowEvent* event) override;

private:
    QWidget* buildAddresses();
    FormSection* buildListenPorts();
    FormSection* buildMediaBridge();
    FormSection* buildProxyHelper();
    FormSection* buildInternetAccess();
    void showAddresses(const RuntimeSnapshot& s);
    QWidget* addressRow(const AmbervaleDirectAddress& address, bool shortest, int index);
    void showProxyHelper(const RuntimeSnapshot& s);
    void showInternetAccess(const RuntimeSnapshot& s);
    void refreshAddresses();

    RuntimeBridge& bridge_;
    RuntimeSnapshot shown_;
    bool addressesDrawn_ = false;

    QWidget* addressList_ = nullptr;
    QVBoxLayout* addressRows_ = nullptr;
    QLabel* shortestPath_ = nullptr;
    QLabel* lastRead_ = nullptr;
    FormSection* listenPorts_ = nullptr;
    PortField* sshPort_ = nullptr;
    PortField* agentPort_ = nullptr;
    PortField* mediaPort_ = nullptr;
    PortField* mediaHTTPPort_ = nullptr;
    QLineEdit* origins_ = nullptr;
    SymbolLabel* helperStatus_ = nullptr;
    QLabel* helperDetail_ = nullptr;
    QWidget* reportedRow_ = nullptr;
    QLabel* reported_ = nullptr;
    QLabel* registrationError_ = nullptr;
    QPushButton* openLoginItems_ = nullptr;
    QPushButton* reloadHelper_ = nullptr;
    QPushButton* internetAccess_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    QWidget* publicRows_ = nullptr;
    QLabel* publicIP_ = nullptr;
    QLabel* connectHint_ = nullptr;
    QLabel* remoteStatus_ = nullptr;
    QLabel* remoteError_ = nullptr;
};

}  // namespace velto
