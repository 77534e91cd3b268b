#include "app/ui/AccountTab.hpp"

#include <QCheckBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"
#include "app/ui/AmbervaleSymbol.hpp"
#include "app/ui/CloudAccountAuthPanel.hpp"
#include "app/ui/CloudAmbervaleDeleteAccountRow.hpp"
#include "app/ui/FormControls.hpp"
#include "app/ui/FormSection.hpp"
#include "app/ui/NamedWidget.hpp"
#include "app/ui/PrivacyPolicyLink.hpp"
#include "app/ui/RelayStatusText.hpp"
#include "app/ui/RuntimeBridge.hpp"
#include "app/ui/TeamInviteEditor.hpp"
#include "app/ui/TeamInviteRows.hpp"
#include "protocol/cloud/VeltoLegal.hpp"

namespace velto {
namespace {

// Sets a value label's text. Assistive tools read a label's accessible name
// instead of its text, so the value also goes into the description.
void showValue(QLabel* label, const QString& value) {
    label->setText(value);
    label->setAccessibleDescription(value);
}

void makeSelectableAtOnce(QLabel* label) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

// "Title            value" on one line; returns the value's label.
QLabel* labelledValue(QVBoxLayout* rows, const QString& title, const char* objectName, QWidget* parent) {
    auto* line = new QHBoxLayout;
    line->addWidget(new QLabel(title, parent));
    line->addStretch(1);
    auto* value = FormControls::named(new QLabel(parent), objectName, title);
    makeSelectableAtOnce(value);
    line->addWidget(value);
    rows->addLayout(line);
    return value;
}

QLabel* captionLine(const char* objectName, const QString& accessibleName, QWidget* parent) {
    auto* label = FormControls::named(new QLabel(parent), objectName, accessibleName);
    FormSection::styleAsCaption(label);
    label->setWordWrap(true);
    return label;
}

}  // namespace

AccountTab::AccountTab(RuntimeBridge& bridge, QWidget* parent) : QWidget(parent), bridge_(bridge) {
    setObjectName(QStringLiteral("accountTab"));
    auto* column = new QVBoxLayout(this);
    column->setSpacing(18);
    column->addWidget(buildCloudAccount());
    column->addWidget(relay_ = buildRelay());
    column->addWidget(team_ = buildTeam());
    column->addWidget(buildAdvanced());
    column->addStretch(1);
    connect(&bridge_, &RuntimeBridge::snapshotChanged, this, &AccountTab::showSnapshot);
    showSnapshot(bridge_.hasSnapshot() ? bridge_.snapshot() : shown_);
}

FormSection* AccountTab::buildCloudAccount() {
    auto* section = new FormSection(
        QStringLiteral("Velto Cloud"),
        QStringLiteral("Optional. Same account as iPad / VS Code. Skip this tab if you only connect on the LAN. "
                       "Privacy Policy: ") +
            FormControls::text(VeltoLegal::privacyURLText()),
        this);
    section->setObjectName(QStringLiteral("account.cloudSection"));
    auto* rows = section->rows();

    signedIn_ = new QWidget(section);
    signedIn_->setObjectName(QStringLiteral("account.signedIn"));
    signedInRows_ = new QVBoxLayout(signedIn_);
    signedInRows_->setContentsMargins(0, 0, 0, 0);
    signedInRows_->setSpacing(10);
    account_ = labelledValue(signedInRows_, QStringLiteral("Account"), "account.account", signedIn_);
    accountStatus_ = captionLine("account.status", QStringLiteral("Cloud status"), signedIn_);
    signedInRows_->addWidget(accountStatus_);
    auto* signOut = FormControls::named(new QPushButton(QStringLiteral("Sign out"), signedIn_), "account.signOut",
                          QStringLiteral("Sign out"));
    connect(signOut, &QPushButton::clicked, this, [this] {
        bridge_.spawn([](std::shared_ptr<AmbervaleRuntime> runtime) -> boost::asio::awaitable<void> {
            co_await runtime->cloudSignOut();
        });
    });
    signOut_ = signOut;
    signedInRows_->addWidget(signOut, 0, Qt::AlignLeft);
    // The delete row goes here (index 3) each time the signed-in content is made.
    signedInRows_->addWidget(new PrivacyPolicyLink("account.privacy", signedIn_), 0, Qt::AlignLeft);
    rows->addWidget(signedIn_);

    signedOut_ = new QWidget(section);
    signedOut_->setObjectName(QStringLiteral("account.signedOut"));
    auto* outRows = new QVBoxLayout(signedOut_);
    outRows->setContentsMargins(0, 0, 0, 0);
    outRows->setSpacing(12);
    auto* notice = new QVBoxLayout;
    notice->setContentsMargins(0, 2, 0, 2);
    notice->setSpacing(6);
    const QString notRequired = QStringLiteral("Not required for local use");
    auto* headline = FormControls::named(new QPushButton(notRequired, signedOut_), "account.notRequired", notRequired);
    headline->setFlat(true);
    headline->setFocusPolicy(Qt::NoFocus);
    headline->setAttribute(Qt::WA_TransparentForMouseEvents);
    const QColor secondary = palette().color(QPalette::PlaceholderText);
    headline->setIcon(AmbervaleSymbol::icon("checkmark.shield", secondary));
    QFont medium = headline->font();
    medium.setWeight(QFont::Medium);
    medium.setPointSizeF(medium.pointSizeF() * 0.92);
    headline->setFont(medium);
    QPalette greyed = headline->palette();
    greyed.setColor(QPalette::ButtonText, secondary);
    headline->setPalette(greyed);
    notice->addWidget(headline, 0, Qt::AlignLeft);
    auto* explanation = captionLine("account.notRequiredExplanation", {}, signedOut_);
    explanation->setText(QStringLiteral("Create an account or sign in only if you want internet access to this computer "
                                        "without opening router ports. Connection and pairing still work without "
                                        "signing in."));
    notice->addWidget(explanation);
    outRows->addLayout(notice);
    // The sign-in panel goes last here each time the signed-out content is made.
    rows->addWidget(signedOut_);

    cloudError_ = FormControls::named(new QLabel(section), "account.cloudError", QStringLiteral("Cloud error"));
    FormSection::styleAsError(cloudError_, true);
    rows->addWidget(cloudError_);
    return section;
}

FormSection* AccountTab::buildRelay() {
    auto* section = new FormSection(
        QStringLiteral("Secure reverse relay (fallback)"),
        QStringLiteral("Outbound WSS standby only \u2014 no bulk traffic until a client fails direct (LAN/UPnP) and "
                       "falls back. Prefer UPnP on Network for zero cloud bandwidth. Keep on if you want automatic "
                       "fallback off-LAN."),
        this);
    section->setObjectName(QStringLiteral("account.relaySection"));
    auto* rows = section->rows();
    const QString toggle = QStringLiteral("Cloud relay fallback when accepting");
    relayEnabled_ = FormControls::named(new QCheckBox(toggle, section), "account.relayEnabled", toggle);
    // The box shows what the runtime holds; a click only asks for a change.
    connect(relayEnabled_, &QCheckBox::clicked, this, [this](bool on) {
        relayEnabled_->setChecked(shown_.cloudRelayEnabled);
        bridge_.perform([on](AmbervaleRuntime& runtime) { runtime.setCloudRelayEnabled(on); });
    });
    rows->addWidget(relayEnabled_);
    relayStatus_ = labelledValue(rows, QStringLiteral("Relay"), "account.relayStatus", section);
    relayCloudStatus_ = captionLine("account.relayCloudStatus", QStringLiteral("Cloud status"), section);
    makeSelectableAtOnce(relayCloudStatus_);
    rows->addWidget(relayCloudStatus_);
    return section;
}

FormSection* AccountTab::buildTeam() {
    auto* section = new FormSection(QStringLiteral("Team"),
                                    QStringLiteral("Invite teammates from iPad or iPhone, then they can connect to "
                                                   "this computer. Turn on private workspaces so each person has "
                                                   "their own files."),
                                    this);
    section->setObjectName(QStringLiteral("account.teamSection"));
    auto* rows = section->rows();
    const QString toggle = QStringLiteral("Private workspaces");
    privateWorkspaces_ = FormControls::named(new QCheckBox(toggle, section), "account.privateWorkspaces", toggle);
    connect(privateWorkspaces_, &QCheckBox::clicked, this, [this](bool on) {
        // Settles on the runtime's state: a failed switch springs back.
        privateWorkspaces_->setChecked(shown_.teamIsolationEnabled);
        bridge_.spawn([on](std::shared_ptr<AmbervaleRuntime> runtime) -> boost::asio::awaitable<void> {
            co_await runtime->setTeamIsolation(on);
        });
    });
    rows->addWidget(privateWorkspaces_);
    workspaceNote_ = captionLine("account.workspaceNote", {}, section);
    workspaceNote_->setText(QStringLiteral(
        "Each teammate gets their own files and Simulator on this computer. Teammates also get a shared /Shared "
        "folder on this computer. Teammates add their own signing cert from iPad or the extension. Builds never use "
        "your own signing identity."));
    rows->addWidget(workspaceNote_);

    organisationRows_ = new QWidget(section);
    auto* organisation = new QVBoxLayout(organisationRows_);
    organisation->setContentsMargins(0, 0, 0, 0);
    organization_ = labelledValue(organisation, QStringLiteral("Organization"), "account.organization",
                                  organisationRows_);
    role_ = labelledValue(organisation, QStringLiteral("Role"), "account.role", organisationRows_);
    inviteEditor_ = new TeamInviteEditor(bridge_, organisationRows_);
    organisation->addWidget(inviteEditor_);
    rows->addWidget(organisationRows_);
    teamRows_ = new TeamInviteRows(bridge_, section);
    rows->addWidget(teamRows_);
    return section;
}

FormSection* AccountTab::buildAdvanced() {
    auto* section = new FormSection(QStringLiteral("Advanced"),
                                    QStringLiteral("Default is production. Change only for local server development."),
                                    this);
    baseURL_ = FormControls::named(new QLineEdit(section), "account.cloudBaseURL", QStringLiteral("Cloud API URL"));
    baseURL_->setPlaceholderText(QStringLiteral("Cloud API URL"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(font().pointSizeF() * 0.85);
    baseURL_->setFont(mono);
    connect(baseURL_, &QLineEdit::editingFinished, this, &AccountTab::applyBaseURL);
    section->rows()->addWidget(baseURL_);
    return section;
}

void AccountTab::showSnapshot(const RuntimeSnapshot& s) {
    // Neither content exists before the first snapshot is shown.
    const bool switched = (!authPanel_ && !deleteRow_) || s.cloudSignedIn != shown_.cloudSignedIn;
    shown_ = s;
    if (s.cloudSignedIn) {
        if (switched) {
            delete authPanel_;
            authPanel_ = nullptr;
            deleteRow_ = new CloudAmbervaleDeleteAccountRow(bridge_, signedIn_);
            signedInRows_->insertWidget(3, deleteRow_);
        }
        showSignedIn(s);
    } else {
        if (switched) {
            delete deleteRow_;
            deleteRow_ = nullptr;
            authPanel_ = new CloudAccountAuthPanel(bridge_, signedOut_);
            signedOut_->layout()->addWidget(authPanel_);
        }
        showSignedOut(s);
    }
    signedIn_->setVisible(s.cloudSignedIn);
    signedOut_->setVisible(!s.cloudSignedIn);
    showValue(cloudError_, s.cloudError ? FormControls::text(*s.cloudError) : QString());
    cloudError_->setVisible(s.cloudError.has_value());

    relay_->setVisible(s.cloudSignedIn);
    relayEnabled_->setChecked(s.cloudRelayEnabled);
    showValue(relayStatus_,
              FormControls::text(relayStatusText(s.cloudRelayConnected, s.cloudSignedIn, s.isRunning, s.cloudRelayEnabled)));
    showValue(relayCloudStatus_, FormControls::text(s.cloudStatus));
    relayCloudStatus_->setVisible(!s.cloudStatus.empty());
    showTeam(s);
    showBaseURL(s);
}

void AccountTab::showSignedIn(const RuntimeSnapshot& s) {
    showValue(account_, s.cloudEmail ? FormControls::text(*s.cloudEmail) : QStringLiteral("\u2014"));
    showValue(accountStatus_, FormControls::text(s.cloudStatus));
    accountStatus_->setVisible(!s.cloudStatus.empty());
    signOut_->setEnabled(!s.cloudBusy);
    deleteRow_->showSnapshot(s);
}

void AccountTab::showSignedOut(const RuntimeSnapshot& s) { authPanel_->showSnapshot(s); }

void AccountTab::showTeam(const RuntimeSnapshot& s) {
    team_->setVisible(s.cloudSignedIn);
    privateWorkspaces_->setVisible(s.teamIsolationAllowed);
    privateWorkspaces_->setChecked(s.teamIsolationEnabled);
    privateWorkspaces_->setEnabled(!s.cloudBusy && s.cloudDeviceId.has_value());
    workspaceNote_->setVisible(s.teamIsolationEnabled);

    const auto& team = s.teamSnapshot;
    const bool withRole = team && team->role && !team->role->empty();
    organisationRows_->setVisible(withRole);
    // The editor's text lives only while the editor is shown.
    if (!withRole || !s.cloudSignedIn) inviteEditor_->clear();
    if (withRole) {
        showValue(organization_, team->organizationName ? FormControls::text(*team->organizationName) : QStringLiteral("Team"));
        showValue(role_, FormControls::text(*team->role));
    }
    inviteEditor_->setCloudBusy(s.cloudBusy);
    teamRows_->showTeam(team, withRole);
}

void AccountTab::showBaseURL(const RuntimeSnapshot& s) {
    baseURL_->setEnabled(!s.cloudBusy);
    // What the owner is typing stays until it is applied.
    if (!baseURL_->isModified() && baseURL_->text() != FormControls::text(s.cloudBaseURL)) baseURL_->setText(FormControls::text(s.cloudBaseURL));
}

void AccountTab::applyBaseURL() {
    if (!baseURL_->isModified()) return;
    const std::string typed = baseURL_->text().toStdString();
    // From here the field shows the address in force again: the accepted
    // one, or the previous one beside the red message.
    baseURL_->setModified(false);
    bridge_.perform([typed](AmbervaleRuntime& runtime) { runtime.setCloudBaseURL(typed); });
}

}  // namespace velto
