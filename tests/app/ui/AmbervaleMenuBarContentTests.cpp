#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include "UITestFixture.hpp"
#include "app/ui/AmbervaleMenuBarContent.hpp"

namespace velto::test {
namespace {

class AmbervaleMenuBarContentTests : public UITest {
protected:
    void open() {
        start();
        content = std::make_unique<AmbervaleMenuBarContent>(*bridge, windowState, [this] { ++broughtToFront; });
    }
    // The menu is rebuilt on every snapshot: look the item up each time.
    QAction* item(const char* name) {
        return content->menu()->findChild<QAction*>(QString::fromLatin1(name));
    }
    void TearDown() override { content.reset(); }

    std::unique_ptr<AmbervaleMenuBarContent> content;
    int broughtToFront = 0;
};

TEST_F(AmbervaleMenuBarContentTests, TheMenuFollowsEverySnapshot) {
    open();
    ASSERT_NE(item("menu.toggleAccepting"), nullptr);
    EXPECT_EQ(item("menu.toggleAccepting")->text(), "Accept Connections");
    onActorDo([](AmbervaleRuntime& r) { r.clients().join("agent", "VS Code"); });
    ASSERT_TRUE(waitFor([&] {
        for (QAction* action : content->menu()->actions()) {
            if (action->text() == "Users online: 1") return !action->isEnabled();
        }
        return false;
    }));
}

// Opening the menu can make the app active, which brings a snapshot: an
// open menu whose items only change their texts keeps them, and stays open.
TEST_F(AmbervaleMenuBarContentTests, AnOpenMenuKeepsItsItemsWhenOnlyTheirTextsChange) {
    open();
    const auto shows = [&](const QString& text) {
        return waitFor([&] {
            for (QAction* action : content->menu()->actions()) {
                if (action->text() == text) return true;
            }
            return false;
        });
    };
    onActorDo([](AmbervaleRuntime& r) { r.clients().join("agent", "VS Code"); });
    ASSERT_TRUE(shows("Users online: 1"));
    content->menu()->popup(QPoint(20, 20));
    ASSERT_TRUE(waitFor([&] { return content->menu()->isVisible(); }));
    const QList<QAction*> before = content->menu()->actions();
    item("menu.toggleAccepting")->trigger();
    ASSERT_TRUE(shows("Stop Accepting"));
    EXPECT_EQ(content->menu()->actions(), before);
    EXPECT_TRUE(content->menu()->isVisible());
    content->menu()->hide();
}

TEST_F(AmbervaleMenuBarContentTests, AcceptConnectionsStartsAndStopAcceptingStops) {
    open();
    item("menu.toggleAccepting")->trigger();
    ASSERT_TRUE(waitFor([&] { return item("menu.toggleAccepting")->text() == "Stop Accepting"; }));
    EXPECT_TRUE(ssh->running);
    item("menu.toggleAccepting")->trigger();
    ASSERT_TRUE(waitFor([&] { return item("menu.toggleAccepting")->text() == "Accept Connections"; }));
    EXPECT_FALSE(ssh->running);
}

TEST_F(AmbervaleMenuBarContentTests, ARefusedLoginItemSpringsBack) {
    loginItem->setFailure("denied by the desktop");
    open();
    QAction* openAtLogin = item("menu.openAtLogin");
    ASSERT_TRUE(openAtLogin->isCheckable());
    ASSERT_FALSE(openAtLogin->isChecked());
    openAtLogin->trigger();
    // Until the runtime answers, the mark shows what the runtime holds.
    EXPECT_FALSE(openAtLogin->isChecked());
    ASSERT_TRUE(waitForSnapshot([](const RuntimeSnapshot& s) {
        return s.lastError == std::optional<std::string>("Open at Login: denied by the desktop");
    }));
    EXPECT_FALSE(item("menu.openAtLogin")->isChecked());
    EXPECT_EQ(loginItem->registrations(), 1);
}

TEST_F(AmbervaleMenuBarContentTests, SettingsReachTheRuntimeAndShowItsAnswer) {
    open();
    item("menu.openAtLogin")->trigger();
    ASSERT_TRUE(waitFor([&] { return item("menu.openAtLogin")->isChecked(); }));
    EXPECT_EQ(loginItem->status(), LoginItemStatus::enabled);
    item("menu.autoStartAccepting")->trigger();
    ASSERT_TRUE(waitFor([&] { return item("menu.autoStartAccepting")->isChecked(); }));
    EXPECT_EQ(defaults->value("autoStartAccepting"), Json(true));
}

TEST_F(AmbervaleMenuBarContentTests, OpenKeepsTheTabAndQuitIsAskedFor) {
    open();
    windowState.setSelectedTab(AmbervaleTab::network);
    item("menu.openWindow")->trigger();
    EXPECT_EQ(broughtToFront, 1);
    EXPECT_EQ(windowState.selectedTab(), AmbervaleTab::network);
    EXPECT_EQ(item("menu.openWindow")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_O));
    int quits = 0;
    QObject::connect(content.get(), &AmbervaleMenuBarContent::quitRequested, [&] { ++quits; });
    item("menu.quit")->trigger();
    EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace velto::test
