#include "app/ui/NetworkTab.hpp"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"
#include "app/ui/AmbervaleActions.hpp"
#include "app/ui/ConnectionTab.hpp"
#include "app/ui/FormControls.hpp"
#include "app/ui/FormSection.hpp"
#include "app/ui/PortField.hpp"
#include "app/ui/ProxyHelperApprovalCommand.hpp"
#include "app/ui/RuntimeBridge.hpp"
#include "app/ui/SymbolLabel.hpp"

namespace velto {
namespace {

using Level = ProxyHelperApprovalStatus::Level;

QColor kindColor(AmbervalePathKind kind, const QWidget* widget) {
    switch (kind) {
        case AmbervalePathKind::lan: return FormControls::green;
        case AmbervalePathKind::tailscale: return FormControls::purple;
        case AmbervalePathKind::publicWAN: return FormControls::orange;
        case AmbervalePathKind::relay: return FormControls::secondary(widget);
    }
    return FormControls::secondary(widget);
}

struct HelperLabel {
    const char* symbol;
    bool tinted;  // green or orange; otherwise the secondary colour
    QColor color;
};

HelperLabel helperLabel(Level level) {
    switch (level) {
        case Level::ready: return {"checkmark.circle.fill", true, FormControls::green};
        case Level::awaitingApproval:
        case Level::notRegistered: return {"exclamationmark.triangle", true, FormControls::orange};
        case Level::helperMissing:
        case Level::unknown: break;
    }
    return {"questionmark.circle", false, {}};
}

boost::asio::awaitable<void> reloadHelper(std::shared_ptr<AmbervaleRuntime> runtime) {
    co_await runtime->reloadProxyHelper("ui");
}

boost::asio::awaitable<void> readHelperStatus(std::shared_ptr<AmbervaleRuntime> runtime) {
    co_await runtime->proxyHelperApprovalStatus();
}

}  // namespace

NetworkTab::NetworkTab(RuntimeBridge& bridge, QWidget* parent) : QWidget(parent), bridge_(bridge) {
    setObjectName(QStringLiteral("networkTab"));
    auto* column = new QVBoxLayout(this);
    column->setSpacing(18);
    column->addWidget(buildAddresses());
    column->addWidget(listenPorts_ = buildListenPorts());
    column->addWidget(buildMediaBridge());
    column->addWidget(buildProxyHelper());
    column->addWidget(buildInternetAccess());
    column->addStretch(1);
    connect(&bridge_, &RuntimeBridge::snapshotChanged, this, &NetworkTab::showSnapshot);
    showSnapshot(bridge_.hasSnapshot() ? bridge_.snapshot() : shown_);
}

void NetworkTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A window coming back from the dock is not the tab being opened.
    if (!event->spontaneous()) refreshAddresses();
}

void NetworkTab::refreshAddresses() {
    bridge_.perform([](AmbervaleRuntime& runtime) { runtime.refreshDirectAddresses(); });
}

QWidget* NetworkTab::buildAddresses() {
    auto* group = new QWidget(this);
    auto* column = new QVBoxLayout(group);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("Dial addresses"), group);
    QFont bold = title->font();
    bold.setWeight(QFont::DemiBold);
    title->setFont(bold);
    header->addWidget(title, 0, Qt::AlignVCenter);
    header->addStretch(1);
    auto* refresh = FormControls::button(QStringLiteral("Refresh"), "network.refreshAddresses", group);
    refresh->setFlat(true);
    FormControls::scaleFont(refresh, 0.85);
    connect(refresh, &QPushButton::clicked, this, &NetworkTab::refreshAddresses);
    header->addWidget(refresh, 0, Qt::AlignVCenter);
    column->addLayout(header);

    auto* section = new FormSection({}, {}, group);
    addressList_ = new QWidget(section);
    addressRows_ = new QVBoxLayout(addressList_);
    addressRows_->setContentsMargins(0, 0, 0, 0);
    addressRows_->setSpacing(6);
    section->rows()->addWidget(addressList_);
    column->addWidget(section);

    shortestPath_ = FormControls::named(FormControls::captionLabel({}, group), "network.shortestPathLine", QStringLiteral("Shortest path"));
    lastRead_ = FormControls::named(FormControls::captionLabel({}, group), "network.lastReadLine", QStringLiteral("Last read"));
    column->addWidget(shortestPath_);
    column->addWidget(lastRead_);
    return group;
}

