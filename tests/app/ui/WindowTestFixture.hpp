#pragma once

// The main window over the UI tests' runtime, and its controls by name.

#include <memory>

#include "UITestFixture.hpp"
#include "app/ui/AmbervaleContentView.hpp"

namespace velto::test {

class WindowTest : public UITest {
protected:
    // Shows the window over the bridge as it is: attached by start() or not.
    void openWindow() {
        window = std::make_unique<AmbervaleContentView>(*bridge, windowState, folderChoice);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    template <class W = QWidget>
    W* find(const char* name) {
        auto* widget = window->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    void TearDown() override { window.reset(); }

    std::unique_ptr<AmbervaleContentView> window;
};

}  // namespace velto::test
