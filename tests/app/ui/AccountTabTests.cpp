#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDesktopServices>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>

#include "AccountTestFixture.hpp"
#include "MacAmbervaleKit/cloud/CloudMacBrowserOAuth.hpp"
#include "app/ui/AccountTab.hpp"
#include "app/ui/AmbervaleContentView.hpp"
#include "app/ui/CloudAmbervaleDeleteAccountRow.hpp"
#include "protocol/cloud/VeltoLegal.hpp"

namespace velto::test {
namespace {

// Takes the URLs the window opens instead of the desktop's browser.
class URLCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

class AccountTabTests : public AccountTest {};

TEST_F(AccountTabTests, SignedOutShowsTheNoticeAndANewSignInPanelButNoRelayOrTeam) {
    open();
    EXPECT_TRUE(shown("account.notRequired"));
    EXPECT_EQ(find<QPushButton>("account.notRequired")->text(), "Not required for local use");
    EXPECT_TRUE(shown("account.authPanel"));
    EXPECT_FALSE(shown("account.relaySection"));
    EXPECT_FALSE(shown("account.teamSection"));
    EXPECT_TRUE(shown("account.cloudBaseURL"));
    EXPECT_FALSE(shown("account.cloudError"));
    // A new panel: Sign in, empty fields, a disabled button and no message.
    EXPECT_TRUE(find<QPushButton>("account.mode.signIn")->isChecked());
    EXPECT_FALSE(find<QPushButton>("account.mode.create")->isChecked());
    for (const char* field : {"account.email", "account.password", "account.confirmPassword"}) {
        EXPECT_TRUE(find<QLineEdit>(field)->text().isEmpty()) << field;
    }
    EXPECT_FALSE(shown("account.confirmPassword"));
    EXPECT_EQ(find<QPushButton>("account.submit")->text(), "Sign in");
    EXPECT_FALSE(enabled("account.submit"));
    EXPECT_FALSE(shown("account.validationMessage"));
    const QString footer = QStringLiteral("Privacy Policy: ") + QString::fromStdString(VeltoLegal::privacyURLText());
    bool footerFound = false;
    for (auto* text : find("account.cloudSection")->findChildren<QLabel*>()) footerFound |= text->text().endsWith(footer);
    EXPECT_TRUE(footerFound);
}

TEST_F(AccountTabTests, PasswordFieldsAreMaskedAndKeptFromInputMethods) {
    open();
    for (const char* name : {"account.password", "account.confirmPassword"}) {
        auto* field = find<QLineEdit>(name);
        EXPECT_EQ(field->echoMode(), QLineEdit::Password) << name;
        EXPECT_TRUE(field->inputMethodHints().testFlag(Qt::ImhSensitiveData)) << name;
        EXPECT_TRUE(field->inputMethodHints().testFlag(Qt::ImhNoPredictiveText)) << name;
    }
}

TEST_F(AccountTabTests, CreateModeShowsOneMessageAndSwitchingModesKeepsTheTyping) {
    open();
    find<QPushButton>("account.mode.create")->click();
    ASSERT_TRUE(shown("account.confirmPassword"));
    EXPECT_EQ(find<QPushButton>("account.submit")->text(), "Create account");
    EXPECT_EQ(find<QLineEdit>("account.password")->placeholderText(), "Password (min 10, letter + digit)");
    QTest::keyClicks(find<QLineEdit>("account.email"), "new@example.com");
    QTest::keyClicks(find<QLineEdit>("account.password"), "abcdefghij");
    ASSERT_TRUE(shown("account.validationMessage"));
    EXPECT_EQ(label("account.validationMessage"), "Use at least 10 characters with a letter and a digit.");
    EXPECT_FALSE(enabled("account.submit"));
    // One letter becomes a digit: the rule holds, the empty confirmation
    // keeps the button disabled without a message.
    QTest::keyClick(find<QLineEdit>("account.password"), Qt::Key_Backspace);
    QTest::keyClicks(find<QLineEdit>("account.password"), "7");
    EXPECT_FALSE(shown("account.validationMessage"));
    EXPECT_FALSE(enabled("account.submit"));
    QTest::keyClicks(find<QLineEdit>("account.confirmPassword"), "abcdefghi");
    EXPECT_EQ(label("account.validationMessage"), "Passwords do not match.");
    QTest::keyClicks(find<QLineEdit>("account.confirmPassword"), "7");
    EXPECT_FALSE(shown("account.validationMessage"));
    EXPECT_TRUE(enabled("account.submit"));

    find<QPushButton>("account.mode.signIn")->click();
    EXPECT_FALSE(shown("account.confirmPassword"));
    EXPECT_EQ(find<QLineEdit>("account.password")->placeholderText(), "Password");
    find<QPushButton>("account.mode.create")->click();
    EXPECT_EQ(find<QLineEdit>("account.email")->text(), "new@example.com");
    EXPECT_EQ(find<QLineEdit>("account.password")->text(), "abcdefghi7");
    EXPECT_EQ(find<QLineEdit>("account.confirmPassword")->text(), "abcdefghi7");
}

TEST_F(AccountTabTests, SignInSendsTheAddressTrimmedAndThePasswordAsTypedAndNeverLogsIt) {
    open();
    const std::string password = "Zq9 secret pass ";
    QTest::keyClicks(find<QLineEdit>("account.email"), "  owner@example.com  ");
    QTest::keyClicks(find<QLineEdit>("account.password"), QString::fromStdString(password));
    ASSERT_TRUE(enabled("account.submit"));
    find<QPushButton>("account.submit")->click();
    ASSERT_TRUE(waitFor([&] { return shown("account.signedIn"); }));
    const auto logins = fromCloud([](RecordingCloudClient& c) { return c.logins; });
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].email, "owner@example.com");
    EXPECT_EQ(logins[0].password, password);
    EXPECT_EQ(label("account.account"), "owner@example.com");
    EXPECT_EQ(label("account.status"), "Signed in as owner@example.com");
    EXPECT_FALSE(shown("account.authPanel"));
    EXPECT_TRUE(shown("account.relaySection"));
    EXPECT_TRUE(shown("account.teamSection"));
    EXPECT_EQ(log().find("Zq9 secret pass"), std::string::npos);
}

