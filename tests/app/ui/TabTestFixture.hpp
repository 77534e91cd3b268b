#pragma once

// The window opened at one tab over a runtime whose environment a test may
// adjust, with look-ups of the tab's controls by their object names.

#include <QLabel>

#include <functional>
#include <memory>

#include "UITestFixture.hpp"
#include "app/ui/AmbervaleContentView.hpp"

namespace velto::test {

class TabTest : public WindowTest {
protected:
    void openAt(AmbervaleTab tab, const Adjust& adjust = {}) {
        start(adjust);
        windowState.setSelectedTab(tab);
        openWindow();
    }

    bool exists(const QString& name) { return window->findChild<QWidget*>(name) != nullptr; }
    QString label(const QString& name) { return find<QLabel>(name)->text(); }
    bool shown(const QString& name) { return find(name)->isVisibleTo(window.get()); }
    bool enabled(const QString& name) { return find(name)->isEnabled(); }
    // Waits until every job posted to the actor so far has run.
    void drainActor() {
        onActorDo([](AmbervaleRuntime&) {});
    }
};

}  // namespace velto::test
