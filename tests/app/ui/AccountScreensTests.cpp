// Pictures of the Account tab and its delete dialog, taken from the X
// server, for a person to look over: build/ui-screens/account-*.png. Each
// state is checked for the texts it must show before it is kept.

#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "AccountTestFixture.hpp"
#include "ScreenCapture.hpp"

namespace velto::test {
namespace {

class AccountScreens : public AccountTest {};

TEST_F(AccountScreens, SignedOutInBothModesAndCreateWithItsMessage) {
    open();
    QTest::keyClicks(find<QLineEdit>("account.email"), "owner@example.com");
    QTest::keyClicks(find<QLineEdit>("account.password"), "short1");
    // Sign in keeps the rule to itself: the button stays off, without a message.
    EXPECT_FALSE(shown("account.validationMessage"));
    EXPECT_FALSE(enabled("account.submit"));
    captureWindow(window.get(), "account-sign-in");

    find<QPushButton>("account.mode.create")->click();
    find<QLineEdit>("account.password")->setText(QStringLiteral("long-enough-42"));
    QTest::keyClicks(find<QLineEdit>("account.confirmPassword"), "long-enough-43");
    ASSERT_TRUE(waitFor([&] { return label("account.validationMessage") == "Passwords do not match."; }));
    EXPECT_TRUE(shown("account.confirmPassword"));
    EXPECT_EQ(find<QPushButton>("account.submit")->text(), "Create account");
    captureWindow(window.get(), "account-create");
}

class AccountScreensSignedIn : public AccountTest {
protected:
    void SetUp() override {
        AccountTest::SetUp();
        open();
        CloudTeamSnapshot team;
        team.role = "owner";
        team.organizationName = "Acme";
        CloudTeamMember owner;
        owner.email = "owner@example.com";
        owner.role = "owner";
        CloudTeamMember mate;
        mate.email = "mate@example.com";
        mate.role = "member";
        team.members = {owner, mate};
        team.invites = {invite("i1", "new.hire@example.com"), invite("i2", "contractor@example.com")};
        team.pendingInvites = {invite("p1", "boss@example.com")};
        signIn("owner@example.com", team);
    }
};

TEST_F(AccountScreensSignedIn, AsOwnerWithInvitesMembersAndAPendingInvite) {
    ASSERT_TRUE(waitFor([&] {
        return window->findChild<QPushButton*>(QStringLiteral("account.revoke:i2")) &&
               window->findChild<QPushButton*>(QStringLiteral("account.accept:p1"));
    }));
    EXPECT_EQ(label("account.account"), "owner@example.com");
    EXPECT_EQ(label("account.organization"), "Acme");
    EXPECT_EQ(label("account.role"), "owner");
    EXPECT_EQ(window->findChildren<QLabel*>(QStringLiteral("account.member")).size(), 2);
    EXPECT_EQ(find<QPushButton>("account.accept:p1")->text(), "Accept invite (boss@example.com)");
    captureWindow(window.get(), "account-owner");
}

TEST_F(AccountScreensSignedIn, TheDeleteDialog) {
    find<QPushButton>("account.deleteAccount")->click();
    QDialog* dialog = nullptr;
    ASSERT_TRUE(waitFor([&] {
        dialog = window->findChild<QDialog*>(QStringLiteral("account.deleteDialog"));
        return dialog && dialog->isVisible();
    }));
    EXPECT_TRUE(dialog->findChild<QLineEdit*>(QStringLiteral("account.deleteConfirmEmail"))->text().isEmpty());
    EXPECT_FALSE(dialog->findChild<QPushButton*>(QStringLiteral("account.deletePermanently"))->isEnabled());
    EXPECT_TRUE(dialog->findChild<QLabel*>(QStringLiteral("account.deleteMessage"))->text().contains("You own a Team"));
    captureWindow(dialog, "account-delete-dialog");
}

}  // namespace
}  // namespace velto::test