TEST_F(AccountTabTests, CreateAccountSendsTheSamePairToRegistration) {
    open();
    find<QPushButton>("account.mode.create")->click();
    QTest::keyClicks(find<QLineEdit>("account.email"), "n@e.io");
    for (const char* field : {"account.password", "account.confirmPassword"}) {
        // Typed through the input method: key clicks carry only ASCII.
        find<QLineEdit>(field)->insert(QStringLiteral("\u043F\u0430\u0440\u043E\u043B\u044C\u0661\u0662\u0663\u0664"));
    }
    ASSERT_TRUE(enabled("account.submit"));
    find<QPushButton>("account.submit")->click();
    ASSERT_TRUE(waitFor([&] { return shown("account.signedIn"); }));
    const auto registrations = fromCloud([](RecordingCloudClient& c) { return c.registrations; });
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].password, "\u043F\u0430\u0440\u043E\u043B\u044C\u0661\u0662\u0663\u0664");
    EXPECT_EQ(label("account.status"), "Registered as n@e.io");
}

TEST_F(AccountTabTests, SignedInRowsFollowEmailStatusRoleAndOrganisation) {
    open();
    signIn("owner@example.com");
    // No e-mail known, no status: a dash and no status lines.
    setOnActor(
        [](AmbervaleRuntime& r) {
            r.cloudEmail.set(std::nullopt);
            r.cloudStatus.set("");
        },
        [](const RuntimeSnapshot& s) { return !s.cloudEmail && s.cloudStatus.empty(); });
    EXPECT_EQ(label("account.account"), "\u2014");
    EXPECT_FALSE(shown("account.status"));
    EXPECT_FALSE(shown("account.relayCloudStatus"));
    EXPECT_FALSE(enabled("account.deleteAccount"));

    const struct {
        std::optional<std::string> role;
        std::optional<std::string> organisation;
        bool toggle;
        bool organisationRows;
        const char* organisationShown;
    } cases[] = {
        {"owner", "Acme", true, true, "Acme"},
        {"admin", std::nullopt, true, true, "Team"},
        {"member", "Acme", false, true, "Acme"},
        {"", "Acme", false, false, nullptr},
        {std::nullopt, std::nullopt, false, false, nullptr},
    };
    for (const auto& c : cases) {
        CloudTeamSnapshot team;
        team.role = c.role;
        team.organizationName = c.organisation;
        CloudTeamMember mate;
        mate.email = "mate@example.com";
        mate.role = "member";
        team.members = {mate};
        team.invites = {invite("i1", "sent@example.com")};
        team.pendingInvites = {invite("p1", "boss@example.com")};
        onActorDo([&](AmbervaleRuntime&) { recording->team = team; });
        actor.run([&]() -> boost::asio::awaitable<void> { co_await runtime->refreshTeamSnapshot(); });
        const std::string what = c.role.value_or("(none)");
        ASSERT_TRUE(waitForSnapshot([&](const RuntimeSnapshot& s) { return s.teamSnapshot == team; })) << what;
        EXPECT_EQ(shown("account.privateWorkspaces"), c.toggle) << what;
        EXPECT_EQ(shown("account.organization"), c.organisationRows) << what;
        EXPECT_EQ(shown("account.inviteEditor"), c.organisationRows) << what;
        EXPECT_EQ(shown("account.invites"), c.organisationRows) << what;
        EXPECT_EQ(shown("account.members"), c.organisationRows) << what;
        if (c.organisationShown) {
            EXPECT_EQ(label("account.organization"), c.organisationShown) << what;
            EXPECT_EQ(label("account.role").toStdString(), *c.role);
            EXPECT_EQ(find<QLabel>("account.member")->text(), "mate@example.com \u00B7 member");
        }
        // Pending invites do not depend on the role.
        ASSERT_TRUE(shown("account.pendingInvites")) << what;
        EXPECT_EQ(find<QPushButton>("account.accept:p1")->text(), "Accept invite (boss@example.com)");
    }
}

