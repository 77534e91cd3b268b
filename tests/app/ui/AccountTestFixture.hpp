#pragma once

// The window opened at the Account tab over a runtime whose cloud client is
// a RecordingCloudClient, signed in on demand, with look-ups of the tab's
// controls by their object names.

#include <QDesktopServices>
#include <QLabel>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "RecordingCloudClient.hpp"
#include "UITestFixture.hpp"
#include "app/ui/AmbervaleContentView.hpp"

namespace velto::test {

inline CloudTeamInvite invite(const std::string& id, const std::string& email) {
    CloudTeamInvite value;
    value.id = id;
    value.email = email;
    return value;
}

class AccountTest : public UITest {
protected:
    void open() {
        runtime = actor.call([&] {
            auto env = environment();
            env.cloud = recording;
            env.chooseFolder = folderChoice.hook();
            return AmbervaleRuntime::make(std::move(env));
        });
        bridge->attach(runtime);
        ASSERT_TRUE(waitFor([&] { return bridge->hasSnapshot(); }));
        windowState.setSelectedTab(AmbervaleTab::account);
        window = std::make_unique<AmbervaleContentView>(*bridge, windowState, folderChoice);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), kPatience));
    }
    // Signs in as `email` with `team` the way the runtime does after a
    // session reload, and waits until the tab shows it.
    void signIn(const std::string& email, std::optional<CloudTeamSnapshot> team = std::nullopt) {
        onActorDo([&](AmbervaleRuntime&) {
            recording->signedIn = true;
            recording->accountEmail = email;
            if (team) recording->team = *team;
        });
        actor.run([&]() -> boost::asio::awaitable<void> { co_await runtime->reloadCloudSession(); });
        ASSERT_TRUE(waitFor([&] { return shown("account.signedIn") && !shown("account.signedOut"); }));
    }
    template <class W = QWidget>
    W* find(const QString& name) {
        auto* widget = window->findChild<W*>(name);
        EXPECT_NE(widget, nullptr) << name.toStdString();
        return widget;
    }
    template <class W = QWidget>
    W* find(const char* name) {
        return find<W>(QString::fromLatin1(name));
    }
    QString label(const char* name) { return find<QLabel>(name)->text(); }
    bool shown(const char* name) {
        auto* widget = window->findChild<QWidget*>(QString::fromLatin1(name));
        return widget && widget->isVisibleTo(window.get());
    }
    bool enabled(const char* name) { return find(name)->isEnabled(); }
    template <class F>
    auto fromCloud(F f) {
        return actor.call([&] { return f(*recording); });
    }
    // Changes runtime values and waits until the window shows a snapshot
    // that has them.
    void setOnActor(std::function<void(AmbervaleRuntime&)> change,
                    std::function<bool(const RuntimeSnapshot&)> arrived) {
        onActorDo(change);
        ASSERT_TRUE(waitForSnapshot(arrived));
    }
    // Lets everything the window posted to the actor so far run there.
    void drain() {
        onActorDo([](AmbervaleRuntime&) {});
    }

    void TearDown() override {
        window.reset();
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    std::shared_ptr<RecordingCloudClient> recording = std::make_shared<RecordingCloudClient>();
    std::unique_ptr<AmbervaleContentView> window;
};

}  // namespace velto::test
