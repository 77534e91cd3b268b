#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>

#include <atomic>

#include "TabTestFixture.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleUpdateSite.hpp"
#include "app/ui/SettingsTab.hpp"
#include "app/ui/SymbolLabel.hpp"
#include "support/FakeFileManager.hpp"

namespace velto::test {
namespace {

class SettingsTabTests : public TabTest {
protected:
    void open() {
        openAt(AmbervaleTab::settings, [this](AmbervaleRuntimeEnvironment& env) {
            env.fileManager = fileManager;
            env.relaunchAfterExit = [this] { ++relaunches; };
            env.terminate = [this] { ++terminations; };
        });
        settle();
    }
    // The window re-reads the permissions when it appears and when the
    // application becomes active: both reads end before a test sets its own.
    void settle() {
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), kPatience));
        QCoreApplication::processEvents();
        ASSERT_TRUE(waitForSnapshot([](const RuntimeSnapshot& s) { return !s.screenRecordingDetail.empty(); }));
        drainActor();
    }

    std::shared_ptr<FakeFileManager> fileManager = std::make_shared<FakeFileManager>();
    std::atomic<int> relaunches{0};
    std::atomic<int> terminations{0};
};

TEST_F(SettingsTabTests, OpenAtLoginShowsTheLoginItemAndARefusedChangeSpringsBack) {
    open();
    auto* toggle = find<QCheckBox>("settings.openAtLogin");
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(label("settings.openAtLoginDetail"), "Off.");
    EXPECT_FALSE(shown("settings.openLoginItems"));

    toggle->click();
    // Nothing is shown as done before the runtime says so.
    EXPECT_FALSE(toggle->isChecked());
    ASSERT_TRUE(waitFor([&] { return toggle->isChecked(); }));
    EXPECT_EQ(label("settings.openAtLoginDetail"), "Enabled \u2014 Ambervale opens when you log in.");
    EXPECT_EQ(loginItem->registrations(), 1);

    loginItem->setFailure("Operation not permitted");
    toggle->click();
    ASSERT_TRUE(waitForSnapshot([](const RuntimeSnapshot& s) {
        return s.lastError == std::optional<std::string>("Open at Login: Operation not permitted");
    }));
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(loginItem->unregistrations(), 1);
}

TEST_F(SettingsTabTests, ALoginItemWaitingForApprovalOffersLoginItems) {
    loginItem->setStatus(LoginItemStatus::requiresApproval);
    open();
    ASSERT_TRUE(shown("settings.openLoginItems"));
    EXPECT_FALSE(find<QCheckBox>("settings.openAtLogin")->isChecked());
    EXPECT_EQ(label("settings.openAtLoginDetail"),
              "The autostart entry in ~/.config/autostart is turned off (Hidden or X-GNOME-Autostart-enabled=false): "
              "turn Open at Login off and on, or enable it in your desktop\u2019s startup applications.");
    find<QPushButton>("settings.openLoginItems")->click();
    ASSERT_TRUE(waitFor([&] { return fileManager->revealed().size() == 1u; }));

    loginItem->setStatus(LoginItemStatus::enabled);
    onActorDo([](AmbervaleRuntime& r) { r.refreshLoginItemStatus(); });
    ASSERT_TRUE(waitFor([&] { return !shown("settings.openLoginItems"); }));
    EXPECT_TRUE(find<QCheckBox>("settings.openAtLogin")->isChecked());
}

TEST_F(SettingsTabTests, StartAcceptingOnLaunchIsStored) {
    open();
    auto* toggle = find<QCheckBox>("settings.autoStartAccepting");
    toggle->click();
    ASSERT_TRUE(waitFor([&] { return toggle->isChecked(); }));
    EXPECT_EQ(defaults->value("autoStartAccepting"), Json(true));
    toggle->click();
    ASSERT_TRUE(waitFor([&] { return !toggle->isChecked(); }));
    EXPECT_EQ(defaults->value("autoStartAccepting"), Json(false));
}

TEST_F(SettingsTabTests, TheInstalledBuildAndAManualCheck) {
    open();
    const auto [version, build] =
        onActor([](AmbervaleRuntime& r) { return std::make_pair(r.appVersion(), r.appBuild()); });
    EXPECT_EQ(label("settings.installed"), SettingsTab::installedText(version, build));

    onActorDo([](AmbervaleRuntime& r) { r.updateCheckBusy.set(true); });
    ASSERT_TRUE(waitFor([&] { return !find("settings.checkForUpdates")->isEnabled(); }));
    EXPECT_TRUE(shown("settings.updateSpinner"));
    onActorDo([](AmbervaleRuntime& r) {
        r.updateCheckBusy.set(false);
        r.updateCheckStatus.set("");
    });
    ASSERT_TRUE(waitFor([&] { return find("settings.checkForUpdates")->isEnabled(); }));
    EXPECT_FALSE(shown("settings.updateSpinner"));
    EXPECT_FALSE(shown("settings.updateStatus"));

    // The test cloud has no release service: the check ends in its error line.
    find<QPushButton>("settings.checkForUpdates")->click();
    ASSERT_TRUE(waitFor([&] { return shown("settings.updateStatus"); }));
    EXPECT_TRUE(label("settings.updateStatus").startsWith("Could not check for updates: "));
}

TEST(SettingsTabTexts, InstalledShowsVersionAndBuild) {
    EXPECT_EQ(SettingsTab::installedText("1.4.2", 57), "1.4.2 (57)");
    EXPECT_EQ(SettingsTab::installedText("1.4.2", 0), "1.4.2 (0)");
    EXPECT_EQ(SettingsTab::installedText("2.0", 123456), "2.0 (123456)");
}