TEST_F(AccountTabTests, BusyDisablesSignOutWorkspacesAddressAndInviteButNotRelayRevokeOrAccept) {
    open();
    CloudTeamSnapshot team;
    team.role = "owner";
    team.invites = {invite("i1", "sent@example.com")};
    team.pendingInvites = {invite("p1", "boss@example.com")};
    signIn("owner@example.com", team);
    setOnActor([](AmbervaleRuntime& r) { r.cloudDeviceId.set("dev-1"); },
               [](const RuntimeSnapshot& s) { return s.cloudDeviceId.has_value(); });
    QTest::keyClicks(find<QLineEdit>("account.inviteEmail"), "x@y.z");
    ASSERT_TRUE(shown("account.privateWorkspaces"));
    for (const char* name : {"account.signOut", "account.privateWorkspaces", "account.cloudBaseURL", "account.invite",
                             "account.deleteAccount", "account.relayEnabled"}) {
        EXPECT_TRUE(enabled(name)) << name;
    }

    setOnActor([](AmbervaleRuntime& r) { r.cloudBusy.set(true); },
               [](const RuntimeSnapshot& s) { return s.cloudBusy; });
    for (const char* name : {"account.signOut", "account.privateWorkspaces", "account.cloudBaseURL", "account.invite",
                             "account.deleteAccount"}) {
        EXPECT_FALSE(enabled(name)) << name;
    }
    EXPECT_TRUE(enabled("account.relayEnabled"));
    EXPECT_TRUE(enabled("account.revoke:i1"));
    EXPECT_TRUE(enabled("account.accept:p1"));

    // Without a device id private workspaces cannot be switched.
    setOnActor(
        [](AmbervaleRuntime& r) {
            r.cloudBusy.set(false);
            r.cloudDeviceId.set(std::nullopt);
        },
        [](const RuntimeSnapshot& s) { return !s.cloudBusy && !s.cloudDeviceId; });
    EXPECT_FALSE(enabled("account.privateWorkspaces"));
    EXPECT_TRUE(enabled("account.signOut"));
}

TEST_F(AccountTabTests, InviteIsSentTrimmedAndTheFieldEmptiesEvenAfterAFailure) {
    open();
    CloudTeamSnapshot team;
    team.role = "owner";
    signIn("owner@example.com", team);
    auto* field = find<QLineEdit>("account.inviteEmail");
    QTest::keyClicks(field, "   ");
    EXPECT_FALSE(enabled("account.invite"));

    QTest::keyClicks(field, "mate@example.com  ");
    find<QPushButton>("account.invite")->click();
    ASSERT_TRUE(waitFor([&] { return window->findChild<QWidget*>(QStringLiteral("account.revoke:inv-1")); }));
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_EQ(fromCloud([](RecordingCloudClient& c) { return c.invited; }),
              std::vector<std::string>{"mate@example.com"});

    onActorDo([&](AmbervaleRuntime&) { recording->inviteFailure = "Invite refused"; });
    QTest::keyClicks(field, "bad@example.com");
    find<QPushButton>("account.invite")->click();
    ASSERT_TRUE(waitFor([&] { return shown("account.cloudError"); }));
    EXPECT_TRUE(label("account.cloudError").contains("Invite refused"));
    ASSERT_TRUE(waitFor([&] { return field->text().isEmpty(); }));
    EXPECT_EQ(bridge->snapshot().teamSnapshot->invites.size(), 1u);
}