FormSection* NetworkTab::buildListenPorts() {
    auto* section =
        new FormSection(QStringLiteral("Listen ports"),
                        QStringLiteral("Change ports only if defaults conflict on this computer. Disabled fields stay "
                                       "live until Stop."),
                        this);
    auto addField = [&](const QString& title, const char* name, PortField*& field, Published<int> AmbervaleRuntime::*port) {
        field = FormControls::named(new PortField(section), name, title);
        connect(field, &PortField::portCommitted, this, [this, port](int value) {
            bridge_.perform([port, value](AmbervaleRuntime& runtime) { (runtime.*port).set(value); });
        });
        section->rows()->addWidget(FormControls::labelledRow(title, field, section));
    };
    addField(QStringLiteral("SSH port"), "network.sshPort", sshPort_, &AmbervaleRuntime::sshPort);
    addField(QStringLiteral("Agent port"), "network.agentPort", agentPort_, &AmbervaleRuntime::agentPort);
    addField(QStringLiteral("Media port"), "network.mediaPort", mediaPort_, &AmbervaleRuntime::mediaPort);
    return section;
}

FormSection* NetworkTab::buildMediaBridge() {
    auto* section = new FormSection(
        QStringLiteral("Local media HTTP bridge"),
        QStringLiteral("Loopback only (127.0.0.1): serves /media/h264.sse (base64 H.264 events) and /media/shot.png to "
                       "the listed web origins. Origins apply immediately; the port needs Stop."),
        this);
    const QString portTitle = QStringLiteral("Media HTTP port");
    mediaHTTPPort_ = FormControls::named(new PortField(section), "network.mediaHTTPPort", portTitle);
    connect(mediaHTTPPort_, &PortField::portCommitted, this, [this](int value) {
        bridge_.perform([value](AmbervaleRuntime& runtime) { runtime.mediaHTTPPort.set(value); });
    });
    section->rows()->addWidget(FormControls::labelledRow(portTitle, mediaHTTPPort_, section));

    const QString originsTitle = QStringLiteral("Allowed origins");
    origins_ = FormControls::named(new QLineEdit(section), "network.origins", originsTitle);
    origins_->setPlaceholderText(originsTitle);
    // Every change goes to the runtime at once; it keeps the text as typed.
    connect(origins_, &QLineEdit::textEdited, this, [this](const QString& typed) {
        bridge_.perform([origins = typed.toStdString()](AmbervaleRuntime& runtime) {
            runtime.mediaHTTPOrigins.set(origins);
        });
    });
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(originsTitle, section));
    row->addWidget(origins_, 1);
    section->rows()->addLayout(row);
    return section;
}

FormSection* NetworkTab::buildProxyHelper() {
    auto* section = new FormSection(
        QStringLiteral("System proxy (privileged helper)"),
        QStringLiteral("The helper applies the account\u2019s system proxy (PAC or explicit HTTP) to every network "
                       "service. Quitting the Ambervale does not restart it \u2014 after an update use Reload helper "
                       "if the system proxy stays on an old binary. git, the IDE and environment variables are the "
                       "user scope and never depend on it. The helper runs as root, so an administrator approves "
                       "this account with sudo VeltoProxyHelper --approve <uid> \u2014 the app has no way to "
                       "approve it."),
        this);
    auto* rows = section->rows();
    helperStatus_ = FormControls::named(new SymbolLabel(section), "network.helperStatus", {});
    rows->addWidget(FormControls::labelledRow(QStringLiteral("Privileged helper"), helperStatus_, section));
    helperDetail_ = FormControls::named(FormControls::captionLabel({}, section), "network.helperDetail", QStringLiteral("Helper detail"));
    FormControls::makeSelectable(helperDetail_);
    rows->addWidget(helperDetail_);
    reported_ = FormControls::named(new QLabel(section), "network.reportedToAccount", QStringLiteral("Reported to account"));
    reported_->setFont(FormControls::monospaced(font(), 0.85));
    reportedRow_ = FormControls::labelledRow(QStringLiteral("Reported to account"), reported_, section);
    rows->addWidget(reportedRow_);
    registrationError_ =
        FormControls::named(new QLabel(section), "network.registrationError", QStringLiteral("Registration error"));
    FormSection::styleAsError(registrationError_, true);
    rows->addWidget(registrationError_);

    auto* buttons = new QHBoxLayout;
    openLoginItems_ = FormControls::button(QString::fromUtf8(ProxyHelperApprovalPrompt::openButtonTitle),
                                           "network.openLoginItems", section);
    connect(openLoginItems_, &QPushButton::clicked, this, [this] {
        QApplication::clipboard()->setText(proxyHelperApprovalCommand());
        bridge_.perform([](AmbervaleRuntime& runtime) { runtime.openProxyHelperApprovalSettings(); });
    });
    auto* refresh = FormControls::button(QStringLiteral("Refresh"), "network.refreshHelper", section);
    connect(refresh, &QPushButton::clicked, this, [this] { bridge_.spawn(readHelperStatus); });
    reloadHelper_ = FormControls::button(QStringLiteral("Reload helper"), "network.reloadHelper", section);
    connect(reloadHelper_, &QPushButton::clicked, this, [this] { bridge_.spawn(reloadHelper); });
    buttons->addWidget(openLoginItems_);
    buttons->addWidget(refresh);
    buttons->addWidget(reloadHelper_);
    buttons->addStretch(1);
    rows->addLayout(buttons);
    return section;
}