TEST(SettingsTabTexts, TheDisplayIsNamedAsTheVariableHoldsIt) {
    EXPECT_EQ(SettingsTab::displayText(QStringLiteral(":0")), "DISPLAY=:0");
    EXPECT_EQ(SettingsTab::displayText(QStringLiteral("localhost:10.0")), "DISPLAY=localhost:10.0");
    EXPECT_EQ(SettingsTab::displayText({}), "DISPLAY is not set");
}

TEST_F(SettingsTabTests, TheDisplayAccessRowsFollowTheRuntime) {
    // Read as each snapshot is shown, so set before the first one.
    const ScopedVariable display("DISPLAY", ":42");
    open();
    const struct {
        bool screenOK, stale, axOK;
        const char* detail;
        const char* screenText;
        const char* screenSymbol;
        const char* axText;
        bool hint, detailOrange, requestOn;
        const char* detailShown;
    } cases[] = {
        {true, false, true, "Capture working", "Reachable \u2014 DISPLAY=:42", "checkmark.circle.fill", "XTest present",
         false, false, false, "Capture working"},
        {false, true, true, "blocked", "Answers, but capture is refused \u2014 see below",
         "exclamationmark.arrow.triangle.2.circlepath", "XTest present", false, true, true, "blocked"},
        {false, false, false, "", "Not reachable \u2014 DISPLAY=:42", "exclamationmark.triangle",
         "XTest missing \u2014 no input", true, false, true,
         "Capture needs the X display in DISPLAY to admit this user: check DISPLAY, XAUTHORITY and xhost, then "
         "Quit & Relaunch."},
        {true, true, true, "x", "Reachable \u2014 DISPLAY=:42", "checkmark.circle.fill", "XTest present", false, true,
         true, "x"},
    };
    for (const auto& c : cases) {
        onActorDo([&](AmbervaleRuntime& r) {
            r.screenRecordingOK.set(c.screenOK);
            r.screenRecordingStale.set(c.stale);
            r.accessibilityOK.set(c.axOK);
            r.screenRecordingDetail.set(c.detail);
        });
        ASSERT_TRUE(waitForSnapshot([&](const RuntimeSnapshot& s) {
            return s.screenRecordingOK == c.screenOK && s.screenRecordingStale == c.stale &&
                   s.accessibilityOK == c.axOK && s.screenRecordingDetail == c.detail;
        })) << c.screenText;
        auto* screen = find<SymbolLabel>("settings.screenRecording");
        EXPECT_EQ(screen->text(), c.screenText);
        EXPECT_EQ(screen->symbol(), c.screenSymbol);
        EXPECT_EQ(find<SymbolLabel>("settings.accessibility")->text(), c.axText);
        EXPECT_EQ(shown("settings.accessibilityHint"), c.hint) << c.screenText;
        auto* detail = find<QLabel>("settings.screenRecordingDetail");
        EXPECT_EQ(detail->text(), c.detailShown);
        EXPECT_EQ(detail->palette().color(QPalette::WindowText) == QColor(0xFF, 0x95, 0x00), c.detailOrange)
            << c.screenText;
        EXPECT_EQ(find("settings.requestPermissions")->isEnabled(), c.requestOn) << c.screenText;
    }
}

TEST_F(SettingsTabTests, AnUnsetDisplayIsSaidSo) {
    const ScopedVariable display("DISPLAY", nullptr);
    open();
    onActorDo([](AmbervaleRuntime& r) {
        r.screenRecordingOK.set(false);
        r.screenRecordingStale.set(false);
        r.screenRecordingDetail.set("unset");
    });
    ASSERT_TRUE(waitForSnapshot([](const RuntimeSnapshot& s) { return s.screenRecordingDetail == "unset"; }));
    EXPECT_EQ(find<SymbolLabel>("settings.screenRecording")->text(), "Not reachable \u2014 DISPLAY is not set");
}

TEST_F(SettingsTabTests, ThePermissionButtonsReachTheDesktop) {
    desktop->setTrusted(false);
    open();
    drainActor();
    const int probes = desktop->contentRequests();
    const int asked = desktop->accessibilityRequests();

    find<QPushButton>("settings.refreshPermissions")->click();
    ASSERT_TRUE(waitFor([&] { return desktop->contentRequests() > probes; }));
    find<QPushButton>("settings.requestPermissions")->click();
    ASSERT_TRUE(waitFor([&] { return desktop->accessibilityRequests() == asked + 1; }));
    // No desktop here has a settings pane for either: no button pretends to open one.
    EXPECT_EQ(window->findChild<QPushButton*>(QStringLiteral("settings.openScreenRecording")), nullptr);
    EXPECT_EQ(window->findChild<QPushButton*>(QStringLiteral("settings.openAccessibility")), nullptr);
}

TEST_F(SettingsTabTests, CtrlShiftRQuitsAndRelaunches) {
    open();
    auto* relaunch = find<QPushButton>("settings.relaunch");
    EXPECT_EQ(relaunch->accessibleName(), "Quit & Relaunch");
    QTest::keyClick(window.get(), Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(waitFor([&] { return terminations.load() == 1; }));
    EXPECT_EQ(relaunches.load(), 1);
}

TEST_F(SettingsTabTests, TheChangelogLinkOpensTheVendorsPage) {
    open();
    // Catches the browser hand-off instead of starting one.
    QTextBrowser receiver;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &receiver, "setSource");
    auto* link = find<QPushButton>("settings.changelog");
    const QString site = QString::fromStdString(AmbervaleUpdateSite::name());
    EXPECT_EQ(link->text(), "Changelog on " + site);
    link->click();
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    EXPECT_EQ(receiver.source(), QUrl("https://" + site + "/en/changelog"));
}

}  // namespace
}  // namespace velto::test