TEST_F(AccountTabTests, RevokeAndAcceptSendTheirInvitesAndTheRowsFollow) {
    open();
    CloudTeamSnapshot team;
    team.role = "member";
    team.invites = {invite("i1", "one@example.com"), invite("i2", "two@example.com")};
    team.pendingInvites = {invite("p1", "boss@example.com")};
    signIn("owner@example.com", team);
    find<QPushButton>("account.revoke:i2")->click();
    ASSERT_TRUE(waitFor([&] { return !window->findChild<QWidget*>(QStringLiteral("account.invite:i2")); }));
    EXPECT_NE(window->findChild<QWidget*>(QStringLiteral("account.invite:i1")), nullptr);
    find<QPushButton>("account.accept:p1")->click();
    ASSERT_TRUE(waitFor([&] { return !shown("account.pendingInvites"); }));
    EXPECT_EQ(fromCloud([](RecordingCloudClient& c) { return c.revoked; }), std::vector<std::string>{"i2"});
    EXPECT_EQ(fromCloud([](RecordingCloudClient& c) { return c.accepted; }), std::vector<std::string>{"p1"});
}

TEST_F(AccountTabTests, ASignOutWhoseTokenStaysSaysSoInsteadOfSignedOut) {
    open();
    signIn("owner@example.com");
    fromCloud([](RecordingCloudClient& c) { return c.signOutKeepsToken = true; });
    find<QPushButton>("account.signOut")->click();
    ASSERT_TRUE(waitFor([&] { return shown("account.cloudError"); }));
    EXPECT_EQ(label("account.cloudError"),
              "Could not sign out. Could not remove the Cloud session's accessToken (locked).");
    EXPECT_EQ(label("account.status"), "Not signed out");
    EXPECT_TRUE(shown("account.signedIn"));
    EXPECT_FALSE(shown("account.authPanel"));
}

TEST_F(AccountTabTests, AFailedPrivateWorkspacesSwitchSpringsBack) {
    open();
    CloudTeamSnapshot team;
    team.role = "owner";
    signIn("owner@example.com", team);
    setOnActor([](AmbervaleRuntime& r) { r.cloudDeviceId.set("dev-1"); },
               [](const RuntimeSnapshot& s) { return s.cloudDeviceId.has_value(); });
    auto* toggle = find<QCheckBox>("account.privateWorkspaces");
    toggle->click();
    ASSERT_TRUE(waitFor([&] { return shown("account.cloudError"); }));
    EXPECT_TRUE(label("account.cloudError").contains("Isolation refused"));
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_FALSE(shown("account.workspaceNote"));
}

TEST_F(AccountTabTests, TheDeleteDialogOpensEmptyAndDeletesOnlyOnTheAccountsAddress) {
    open();
    CloudTeamSnapshot team;
    team.role = "owner";
    signIn("Owner@Example.com", team);
    find<QPushButton>("account.deleteAccount")->click();
    QDialog* dialog = nullptr;
    ASSERT_TRUE(waitFor([&] {
        dialog = window->findChild<QDialog*>(QStringLiteral("account.deleteDialog"));
        return dialog && dialog->isVisible();
    }));
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->windowTitle(), "Delete Velto Cloud account?");
    EXPECT_TRUE(dialog->findChild<QLabel*>(QStringLiteral("account.deleteMessage"))->text().contains("You own a Team"));
    auto* typed = dialog->findChild<QLineEdit*>(QStringLiteral("account.deleteConfirmEmail"));
    auto* confirm = dialog->findChild<QPushButton*>(QStringLiteral("account.deletePermanently"));
    auto* cancel = dialog->findChild<QPushButton*>(QStringLiteral("account.deleteCancel"));
    EXPECT_TRUE(typed->text().isEmpty());
    EXPECT_FALSE(confirm->isEnabled());
    EXPECT_TRUE(cancel->isDefault());
    QTest::keyClicks(typed, "owner@example.co");
    EXPECT_FALSE(confirm->isEnabled());
    QTest::keyClicks(typed, "m ");
    ASSERT_TRUE(confirm->isEnabled());
    confirm->click();
    ASSERT_TRUE(waitFor([&] { return shown("account.signedOut"); }));
    EXPECT_EQ(fromCloud([](RecordingCloudClient& c) { return c.deletions; }),
              std::vector<std::string>{"owner@example.com "});
    EXPECT_TRUE(shown("account.authPanel"));
    EXPECT_EQ(bridge->snapshot().cloudStatus, "Account deleted");
}

