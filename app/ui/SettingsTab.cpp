#include "app/ui/SettingsTab.hpp"

#include <QCheckBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleUpdateSite.hpp"
#include "app/ui/FormControls.hpp"
#include "app/ui/FormSection.hpp"
#include "app/ui/RuntimeBridge.hpp"
#include "app/ui/SymbolLabel.hpp"

namespace velto {
namespace {


boost::asio::awaitable<void> checkForUpdatesAsked(std::shared_ptr<AmbervaleRuntime> runtime) {
    co_await runtime->checkForUpdates(true);
}

// A check box that only asks: it keeps showing the runtime's value until a
// snapshot says otherwise, so a refused change never shows as done.
QCheckBox* askingCheckBox(const QString& title, const char* objectName, QWidget* parent, RuntimeBridge& bridge,
                          const RuntimeSnapshot& shown, bool RuntimeSnapshot::*value,
                          void (AmbervaleRuntime::*change)(bool)) {
    auto* box = FormControls::named(new QCheckBox(title, parent), objectName, title);
    QObject::connect(box, &QCheckBox::clicked, parent, [box, &bridge, &shown, value, change](bool on) {
        box->setChecked(shown.*value);
        bridge.perform([change, on](AmbervaleRuntime& runtime) { (runtime.*change)(on); });
    });
    return box;
}

void openChangelog() {
    // The page is configuration: only a web address ever reaches the browser.
    if (const auto address = AmbervaleUpdateSite::browsableAddress(AmbervaleUpdateSite::changelogPage())) {
        QDesktopServices::openUrl(QUrl(FormControls::text(*address)));
    }
}

}  // namespace

SettingsTab::SettingsTab(RuntimeBridge& bridge, QWidget* parent) : QWidget(parent), bridge_(bridge) {
    setObjectName(QStringLiteral("settingsTab"));
    auto* column = new QVBoxLayout(this);
    column->setSpacing(18);
    column->addWidget(buildStartup());
    column->addWidget(buildUpdates());
    column->addWidget(buildPermissions());
    column->addStretch(1);
    connect(&bridge_, &RuntimeBridge::snapshotChanged, this, &SettingsTab::showSnapshot);
    showSnapshot(bridge_.hasSnapshot() ? bridge_.snapshot() : shown_);
}

QWidget* SettingsTab::buildStartup() {
    auto* section = new FormSection(QStringLiteral("Startup"), {}, this);
    auto* rows = section->rows();
    openAtLogin_ = askingCheckBox(QStringLiteral("Open at Login"), "settings.openAtLogin", section, bridge_, shown_,
                                  &RuntimeSnapshot::openAtLogin, &AmbervaleRuntime::setOpenAtLogin);
    rows->addWidget(openAtLogin_);
    openAtLoginDetail_ =
        FormControls::named(FormControls::captionLabel({}, section), "settings.openAtLoginDetail", QStringLiteral("Open at Login status"));
    rows->addWidget(openAtLoginDetail_);
    autoStart_ = askingCheckBox(QStringLiteral("Start accepting on launch"), "settings.autoStartAccepting", section,
                                bridge_, shown_, &RuntimeSnapshot::autoStartAccepting,
                                &AmbervaleRuntime::setAutoStartAccepting);
    rows->addWidget(autoStart_);
    rows->addWidget(FormControls::captionLabel(QStringLiteral("When Open at Login is on, enable Start accepting so this "
                                                              "computer is ready for iPad without opening the window."),
                                 section));
    openLoginItems_ = FormControls::button(QStringLiteral("Open Autostart Folder\u2026"), "settings.openLoginItems", section);
    connect(openLoginItems_, &QPushButton::clicked, this,
            [this] { bridge_.perform([](AmbervaleRuntime& runtime) { runtime.openLoginItemsSettings(); }); });
    rows->addWidget(openLoginItems_, 0, Qt::AlignLeft);
    return section;
}

QWidget* SettingsTab::buildUpdates() {
    const QString site = FormControls::text(AmbervaleUpdateSite::name());
    auto* section = new FormSection(QStringLiteral("Updates"),
                                    QStringLiteral("Compares this build to the signed releases hosted on ") + site +
                                        QStringLiteral(". Install checks the release\u2019s signature before it "
                                                       "replaces the installed folder; Download only opens the archive."),
                                    this);
    auto* rows = section->rows();
    installed_ = FormControls::named(new QLabel(section), "settings.installed", QStringLiteral("Installed"));
    installed_->setFont(FormControls::monospaced(font()));
    rows->addWidget(FormControls::labelledRow(QStringLiteral("Installed"), installed_, section));

    auto* checkRow = new QHBoxLayout;
    checkForUpdates_ = FormControls::button(QStringLiteral("Check for updates"), "settings.checkForUpdates", section);
    connect(checkForUpdates_, &QPushButton::clicked, this, [this] { bridge_.spawn(checkForUpdatesAsked); });
    spinner_ = FormControls::spinner("settings.updateSpinner", section);
    checkRow->addWidget(checkForUpdates_);
    checkRow->addWidget(spinner_);
    checkRow->addStretch(1);
    rows->addLayout(checkRow);
    updateStatus_ = FormControls::named(FormControls::captionLabel({}, section), "settings.updateStatus", QStringLiteral("Update status"));
    FormControls::makeSelectable(updateStatus_);
    rows->addWidget(updateStatus_);

    auto* changelog = FormControls::button(QStringLiteral("Changelog on ") + site, "settings.changelog", section);
    changelog->setFlat(true);
    changelog->setCursor(Qt::PointingHandCursor);
    QPalette link = changelog->palette();
    link.setColor(QPalette::ButtonText, palette().color(QPalette::Link));
    changelog->setPalette(link);
    connect(changelog, &QPushButton::clicked, this, &openChangelog);
    rows->addWidget(changelog, 0, Qt::AlignLeft);
    return section;
}

// What stands in for capture and input rights here: whether the X display
// in DISPLAY admits this user, and whether it offers XTest. No desktop has a
// settings pane for either, so the section explains what to check instead.
QWidget* SettingsTab::buildPermissions() {
    auto* section = new FormSection(QStringLiteral("Display access (simulators and screen sharing)"), {}, this);
    auto* rows = section->rows();
    screenRecording_ = FormControls::named(new SymbolLabel(section), "settings.screenRecording", {});
    rows->addWidget(FormControls::labelledRow(QStringLiteral("X display"), screenRecording_, section));
    accessibility_ = FormControls::named(new SymbolLabel(section), "settings.accessibility", {});
    rows->addWidget(FormControls::labelledRow(QStringLiteral("Input"), accessibility_, section));
    rows->addWidget(FormControls::captionLabel(QStringLiteral("Simulator streams and screen sharing capture this X "
                                                              "display and send input through its XTest extension. "
                                                              "The pairing PIN is enough to control this computer "
                                                              "from iPad."),
                                               section));
    accessibilityHint_ = FormControls::named(
        FormControls::captionLabel(QStringLiteral("Input is sent through the XTest extension of the X display in "
                                    "DISPLAY. If it is missing, use an X server that offers XTest (Xorg and Xvfb do), "
                                    "then Quit & Relaunch."),
                     section),
        "settings.accessibilityHint", QStringLiteral("XTest hint"));
    rows->addWidget(accessibilityHint_);
    screenDetail_ = FormControls::named(FormControls::captionLabel({}, section), "settings.screenRecordingDetail",
                          QStringLiteral("Display access detail"));
    rows->addWidget(screenDetail_);

    auto* actionRow = new QHBoxLayout;
    requestPermissions_ =
        FormControls::button(QStringLiteral("Request missing permissions"), "settings.requestPermissions", section);
    connect(requestPermissions_, &QPushButton::clicked, this,
            [this] { bridge_.perform([](AmbervaleRuntime& runtime) { runtime.requestPermissions(); }); });
    auto* refresh = FormControls::button(QStringLiteral("Refresh"), "settings.refreshPermissions", section);
    connect(refresh, &QPushButton::clicked, this,
            [this] { bridge_.perform([](AmbervaleRuntime& runtime) { runtime.recheckPermissions(); }); });
    auto* relaunch = FormControls::button(QStringLiteral("Quit & Relaunch"), "settings.relaunch", section);
    relaunch->setText(QStringLiteral("Quit && Relaunch"));
    relaunch->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));
    connect(relaunch, &QPushButton::clicked, this,
            [this] { bridge_.perform([](AmbervaleRuntime& runtime) { runtime.relaunch(); }); });
    actionRow->addWidget(requestPermissions_);
    actionRow->addWidget(refresh);
    actionRow->addWidget(relaunch);
    actionRow->addStretch(1);
    rows->addLayout(actionRow);
    return section;
}

