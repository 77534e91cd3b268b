#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QEnterEvent>
#include <QFocusEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <filesystem>

#include "UITestFixture.hpp"
#include "app/ui/AmbervaleContentView.hpp"
#include "app/ui/ConnectionTab.hpp"
#include "app/ui/FormControls.hpp"

namespace velto::test {
namespace {

class ConnectionTabTests : public WindowTest {
protected:
    QString label(const char* name) { return find<QLabel>(name)->text(); }
    bool shown(const char* name) { return find(name)->isVisibleTo(window.get()); }
};

TEST_F(ConnectionTabTests, NotAcceptingShowsTheGreyStateAndNoPaths) {
    open();
    EXPECT_EQ(label("connection.headline"), "Not accepting");
    EXPECT_EQ(label("connection.statusText"), "Stopped");
    EXPECT_EQ(find<QPushButton>("connection.startStop")->text(), "Start Accepting");
    EXPECT_FALSE(shown("connection.shortestPath"));
    EXPECT_FALSE(shown("connection.otherPaths"));
    EXPECT_FALSE(shown("connection.cloudRelay"));
    EXPECT_EQ(label("connection.username"), "velto");
    // Signed out: the hint leads to the Account tab.
    ASSERT_TRUE(shown("connection.signInHint"));
    find<QPushButton>("connection.signInHint")->click();
    EXPECT_EQ(windowState.selectedTab(), AmbervaleTab::account);
}

// The PIN, user name and paths can be selected and copied once the pointer
// reaches them (or a click focuses them); a label taken back from selection
// before it was reached stays unselectable.
TEST_F(ConnectionTabTests, TextsBecomeSelectableWhenReached) {
    open();
    constexpr auto selectable = Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard;
    struct Reach {
        const char* label;
        QEvent::Type event;
    };
    for (const Reach& reach : {Reach{"connection.currentPIN", QEvent::Enter}, Reach{"connection.username", QEvent::Enter},
                               Reach{"connection.projectsRoot", QEvent::FocusIn}}) {
        auto* text = find<QLabel>(reach.label);
        EXPECT_EQ(text->focusPolicy(), Qt::ClickFocus) << reach.label;
        if (reach.event == QEvent::Enter) {
            QEnterEvent entered(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
            QApplication::sendEvent(text, &entered);
        } else {
            QFocusEvent focused(QEvent::FocusIn, Qt::MouseFocusReason);
            QApplication::sendEvent(text, &focused);
        }
        EXPECT_EQ(text->textInteractionFlags() & selectable, selectable) << reach.label;
    }
    auto* taken = find<QLabel>("connection.shortestPath");
    FormControls::makeUnselectable(taken);
    QEnterEvent entered(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(taken, &entered);
    EXPECT_EQ(taken->textInteractionFlags(), Qt::NoTextInteraction);
    EXPECT_EQ(taken->focusPolicy(), Qt::NoFocus);
}

TEST_F(ConnectionTabTests, ReturnStartsAcceptingAndTheRowsFollow) {
    interfaces.push_back({"wlan0", "10.0.0.7", AmbervaleInterfaceAddress::Family::ipv4, true, false});
    open();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), kPatience));
    QTest::keyClick(window.get(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return label("connection.headline") == "Accepting connections"; }));
    EXPECT_TRUE(ssh->running);
    EXPECT_EQ(find<QPushButton>("connection.startStop")->text(), "Stop");
    EXPECT_EQ(label("connection.shortestPath"), "LAN \u00B7 192.168.1.20");
    ASSERT_TRUE(shown("connection.otherPaths"));
    EXPECT_EQ(label("connection.otherPaths"), "10.0.0.7");
    // While accepting, only Copy PIN and Stop stay usable.
    EXPECT_FALSE(find("connection.fixedPIN")->isEnabled());
    EXPECT_FALSE(find("connection.rotatePIN")->isEnabled());
    EXPECT_FALSE(find("connection.choose")->isEnabled());
    EXPECT_TRUE(find("connection.copyPIN")->isEnabled());

    find<QPushButton>("connection.startStop")->click();
    ASSERT_TRUE(waitFor([&] { return label("connection.headline") == "Not accepting"; }));
    EXPECT_FALSE(ssh->running);
}