FormSection* NetworkTab::buildInternetAccess() {
    auto* section = new FormSection(QStringLiteral("Internet access (UPnP)"), {}, this);
    auto* rows = section->rows();
    rows->addWidget(FormControls::captionLabel(QStringLiteral("Maps SSH, agent, and media through your router so clients can "
                                                "direct-dial without cloud relay bandwidth. Enable for preferred path; "
                                                "leave cloud relay as fallback only."),
                                 section));
    auto* warning = FormControls::captionLabel(
        QStringLiteral("Warning: your pairing PIN becomes reachable from the public internet while this is on."),
        section);
    FormControls::setTextColor(warning, FormControls::orange);
    rows->addWidget(warning);

    auto* toggleRow = new QHBoxLayout;
    internetAccess_ = FormControls::named(new QPushButton(section), "network.internetAccess", {});
    internetAccess_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_U));
    connect(internetAccess_, &QPushButton::clicked, this,
            [this] { bridge_.spawn(AmbervaleActions::toggleRemoteAccess); });
    spinner_ = FormControls::spinner("network.internetAccessSpinner", section);
    toggleRow->addWidget(internetAccess_);
    toggleRow->addWidget(spinner_);
    toggleRow->addStretch(1);
    rows->addLayout(toggleRow);

    publicRows_ = new QWidget(section);
    auto* publicColumn = new QVBoxLayout(publicRows_);
    publicColumn->setContentsMargins(0, 0, 0, 0);
    publicIP_ = FormControls::named(new QLabel(publicRows_), "network.publicIP", QStringLiteral("Public IP"));
    QFont ipFont = FormControls::monospaced(font());
    ipFont.setWeight(QFont::DemiBold);
    publicIP_->setFont(ipFont);
    FormControls::makeSelectable(publicIP_);
    publicColumn->addWidget(FormControls::labelledRow(QStringLiteral("Public IP"), publicIP_, publicRows_));
    connectHint_ = FormControls::named(FormControls::captionLabel({}, publicRows_), "network.connectHint", QStringLiteral("Connect hint"));
    FormControls::makeSelectable(connectHint_);
    publicColumn->addWidget(connectHint_);
    auto* copyRow = new QHBoxLayout;
    auto* copyIP = FormControls::button(QStringLiteral("Copy public IP"), "network.copyPublicIP", publicRows_);
    connect(copyIP, &QPushButton::clicked, this,
            [this] { bridge_.perform([](AmbervaleRuntime& runtime) { runtime.copyPublicIP(); }); });
    auto* copyDetails = FormControls::button(QStringLiteral("Copy connect details"), "network.copyConnectDetails", publicRows_);
    connect(copyDetails, &QPushButton::clicked, this,
            [this] { bridge_.perform([](AmbervaleRuntime& runtime) { runtime.copyRemoteConnectionInfo(); }); });
    copyRow->addWidget(copyIP);
    copyRow->addWidget(copyDetails);
    copyRow->addStretch(1);
    publicColumn->addLayout(copyRow);
    rows->addWidget(publicRows_);

    remoteStatus_ = FormControls::named(FormControls::captionLabel({}, section), "network.remoteStatus", QStringLiteral("Internet access status"));
    FormControls::makeSelectable(remoteStatus_);
    rows->addWidget(remoteStatus_);
    remoteError_ = FormControls::named(new QLabel(section), "network.remoteError", QStringLiteral("Internet access error"));
    FormSection::styleAsError(remoteError_, true);
    rows->addWidget(remoteError_);
    return section;
}

QString NetworkTab::portsText(const AmbervaleDirectAddress& address) {
    return QStringLiteral("SSH ") + QString::number(address.sshPort) + FormControls::middleDot + QStringLiteral("agent ") +
           QString::number(address.agentPort) + FormControls::middleDot + QStringLiteral("media ") +
           QString::number(address.mediaPort);
}

