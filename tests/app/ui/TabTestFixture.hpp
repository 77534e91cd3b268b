#pragma once

// The window opened at one tab over a runtime whose environment a test may
// adjust, with look-ups of the tab's controls by their object names.

#include <QLabel>

#include <functional>
#include <memory>

#include "UITestFixture.hpp"
#include "app/ui/AmbervaleContentView.hpp"

namespace velto::test {

class TabTest : public UITest {
protected:
    using Adjust = std::function<void(AmbervaleRuntimeEnvironment&)>;

    void openAt(AmbervaleTab tab, const Adjust& adjust = {}) {
        runtime = actor.call([&] {
            auto env = environment();
            env.chooseFolder = folderChoice.hook();
            if (adjust) adjust(env);
            return AmbervaleRuntime::make(std::move(env));
        });
        bridge->attach(runtime);
        ASSERT_TRUE(waitFor([&] { return bridge->hasSnapshot(); }));
        windowState.setSelectedTab(tab);
        window = std::make_unique<AmbervaleContentView>(*bridge, windowState, folderChoice);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    template <class W = QWidget>
    W* find(const QString& name) {
        auto* widget = window->findChild<W*>(name);
        EXPECT_NE(widget, nullptr) << name.toStdString();
        return widget;
    }
    bool exists(const QString& name) { return window->findChild<QWidget*>(name) != nullptr; }
    QString label(const QString& name) { return find<QLabel>(name)->text(); }
    bool shown(const QString& name) { return find(name)->isVisibleTo(window.get()); }
    bool enabled(const QString& name) { return find(name)->isEnabled(); }
    // Waits until every job posted to the actor so far has run.
    void drainActor() {
        onActorDo([](AmbervaleRuntime&) {});
    }

    void TearDown() override { window.reset(); }

    std::unique_ptr<AmbervaleContentView> window;
};

}  // namespace velto::test