TEST_F(AccountTabTests, ReturnInTheDeleteFieldCancels) {
    open();
    signIn("owner@example.com");
    find<QPushButton>("account.deleteAccount")->click();
    QDialog* dialog = nullptr;
    ASSERT_TRUE(waitFor([&] {
        dialog = window->findChild<QDialog*>(QStringLiteral("account.deleteDialog"));
        return dialog && dialog->isVisible();
    }));
    EXPECT_FALSE(dialog->findChild<QLabel*>(QStringLiteral("account.deleteMessage"))->text().contains("You own"));
    auto* typed = dialog->findChild<QLineEdit*>(QStringLiteral("account.deleteConfirmEmail"));
    QTest::keyClicks(typed, "owner@example.com");
    QPointer<QDialog> watched(dialog);
    QTest::keyClick(typed, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !watched || !watched->isVisible(); }));
    EXPECT_TRUE(fromCloud([](RecordingCloudClient& c) { return c.deletions; }).empty());
    EXPECT_TRUE(shown("account.signedIn"));
}

TEST_F(AccountTabTests, TheAPIAddressIsAppliedOnReturnOnlyAndRefusedAddressesLeaveTheLastOne) {
    open();
    auto* field = find<QLineEdit>("account.cloudBaseURL");
    const auto before = fromCloud([](RecordingCloudClient& c) { return c.baseURLCalls.size(); });
    const std::string inForce = bridge->snapshot().cloudBaseURL;
    const struct {
        const char* typed;
        const char* stored;  // nullptr: refused
    } cases[] = {
        {"ftp://files.example.com", nullptr},
        {"http://example.com", nullptr},
        {"http://localhost:8080/", "http://localhost:8080"},
        {"https://api.staging.example.com", "https://api.staging.example.com"},
        {"http://10.0.0.1:8080", nullptr},
    };
    std::string expected = inForce;
    std::size_t calls = before;
    for (const auto& c : cases) {
        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, c.typed);
        drain();
        // Typing alone reaches neither the client nor the stored default.
        EXPECT_EQ(fromCloud([](RecordingCloudClient& r) { return r.baseURLCalls.size(); }), calls) << c.typed;
        QTest::keyClick(field, Qt::Key_Return);
        if (c.stored) {
            expected = c.stored;
            ++calls;
            ASSERT_TRUE(waitForSnapshot([&](const RuntimeSnapshot& s) { return s.cloudBaseURL == expected; }))
                << c.typed;
            EXPECT_FALSE(shown("account.cloudError")) << c.typed;
            EXPECT_EQ(defaults->value("cloudBaseURL"), Json(expected));
        } else {
            ASSERT_TRUE(waitFor([&] { return shown("account.cloudError"); })) << c.typed;
            EXPECT_EQ(label("account.cloudError"), "Cloud URL must be HTTPS (or http://localhost for dev).");
            EXPECT_EQ(bridge->snapshot().cloudBaseURL, expected) << c.typed;
        }
        ASSERT_TRUE(waitFor([&] { return field->text().toStdString() == expected; })) << c.typed;
        const auto made = fromCloud([](RecordingCloudClient& r) { return r.baseURLCalls; });
        ASSERT_EQ(made.size(), calls) << c.typed;
        if (c.stored) {
            EXPECT_EQ(made.back(), expected);
        }
    }
}

TEST_F(AccountTabTests, TheAPIAddressIsAppliedWhenFocusLeavesTheField) {
    open();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), kPatience));
    auto* field = find<QLineEdit>("account.cloudBaseURL");
    const auto before = fromCloud([](RecordingCloudClient& c) { return c.baseURLCalls; });
    field->setFocus();
    ASSERT_TRUE(waitFor([&] { return field->hasFocus(); }));
    field->selectAll();
    QTest::keyClicks(field, "https://dev.example.com/");
    drain();
    EXPECT_NE(bridge->snapshot().cloudBaseURL, "https://dev.example.com");
    find<QLineEdit>("account.email")->setFocus();
    ASSERT_TRUE(waitForSnapshot([](const RuntimeSnapshot& s) { return s.cloudBaseURL == "https://dev.example.com"; }));
    auto after = before;
    after.push_back("https://dev.example.com");
    EXPECT_EQ(fromCloud([](RecordingCloudClient& c) { return c.baseURLCalls; }), after);
}