QString NetworkTab::explanationText(const AmbervaleDirectAddress& address) {
    const QString explanation = FormControls::text(address.explanation());
    if (address.interface.empty()) return explanation;
    return FormControls::text(address.interface) + QStringLiteral(" \u2014 ") + explanation;
}

QString NetworkTab::shortestPathText(const std::optional<AmbervaleDirectAddress>& preferred) {
    if (!preferred) return {};
    return QStringLiteral("Shortest path: ") + ConnectionTab::pathText(*preferred) +
           QStringLiteral(". Clients try LAN, then Tailscale, then Public, and use the cloud relay only if none "
                          "answers.");
}

QString NetworkTab::lastReadText(const std::string& seenAt) {
    return QStringLiteral("Sorted by path length. The list is also published to the directory on every heartbeat, so "
                          "clients can offer these before the relay. Last read ") +
           FormControls::text(seenAt) + QStringLiteral(".");
}

QWidget* NetworkTab::addressRow(const AmbervaleDirectAddress& address, bool shortest, int index) {
    const QByteArray prefix = "network.address." + QByteArray::number(index);
    auto name = [&](const char* part) -> QByteArray { return prefix + part; };
    auto* row = new QWidget(addressList_);
    row->setObjectName(QString::fromLatin1(prefix));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 2, 0, 2);
    layout->setSpacing(10);

    const QColor color = kindColor(address.kind, this);
    QColor fill = color;
    fill.setAlphaF(0.18f);
    auto* badgeFrame = new QWidget(row);
    badgeFrame->setFixedWidth(68);
    auto* badgeLayout = new QHBoxLayout(badgeFrame);
    badgeLayout->setContentsMargins(0, 0, 0, 0);
    const QString kind = FormControls::text(std::string(displayName(address.kind)));
    auto* badge = FormControls::named(new QLabel(kind, badgeFrame), name(".badge").constData(), kind);
    FormControls::scaleFont(badge, 0.78);
    QFont badgeFont = badge->font();
    badgeFont.setBold(true);
    badge->setFont(badgeFont);
    badge->setStyleSheet(QStringLiteral("QLabel { color: %1; background-color: %2; border-radius: 7px; "
                                        "padding: 2px 6px; }")
                             .arg(color.name(QColor::HexRgb), fill.name(QColor::HexArgb)));
    badgeLayout->addWidget(badge, 0, Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(badgeFrame, 0, Qt::AlignTop);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* hostRow = new QHBoxLayout;
    hostRow->setSpacing(6);
    auto* host = FormControls::named(new QLabel(FormControls::text(address.host), row), name(".host").constData(), QStringLiteral("Host"));
    host->setFont(FormControls::monospaced(font()));
    FormControls::makeSelectable(host);
    hostRow->addWidget(host);
    if (shortest) {
        auto* marker = new SymbolLabel(row);
        marker->setObjectName(QString::fromLatin1(name(".shortest")));
        FormControls::scaleFont(marker, 0.78);
        marker->setStatus("bolt.fill", QStringLiteral("Shortest"), FormControls::green);
        hostRow->addWidget(marker);
    }
    hostRow->addStretch(1);
    texts->addLayout(hostRow);
    auto* ports = FormControls::named(FormControls::captionLabel(portsText(address), row), name(".ports").constData(), QStringLiteral("Ports"));
    texts->addWidget(ports);
    auto* explanation = FormControls::named(new QLabel(explanationText(address), row), name(".explanation").constData(),
                              QStringLiteral("Path"));
    FormControls::scaleFont(explanation, 0.78);
    FormControls::setTextColor(explanation, FormControls::tertiary(this));
    explanation->setWordWrap(true);
    texts->addWidget(explanation);
    layout->addLayout(texts, 1);
    layout->addSpacing(8);

    auto* copy = FormControls::named(new QPushButton(QStringLiteral("Copy"), row), name(".copy").constData(), QStringLiteral("Copy"));
    copy->setFlat(true);
    FormControls::scaleFont(copy, 0.85);
    copy->setToolTip(QStringLiteral("Copy host + SSH/agent/media ports"));
    connect(copy, &QPushButton::clicked, this, [detail = FormControls::text(address.detailText())] {
        QApplication::clipboard()->clear();
        QApplication::clipboard()->setText(detail);
    });
    layout->addWidget(copy, 0, Qt::AlignTop);
    return row;
}