QString SettingsTab::installedText(const std::string& version, std::int64_t build) {
    return FormControls::text(version) + QStringLiteral(" (") + QString::number(build) + QStringLiteral(")");
}

QString SettingsTab::displayText(const QString& display) {
    return display.isEmpty() ? QStringLiteral("DISPLAY is not set") : QStringLiteral("DISPLAY=") + display;
}

void SettingsTab::showPermissions(const RuntimeSnapshot& s) {
    // The window runs on the display the runtime checks: both take DISPLAY.
    const QString display = displayText(qEnvironmentVariable("DISPLAY"));
    if (s.screenRecordingOK) {
        screenRecording_->setStatus("checkmark.circle.fill", QStringLiteral("Reachable \u2014 ") + display,
                                    FormControls::green);
    } else if (s.screenRecordingStale) {
        screenRecording_->setStatus("exclamationmark.arrow.triangle.2.circlepath",
                                    QStringLiteral("Answers, but capture is refused \u2014 see below"),
                                    FormControls::orange);
    } else {
        screenRecording_->setStatus("exclamationmark.triangle", QStringLiteral("Not reachable \u2014 ") + display,
                                    FormControls::orange);
    }
    if (s.accessibilityOK) {
        accessibility_->setStatus("checkmark.circle.fill", QStringLiteral("XTest present"), FormControls::green);
    } else {
        accessibility_->setStatus("exclamationmark.triangle", QStringLiteral("XTest missing \u2014 no input"),
                                  FormControls::orange);
    }
    accessibilityHint_->setVisible(!s.accessibilityOK);
    const bool hasDetail = !s.screenRecordingDetail.empty();
    screenDetail_->setText(hasDetail ? FormControls::text(s.screenRecordingDetail)
                                     : QStringLiteral("Capture needs the X display in DISPLAY to admit this "
                                                      "user: check DISPLAY, XAUTHORITY and xhost, then Quit & "
                                                      "Relaunch."));
    FormControls::setTextColor(screenDetail_, hasDetail && s.screenRecordingStale ? FormControls::orange : FormControls::secondary(this));
    if (hasDetail) {
        FormControls::makeSelectable(screenDetail_);
    } else {
        FormControls::makeUnselectable(screenDetail_);
    }
    requestPermissions_->setEnabled(!(s.screenRecordingOK && s.accessibilityOK && !s.screenRecordingStale));
}

void SettingsTab::showSnapshot(const RuntimeSnapshot& s) {
    shown_ = s;
    openAtLogin_->setChecked(s.openAtLogin);
    openAtLoginDetail_->setText(FormControls::text(s.openAtLoginDetail));
    autoStart_->setChecked(s.autoStartAccepting);
    openLoginItems_->setVisible(s.openAtLoginNeedsAttention);
    installed_->setText(installedText(s.appVersion, s.appBuild));
    checkForUpdates_->setEnabled(!s.updateCheckBusy);
    spinner_->setVisible(s.updateCheckBusy);
    updateStatus_->setText(FormControls::text(s.updateCheckStatus));
    updateStatus_->setVisible(!s.updateCheckStatus.empty());
    showPermissions(s);
}

}  // namespace velto
