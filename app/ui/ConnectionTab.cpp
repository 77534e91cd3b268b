#include "app/ui/ConnectionTab.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"
#include "app/ui/AmbervaleActions.hpp"
#include "app/ui/AmbervaleSymbol.hpp"
#include "app/ui/AmbervaleViewState.hpp"
#include "app/ui/AmbervaleWindowState.hpp"
#include "app/ui/FormControls.hpp"
#include "app/ui/FormSection.hpp"
#include "app/ui/ProjectsFolderChoice.hpp"
#include "app/ui/RelayStatusText.hpp"
#include "app/ui/RuntimeBridge.hpp"
#include "protocol/wire/AmbervaleBonjour.hpp"

namespace velto {

using FormControls::makeSelectable;
using FormControls::monospaced;

namespace {

QString kindName(AmbervalePathKind kind) {
    switch (kind) {
        case AmbervalePathKind::lan: return QStringLiteral("LAN");
        case AmbervalePathKind::tailscale: return QStringLiteral("Tailscale");
        case AmbervalePathKind::publicWAN: return QStringLiteral("Public");
        case AmbervalePathKind::relay: return QStringLiteral("Relay");
    }
    return {};
}

QLabel* secondaryLabel(const QString& title, QWidget* parent) {
    auto* label = new QLabel(title, parent);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
    return label;
}

}  // namespace

ConnectionTab::ConnectionTab(RuntimeBridge& bridge, AmbervaleWindowState& windowState, AmbervaleViewState& viewState,
                             ProjectsFolderChoice& folderChoice, QWidget* parent)
    : QWidget(parent), bridge_(bridge), windowState_(windowState), viewState_(viewState), folderChoice_(folderChoice) {
    setObjectName(QStringLiteral("connectionTab"));
    auto* column = new QVBoxLayout(this);
    column->setSpacing(18);
    column->addWidget(buildStatus());
    column->addWidget(buildPairing());
    column->addWidget(buildProjectsRoot());
    column->addWidget(signInHint_ = buildSignInHint());
    column->addStretch(1);
    showSnapshot(shown_);
    showViewState();
}

FormSection* ConnectionTab::buildStatus() {
    auto* section = new FormSection(
        QStringLiteral("Status"),
        QStringLiteral("Start Accepting, then enter the PIN on your iPad, iPhone, or VS Code extension. No account "
                       "required on the same Wi\u2011Fi / VPN."),
        this);
    auto* rows = section->rows();
    rows->setSpacing(12);

    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(12);
    dot_ = FormControls::named(new QLabel(section), "connection.statusDot", {});
    dot_->setFixedSize(10, 10);
    statusRow->addWidget(dot_, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    headline_ = FormControls::named(new QLabel(section), "connection.headline", {});
    QFont headlineFont = headline_->font();
    headlineFont.setWeight(QFont::DemiBold);
    headline_->setFont(headlineFont);
    status_ = FormControls::named(new QLabel(section), "connection.statusText", {});
    FormSection::styleAsCaption(status_);
    status_->setWordWrap(true);
    texts->addWidget(headline_);
    texts->addWidget(status_);
    statusRow->addLayout(texts, 1);
    startStop_ = FormControls::named(new QPushButton(section), "connection.startStop", {});
    startStop_->setDefault(true);
    startStop_->setMinimumHeight(32);
    connect(startStop_, &QPushButton::clicked, this, &ConnectionTab::toggleAccepting);
    statusRow->addWidget(startStop_, 0, Qt::AlignTop);
    rows->addLayout(statusRow);

    counters_ = new QGridLayout;
    counters_->setHorizontalSpacing(20);
    counters_->setVerticalSpacing(6);
    auto addCounter = [&](int row, const QString& title, QLabel*& label, QLabel*& value, const char* name) {
        label = secondaryLabel(title, section);
        value = FormControls::named(new QLabel(section), name, title);
        counters_->addWidget(label, row, 0, Qt::AlignLeft | Qt::AlignTop);
        counters_->addWidget(value, row, 1, Qt::AlignLeft | Qt::AlignTop);
    };
    QLabel* usersLabel = nullptr;
    QLabel* connectionsLabel = nullptr;
    addCounter(0, QStringLiteral("Users online"), usersLabel, usersOnline_, "connection.usersOnline");
    addCounter(1, QStringLiteral("Connections"), connectionsLabel, connections_, "connection.connections");
    addCounter(2, QStringLiteral("Shortest path"), shortestPathLabel_, shortestPath_, "connection.shortestPath");
    addCounter(3, QStringLiteral("Other paths"), otherPathsLabel_, otherPaths_, "connection.otherPaths");
    addCounter(4, QStringLiteral("Cloud relay"), cloudRelayLabel_, cloudRelay_, "connection.cloudRelay");
    for (QLabel* medium : {usersOnline_, connections_, cloudRelay_}) {
        QFont font = medium->font();
        font.setWeight(QFont::Medium);
        medium->setFont(font);
    }
    shortestPath_->setFont(monospaced(font()));
    otherPaths_->setFont(monospaced(font(), 0.85));
    otherPaths_->setWordWrap(true);
    makeSelectable(shortestPath_);
    makeSelectable(otherPaths_);
    counters_->setColumnStretch(1, 1);
    rows->addLayout(counters_);

    clients_ = FormControls::named(new QLabel(section), "connection.clients", QStringLiteral("Connected clients"));
    FormSection::styleAsCaption(clients_);
    rows->addWidget(clients_);
    lastError_ = FormControls::named(new QLabel(section), "connection.lastError", QStringLiteral("Last error"));
    FormSection::styleAsError(lastError_, true);
    rows->addWidget(lastError_);
    return section;
}

FormSection* ConnectionTab::buildPairing() {
    auto* section = new FormSection(QStringLiteral("Pairing"), {}, this);
    auto* rows = section->rows();

    auto* userRow = new QHBoxLayout;
    userRow->addWidget(new QLabel(QStringLiteral("Username"), section));
    userRow->addStretch(1);
    auto* user = FormControls::named(new QLabel(FormControls::text(AmbervaleBonjour::sshUser), section), "connection.username",
                       QStringLiteral("Username"));
    makeSelectable(user);
    userRow->addWidget(user);
    rows->addLayout(userRow);

    fixedPIN_ = FormControls::named(new QCheckBox(QStringLiteral("Fixed PIN (remember across launches)"), section),
                      "connection.fixedPIN", QStringLiteral("Fixed PIN (remember across launches)"));
    // The box shows what the runtime holds; a click only asks for a change.
    connect(fixedPIN_, &QCheckBox::clicked, this, [this](bool on) {
        fixedPIN_->setChecked(shown_.useFixedPIN);
        bridge_.perform([on](AmbervaleRuntime& runtime) { runtime.setUseFixedPIN(on); });
    });
    rows->addWidget(fixedPIN_);

    pinRow_ = new QWidget(section);
    auto* pinRow = new QHBoxLayout(pinRow_);
    pinRow->setContentsMargins(0, 0, 0, 0);
    pinField_ = FormControls::named(new QLineEdit(pinRow_), "connection.pinField", QStringLiteral("PIN"));
    pinField_->setEchoMode(QLineEdit::Password);
    pinField_->setPlaceholderText(QStringLiteral("PIN (4\u20138 digits)"));
    pinField_->setFont(monospaced(font()));
    connect(pinField_, &QLineEdit::textEdited, this, [this](const QString& typed) {
        viewState_.pinDraft = typed;
        showViewState();
    });
    pinRow->addWidget(pinField_, 1);
    savePIN_ = FormControls::named(new QPushButton(QStringLiteral("Save PIN"), pinRow_), "connection.savePIN",
                     QStringLiteral("Save PIN"));
    connect(savePIN_, &QPushButton::clicked, this, &ConnectionTab::savePIN);
    pinRow->addWidget(savePIN_);
    rows->addWidget(pinRow_);
    pinError_ = FormControls::named(new QLabel(section), "connection.pinError", QStringLiteral("PIN error"));
    FormSection::styleAsError(pinError_, false);
    rows->addWidget(pinError_);

    auto* currentRow = new QHBoxLayout;
    currentRow->addWidget(new QLabel(QStringLiteral("Current PIN"), section));
    currentRow->addStretch(1);
    currentPIN_ = FormControls::named(new QLabel(section), "connection.currentPIN", QStringLiteral("Current PIN"));
    QFont title2 = monospaced(font(), 1.6);
    title2.setWeight(QFont::DemiBold);
    currentPIN_->setFont(title2);
    makeSelectable(currentPIN_);
    currentRow->addWidget(currentPIN_);
    rows->addLayout(currentRow);

    auto* buttons = new QHBoxLayout;
    rotatePIN_ = FormControls::named(new QPushButton(QStringLiteral("Rotate PIN"), section), "connection.rotatePIN",
                       QStringLiteral("Rotate PIN"));
    connect(rotatePIN_, &QPushButton::clicked, this, &ConnectionTab::rotatePIN);
    copyPIN_ = FormControls::named(new QPushButton(QStringLiteral("Copy PIN"), section), "connection.copyPIN",
                     QStringLiteral("Copy PIN"));
    connect(copyPIN_, &QPushButton::clicked, this, [this] {
        QApplication::clipboard()->clear();
        QApplication::clipboard()->setText(FormControls::text(shown_.pairingPIN));
    });
    buttons->addWidget(rotatePIN_);
    buttons->addWidget(copyPIN_);
    buttons->addStretch(1);
    rows->addLayout(buttons);
    return section;
}

FormSection* ConnectionTab::buildProjectsRoot() {
    auto* section = new FormSection(QStringLiteral("Projects root"),
                                    QStringLiteral("SFTP shows this folder as / and, beside it, /tmp. Shells and "
                                                   "commands over SSH run as you and see your whole account; "
                                                   "private workspaces keep teammates to their own."),
                                    this);
    auto* row = new QHBoxLayout;
    projectsRoot_ = FormControls::named(new QLabel(section), "connection.projectsRoot", QStringLiteral("Projects root"));
    projectsRoot_->setWordWrap(true);
    // At most two lines of path.
    projectsRoot_->setMaximumHeight(projectsRoot_->fontMetrics().lineSpacing() * 2 + 2);
    makeSelectable(projectsRoot_);
    row->addWidget(projectsRoot_, 1);
    choose_ = FormControls::named(new QPushButton(QStringLiteral("Choose\u2026"), section), "connection.choose",
                    QStringLiteral("Choose\u2026"));
    connect(choose_, &QPushButton::clicked, this, &ConnectionTab::chooseFolder);
    row->addWidget(choose_);
    section->rows()->addLayout(row);
    return section;
}

FormSection* ConnectionTab::buildSignInHint() {
    auto* section = new FormSection(
        {}, QStringLiteral("LAN / VPN works without an account. Account is only for secure cloud relay off-network."),
        this);
    const QString title = QStringLiteral("Optional: sign in for internet access without UPnP");
    auto* hint = FormControls::named(new QPushButton(title, section), "connection.signInHint", title);
    hint->setIcon(AmbervaleSymbol::icon("cloud", palette().color(QPalette::ButtonText)));
    hint->setFlat(true);
    connect(hint, &QPushButton::clicked, this, [this] { windowState_.setSelectedTab(AmbervaleTab::account); });
    section->rows()->addWidget(hint, 0, Qt::AlignLeft);
    return section;
}

QString ConnectionTab::pathText(const AmbervaleDirectAddress& address) {
    return kindName(address.kind) + FormControls::middleDot + FormControls::text(address.host);
}

QString ConnectionTab::otherPathsText(const std::vector<AmbervaleDirectAddress>& addresses) {
    QStringList hosts;
    for (std::size_t i = 1; i < addresses.size(); ++i) hosts << FormControls::text(addresses[i].host);
    return hosts.join(QStringLiteral(", "));
}

void ConnectionTab::showSnapshot(const RuntimeSnapshot& s) {
    shown_ = s;
    const bool running = s.isRunning;
    QColor dot = running ? QColor(0x34, 0xC7, 0x59) : palette().color(QPalette::PlaceholderText);
    if (!running) dot.setAlphaF(0.45f);
    dot_->setStyleSheet(QStringLiteral("border-radius: 5px; background-color: %1;").arg(dot.name(QColor::HexArgb)));
    dot_->setAccessibleName(running ? QStringLiteral("Accepting") : QStringLiteral("Not accepting"));
    headline_->setText(running ? QStringLiteral("Accepting connections") : QStringLiteral("Not accepting"));
    status_->setText(FormControls::text(s.statusText));
    startStop_->setText(running ? QStringLiteral("Stop") : QStringLiteral("Start Accepting"));
    startStop_->setAccessibleName(startStop_->text());

    usersOnline_->setText(QString::number(s.userCount));
    connections_->setText(QString::number(s.connectionCount));
    const bool showShortest = running && s.preferredDirectAddress.has_value();
    shortestPathLabel_->setVisible(showShortest);
    shortestPath_->setVisible(showShortest);
    shortestPath_->setText(showShortest ? pathText(*s.preferredDirectAddress) : QString());
    const bool showOthers = running && s.directAddresses.size() > 1;
    otherPathsLabel_->setVisible(showOthers);
    otherPaths_->setVisible(showOthers);
    otherPaths_->setText(showOthers ? otherPathsText(s.directAddresses) : QString());
    cloudRelayLabel_->setVisible(s.cloudSignedIn);
    cloudRelay_->setVisible(s.cloudSignedIn);
    cloudRelay_->setText(
        FormControls::text(relayStatusText(s.cloudRelayConnected, s.cloudSignedIn, s.isRunning, s.cloudRelayEnabled)));

    QStringList lines;
    for (const auto& client : s.clients) lines << FormControls::text(client.kind) + FormControls::middleDot + FormControls::text(client.label);
    clients_->setText(lines.join(QLatin1Char('\n')));
    clients_->setVisible(!s.clients.empty());
    lastError_->setText(s.lastError ? FormControls::text(*s.lastError) : QString());
    lastError_->setVisible(s.lastError.has_value());

    fixedPIN_->setChecked(s.useFixedPIN);
    fixedPIN_->setEnabled(!running);
    pinRow_->setVisible(s.useFixedPIN);
    pinField_->setEnabled(!running);
    currentPIN_->setText(FormControls::text(s.pairingPIN));
    rotatePIN_->setEnabled(!running);
    projectsRoot_->setText(FormControls::text(s.projectsRootPath));
    choose_->setEnabled(!running);
    signInHint_->setVisible(!s.cloudSignedIn);
    showViewState();
}

void ConnectionTab::showViewState() {
    if (pinField_->text() != viewState_.pinDraft) pinField_->setText(viewState_.pinDraft);
    savePIN_->setEnabled(!shown_.isRunning && !viewState_.pinDraft.isEmpty());
    pinError_->setText(viewState_.pinError.value_or(QString()));
    pinError_->setVisible(shown_.useFixedPIN && viewState_.pinError.has_value());
}

void ConnectionTab::toggleAccepting() {
    bridge_.spawn(AmbervaleActions::toggleAccepting);
}

void ConnectionTab::savePIN() {
    struct Outcome {
        std::optional<std::string> message;
        std::string pin;
    };
    const std::string draft = viewState_.pinDraft.toStdString();
    bridge_.request<Outcome>(
        this,
        [draft](AmbervaleRuntime& runtime) {
            auto message = runtime.saveFixedPIN(draft);
            return Outcome{std::move(message), runtime.pairingPIN.value()};
        },
        [this](Outcome outcome) {
            if (outcome.message) {
                viewState_.pinError = FormControls::text(*outcome.message);
            } else {
                viewState_.pinError.reset();
                viewState_.pinDraft = FormControls::text(outcome.pin);
            }
            showViewState();
        });
}

void ConnectionTab::rotatePIN() {
    bridge_.request<std::string>(
        this,
        [](AmbervaleRuntime& runtime) {
            runtime.rotatePIN();
            return runtime.pairingPIN.value();
        },
        [this](std::string pin) {
            viewState_.pinDraft = FormControls::text(pin);
            viewState_.pinError.reset();
            showViewState();
        });
}

void ConnectionTab::chooseFolder() {
    auto* dialog = new QFileDialog(window(), QString(), FormControls::text(shown_.projectsRootPath));
    dialog->setObjectName(QStringLiteral("connection.chooseDialog"));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Use Folder"));
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& folder) {
        const std::filesystem::path chosen = folder.toStdString();
        bridge_.perform([chosen, choice = folderChoice_](AmbervaleRuntime& runtime) mutable {
            choice.choose(chosen, runtime);
        });
    });
    dialog->open();
}

}  // namespace velto