TEST_F(AccountTabTests, TheRelayToggleAsksTheRuntimeAndShowsWhatItHolds) {
    open();
    signIn("owner@example.com");
    auto* toggle = find<QCheckBox>("account.relayEnabled");
    ASSERT_TRUE(toggle->isChecked());
    EXPECT_EQ(label("account.relayStatus"), "On (idle)");
    toggle->click();
    ASSERT_TRUE(waitForSnapshot([](const RuntimeSnapshot& s) { return !s.cloudRelayEnabled; }));
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(label("account.relayStatus"), "Off");
    EXPECT_EQ(defaults->value("cloudRelayEnabled"), Json(false));
}

TEST_F(AccountTabTests, PrivacyLinksOpenTheConfiguredPage) {
    URLCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    open();
    find<QPushButton>("account.panelPrivacy")->click();
    signIn("owner@example.com");
    find<QPushButton>("account.privacy")->click();
    ASSERT_EQ(catcher.opened.size(), 2);
    for (const QUrl& url : catcher.opened) EXPECT_EQ(url.toString().toStdString(), VeltoLegal::privacyURLText());
}

TEST_F(AccountTabTests, SignInWithAppleReportsAFailureInRed) {
    auto oauth = CloudMacBrowserOAuth::make(
        {.mainActor = &actor, .client = recording, .processRunner = &runner, .clock = &clock});
    bridge->setBrowserSignIn(oauth);
    open();
    auto* apple = find<QPushButton>("account.signInWithApple");
    EXPECT_EQ(apple->text(), "Sign in through the browser");
    ASSERT_TRUE(apple->isEnabled());
    apple->click();
    ASSERT_TRUE(waitFor([&] { return shown("account.cloudError"); }));
    EXPECT_FALSE(label("account.cloudError").isEmpty());
    ASSERT_TRUE(waitFor([&] { return apple->isEnabled(); }));
    actor.call([&] { oauth.reset(); });
}

TEST_F(AccountTabTests, SignInWithAppleTurnsOnWhenTheSignInArrivesAfterTheWindow) {
    open();
    auto* apple = find<QPushButton>("account.signInWithApple");
    EXPECT_FALSE(apple->isEnabled());
    auto oauth = CloudMacBrowserOAuth::make(
        {.mainActor = &actor, .client = recording, .processRunner = &runner, .clock = &clock});
    bridge->setBrowserSignIn(oauth);
    EXPECT_TRUE(apple->isEnabled());
    actor.call([&] { oauth.reset(); });
}

TEST_F(AccountTabTests, SignInWithAppleThroughTheBrowserSignsInAndLogsIt) {
    recording->authorizeBase = "https://auth.example.com/authorize";
    // The browser opens the page and returns at once; nothing else runs.
    runner.setFallback([](const ProcessRequest& request) {
        return ProcessResult{.exitCode = request.argv.at(0) == "xdg-open" ? 0 : 1};
    });
    auto openedPage = [&]() -> std::string {
        for (const auto& request : runner.requests()) {
            if (request.argv.at(0) == "xdg-open") return request.argv.at(1);
        }
        return {};
    };
    auto oauth = CloudMacBrowserOAuth::make(
        {.mainActor = &actor, .client = recording, .processRunner = &runner, .clock = &clock});
    bridge->setBrowserSignIn(oauth);
    open();
    auto* apple = find<QPushButton>("account.signInWithApple");
    apple->click();
    EXPECT_FALSE(apple->isEnabled());
    ASSERT_TRUE(waitFor([&] { return !openedPage().empty(); }));
    const std::string page = openedPage();
    const std::string state = page.substr(page.find("state=") + 6);
    actor.call([&] { return oauth->handleOpenURL("veltomac://oauth/callback?code=c0de&state=" + state); });
    ASSERT_TRUE(waitFor([&] { return shown("account.signedIn"); }));
    EXPECT_EQ(label("account.account"), "browser@example.com");
    ASSERT_TRUE(waitFor([&] { return count("oauth onDone signedIn=true email=browser@example.com") == 1; }));
    actor.call([&] { oauth.reset(); });
}

}  // namespace
}  // namespace velto::test

#include "AccountTabTests.moc"