TEST_F(ConnectionTabTests, AFixedPINIsSavedAsItsDigitsOrRefused) {
    open();
    find<QCheckBox>("connection.fixedPIN")->click();
    ASSERT_TRUE(waitFor([&] { return shown("connection.pinField"); }));
    EXPECT_EQ(defaults->value("useFixedPIN"), Json(true));
    auto* field = find<QLineEdit>("connection.pinField");
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);

    // The field starts with the PIN in force; emptied, there is nothing to save.
    EXPECT_EQ(field->text().toStdString(), bridge->snapshot().pairingPIN);
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_FALSE(find("connection.savePIN")->isEnabled());

    const struct {
        const char* typed;
        const char* pinAfter;  // nullptr: refused, the PIN stays
    } cases[] = {{"12a34", "1234"}, {"123", nullptr}, {"123456789", nullptr}, {"98-76-54", "987654"}};
    for (const auto& c : cases) {
        const std::string before = bridge->snapshot().pairingPIN;
        field->selectAll();
        QTest::keyClicks(field, c.typed);
        find<QPushButton>("connection.savePIN")->click();
        if (c.pinAfter) {
            ASSERT_TRUE(waitFor([&] { return label("connection.currentPIN") == c.pinAfter; })) << c.typed;
            EXPECT_EQ(field->text(), c.pinAfter) << c.typed;
            EXPECT_EQ(ssh->password, c.pinAfter) << c.typed;
            EXPECT_FALSE(shown("connection.pinError")) << c.typed;
        } else {
            ASSERT_TRUE(waitFor([&] { return shown("connection.pinError"); })) << c.typed;
            EXPECT_EQ(label("connection.pinError"), "PIN must be 4\u20138 digits.");
            EXPECT_EQ(field->text(), c.typed);
            EXPECT_EQ(ssh->password, before);
            // Rotating clears the message and puts the new PIN in the field;
            // the window's snapshot of the runtime follows on its own event.
            find<QPushButton>("connection.rotatePIN")->click();
            ASSERT_TRUE(waitFor([&] { return !shown("connection.pinError"); })) << c.typed;
            EXPECT_TRUE(waitFor([&] { return field->text().toStdString() == bridge->snapshot().pairingPIN; }))
                << c.typed << ": the field shows " << field->text().toStdString() << ", the runtime "
                << bridge->snapshot().pairingPIN;
            EXPECT_NE(ssh->password, before);
        }
    }
}

TEST_F(ConnectionTabTests, CopyPINPutsTheCurrentPINOnTheClipboard) {
    open();
    find<QPushButton>("connection.copyPIN")->click();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), bridge->snapshot().pairingPIN);
}

TEST_F(ConnectionTabTests, ChooseHandsTheFolderPickedInTheDialogToTheRuntime) {
    open();
    const auto chosen = dir / "elsewhere";
    std::filesystem::create_directories(chosen);
    find<QPushButton>("connection.choose")->click();
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(waitFor([&] {
        dialog = window->findChild<QFileDialog*>(QStringLiteral("connection.chooseDialog"));
        return dialog && dialog->isVisible();
    }));
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Use Folder");
    dialog->setDirectory(QString::fromStdString(chosen.string()));
    dialog->selectFile(QString::fromStdString(chosen.string()));
    QMetaObject::invokeMethod(dialog, "accept");
    ASSERT_TRUE(waitFor([&] { return label("connection.projectsRoot").toStdString() == chosen.string(); }));
    EXPECT_EQ(ssh->root, chosen);
    EXPECT_EQ(defaults->value("projectsRoot"), Json(chosen.string()));
}

TEST_F(ConnectionTabTests, CountsClientRowsAndTheRelayWord) {
    open();
    onActorDo([](AmbervaleRuntime& r) {
        r.clients().join("ssh", "MacBook");
        r.clients().join("media", "iPad");
        r.clients().join("media", "iPhone");
        r.cloudSignedIn.set(true);
        r.lastError.set("Port 2222 busy");
    });
    ASSERT_TRUE(waitFor([&] { return label("connection.connections") == "3"; }));
    EXPECT_EQ(label("connection.usersOnline"), "2");
    EXPECT_EQ(label("connection.clients"), "ssh \u00B7 MacBook\nmedia \u00B7 iPad\nmedia \u00B7 iPhone");
    EXPECT_EQ(label("connection.cloudRelay"), "On (idle)");
    EXPECT_EQ(label("connection.lastError"), "Port 2222 busy");
    EXPECT_FALSE(shown("connection.signInHint"));
}

}  // namespace
}  // namespace velto::test