void NetworkTab::showAddresses(const RuntimeSnapshot& s) {
    const bool same = addressesDrawn_ && s.directAddresses == shown_.directAddresses &&
                      s.preferredDirectAddress == shown_.preferredDirectAddress && s.isRunning == shown_.isRunning;
    shortestPath_->setText(shortestPathText(s.preferredDirectAddress));
    shortestPath_->setVisible(s.preferredDirectAddress.has_value());
    lastRead_->setText(lastReadText(s.directAddressesSeenAt));
    if (same) return;
    addressesDrawn_ = true;
    while (QLayoutItem* item = addressRows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (s.directAddresses.empty()) {
        auto* empty = FormControls::captionLabel(s.isRunning
                                       ? QStringLiteral("No reachable address yet. Check the network and tap Refresh.")
                                       : QStringLiteral("Start Accepting to publish this computer's addresses."),
                                   addressList_);
        addressRows_->addWidget(FormControls::named(empty, "network.noAddresses", empty->text()));
        return;
    }
    const std::string preferredID = s.preferredDirectAddress ? s.preferredDirectAddress->id() : std::string();
    int index = 0;
    for (const auto& address : s.directAddresses) {
        addressRows_->addWidget(addressRow(address, address.id() == preferredID, index++));
    }
}

void NetworkTab::showProxyHelper(const RuntimeSnapshot& s) {
    const auto& status = s.proxyHelperStatus;
    const HelperLabel label = helperLabel(status.level);
    helperStatus_->setStatus(label.symbol, FormControls::text(status.title()), label.tinted ? label.color : FormControls::secondary(this));
    helperDetail_->setText(FormControls::text(status.detail()));
    reportedRow_->setVisible(s.proxyState.has_value());
    reported_->setText(s.proxyState ? FormControls::text(s.proxyState->systemProxy) : QString());
    registrationError_->setVisible(s.proxyHelperRegistrationError.has_value());
    registrationError_->setText(s.proxyHelperRegistrationError
                                    ? QStringLiteral("Registration error: ") + FormControls::text(*s.proxyHelperRegistrationError)
                                    : QString());
    openLoginItems_->setVisible(status.canOpenLoginItems());
    reloadHelper_->setText(s.proxyHelperReloading ? QStringLiteral("Reloading\u2026") : QStringLiteral("Reload helper"));
    reloadHelper_->setAccessibleName(reloadHelper_->text());
    reloadHelper_->setEnabled(!s.proxyHelperReloading);
}

void NetworkTab::showInternetAccess(const RuntimeSnapshot& s) {
    internetAccess_->setText(s.remoteAccessEnabled ? QStringLiteral("Disable internet access")
                                                   : QStringLiteral("Enable internet access"));
    internetAccess_->setAccessibleName(internetAccess_->text());
    // The title changed with the text; the shortcut stays.
    internetAccess_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_U));
    internetAccess_->setEnabled(s.isRunning && !s.remoteAccessBusy);
    spinner_->setVisible(s.remoteAccessBusy);
    publicRows_->setVisible(s.remotePublicIP.has_value());
    if (s.remotePublicIP) {
        publicIP_->setText(FormControls::text(*s.remotePublicIP));
        connectHint_->setText(QStringLiteral("On the iPad Connect sheet, set Host to ") + FormControls::text(*s.remotePublicIP) +
                              QStringLiteral(" (SSH ") + QString::number(s.sshPort) + QStringLiteral(")."));
    }
    remoteStatus_->setText(FormControls::text(s.remoteAccessStatus));
    remoteStatus_->setVisible(!s.remoteAccessStatus.empty());
    remoteError_->setText(s.remoteAccessError ? FormControls::text(*s.remoteAccessError) : QString());
    remoteError_->setVisible(s.remoteAccessError.has_value());
}

void NetworkTab::showSnapshot(const RuntimeSnapshot& s) {
    showAddresses(s);
    listenPorts_->setEnabled(!s.isRunning);
    sshPort_->showPort(s.sshPort);
    agentPort_->showPort(s.agentPort);
    mediaPort_->showPort(s.mediaPort);
    mediaHTTPPort_->showPort(s.mediaHTTPPort);
    mediaHTTPPort_->setEnabled(!s.isRunning);
    // While the owner types, the runtime's copy may lag a keystroke behind.
    const QString origins = FormControls::text(s.mediaHTTPOrigins);
    if (!origins_->hasFocus() && origins_->text() != origins) origins_->setText(origins);
    showProxyHelper(s);
    showInternetAccess(s);
    shown_ = s;
}

}  // namespace velto
