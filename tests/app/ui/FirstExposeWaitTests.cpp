#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <memory>

#include "app/ui/FirstExposeWait.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

constexpr int kPatience = 30000;

TEST(FirstExposeWait, RunsOnceAfterTheFirstExposeIsHandledAndNotAtTheLimit) {
    QWidget window;
    window.resize(200, 120);
    window.winId();  // made, not shown
    int runs = 0;
    bool exposedWhenRun = false;
    FirstExposeWait::start(window.windowHandle(), 60s,
                           [&] {
                               ++runs;
                               exposedWhenRun = window.windowHandle()->isExposed();
                           },
                           nullptr);
    // Built but not shown: nothing runs, however long the loop turns.
    QTest::qWait(50);
    EXPECT_EQ(runs, 0);
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return runs > 0; }, kPatience));
    EXPECT_TRUE(exposedWhenRun);
    // A second expose (hidden and shown again) calls nothing more.
    window.hide();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, kPatience));
    QTest::qWait(50);
    EXPECT_EQ(runs, 1);
}

TEST(FirstExposeWait, AWindowNeverShownWaitsOnlyUntilTheLimit) {
    QWidget window;
    window.winId();  // made, not shown
    int runs = 0;
    QElapsedTimer clock;
    clock.start();
    FirstExposeWait::start(window.windowHandle(), 200ms, [&] { ++runs; }, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return runs > 0; }, kPatience));
    EXPECT_GE(clock.elapsed(), 200);
    QTest::qWait(50);
    EXPECT_EQ(runs, 1);
}

TEST(FirstExposeWait, NoWindowOrAWindowAlreadyOnScreenRunsFromTheNextTurnOfTheLoop) {
    QWidget shown;
    shown.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&shown, kPatience));
    for (QWindow* window : {static_cast<QWindow*>(nullptr), shown.windowHandle()}) {
        int runs = 0;
        FirstExposeWait::start(window, 60s, [&] { ++runs; }, nullptr);
        EXPECT_EQ(runs, 0) << "ran inside start()";
        ASSERT_TRUE(QTest::qWaitFor([&] { return runs > 0; }, kPatience));
        EXPECT_EQ(runs, 1);
    }
}

// The wait belongs to its parent: one that goes first takes the call with it.
TEST(FirstExposeWait, AParentGoneFirstCallsNothing) {
    QWidget window;
    window.winId();  // made, not shown
    int runs = 0;
    auto parent = std::make_unique<QObject>();
    FirstExposeWait::start(window.windowHandle(), 100ms, [&] { ++runs; }, parent.get());
    parent.reset();
    // A second wait with the same limit, started after it, ends after it would have.
    bool later = false;
    FirstExposeWait::start(window.windowHandle(), 100ms, [&] { later = true; }, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return later; }, kPatience));
    EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace velto
