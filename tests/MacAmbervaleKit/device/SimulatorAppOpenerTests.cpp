#include "MacAmbervaleKit/device/SimulatorAppOpener.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <set>
#include <thread>

#include "support/FakeDesktopSession.hpp"
#include "platform/X11DesktopSession.hpp"
#include "protocol/wire/Error.hpp"
#include "support/DesktopRecords.hpp"
#include "support/LogCapture.hpp"
#include "support/VirtualDisplay.hpp"
// Last: Xlib's macros would break the headers above.
#include "support/X11TestClient.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::app;
using test::window;
using Milliseconds = std::chrono::milliseconds;

// The attempts run on an executor the test runs itself, so every step is
// taken on the test's thread and "nothing was scheduled" can be asserted.
class SimulatorAppOpenerTests : public ::testing::Test {
protected:
    // Moves the clock and runs what woke.
    void advance(Clock::Duration duration) {
        clock.advance(duration);
        worker.poll();
    }
    // Runs the rest of every schedule: each advance wakes one attempt.
    void finish() {
        while (clock.sleeperCount() > 0) advance(3s);
    }

    std::size_t lines(const std::string& fragment) {
        const std::string text = log.text();
        std::size_t count = 0;
        for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
        return count;
    }

    test::LogCapture log;
    std::shared_ptr<FakeDesktopSession> desktop = std::make_shared<FakeDesktopSession>();
    ManualClock clock;
    boost::asio::io_context worker;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepPolling =
        boost::asio::make_work_guard(worker);
    SimulatorAppOpener opener{desktop, clock, worker.get_executor()};
};

TEST_F(SimulatorAppOpenerTests, ThreeAttemptsRunAtTheScheduledPoints) {
    struct Case {
        Milliseconds firstDelay;
        std::vector<Milliseconds> attempts;
    };
    // A first delay past 1.2 s runs the second attempt right after the
    // first, and the third 1.3 s after that.
    for (const auto& [firstDelay, expected] : std::vector<Case>{{800ms, {800ms, 1200ms, 2500ms}},
                                                                {1500ms, {1500ms, 1500ms, 2800ms}},
                                                                {0ms, {0ms, 1200ms, 2500ms}}}) {
        SCOPED_TRACE(firstDelay.count());
        desktop->windowList = {window(7, "iPhone — iOS 17.2", "simulator", "Simulator")};
        desktop->iconified.clear();
        opener.scheduleMiniaturize("Simulator", firstDelay);
        worker.poll();
        std::vector<Milliseconds> seen(desktop->iconified.size(), 0ms);
        for (Milliseconds elapsed = 0ms; elapsed < 3000ms;) {
            advance(100ms);
            elapsed += 100ms;
            seen.resize(desktop->iconified.size(), elapsed);
        }
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(clock.sleeperCount(), 0u);
    }
    EXPECT_EQ(lines("miniaturize"), 0u);
}

TEST_F(SimulatorAppOpenerTests, EveryManagedWindowOfTheAppIsIconifiedAndNothingElse) {
    desktop->apps = {app("simhost.desktop", "Simulator", "simhost", "SimHost"), app("other.desktop", "Other", "other")};
    desktop->windowList = {window(1, "a", "simulator", "Simulator"), window(2, "b", "Simulator", "Wrapper"),
                           window(3, "c", "simhost", "SimHost"), window(4, "d", "other", "Other"),
                           window(5, "e", "simulator", "simulator")};
    opener.scheduleMiniaturize(" Simulator\n", SimulatorAppOpener::kFirstDelay);
    worker.poll();
    advance(SimulatorAppOpener::kFirstDelay);
    EXPECT_EQ(desktop->iconified, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_TRUE(desktop->activated.empty());
    finish();
}

TEST_F(SimulatorAppOpenerTests, ANameOfWhiteSpaceSchedulesNothing) {
    for (const std::string name : {"", "   ", "\t\n", "\u2028"}) {
        opener.scheduleMiniaturize(name, SimulatorAppOpener::kFirstDelay);
        worker.poll();
        EXPECT_EQ(clock.sleeperCount(), 0u) << name;
    }
    EXPECT_EQ(lines("miniaturize"), 0u);
}

TEST_F(SimulatorAppOpenerTests, QuotesAndBackslashesAreComparedAsTheyAre) {
    const std::string name = "a \"b\" \\c";
    // The same name as a string literal would escape it: another app.
    desktop->windowList = {window(1, "x", "x", name), window(2, "y", "y", "a \\\"b\\\" \\\\c")};
    opener.scheduleMiniaturize(name, SimulatorAppOpener::kFirstDelay);
    worker.poll();
    advance(SimulatorAppOpener::kFirstDelay);
    EXPECT_EQ(desktop->iconified, std::vector<std::uint64_t>{1});
    desktop->displayFailure = Error("X11", 4, "Lost the connection to X display :9.");
    finish();
    EXPECT_EQ(lines("[ui] host-friendly miniaturize '" + name + "' failed: Lost the connection to X display :9."), 1u);
}

TEST_F(SimulatorAppOpenerTests, OnlyTheThirdAttemptsFailureIsLogged) {
    struct Case {
        std::set<int> failing;  // attempt numbers 1 to 3
        std::string message;
        std::size_t logged;
    };
    const std::string prefix = "[ui] host-friendly miniaturize 'Simulator' failed: ";
    for (const auto& [failing, message, logged] :
         std::vector<Case>{{{1, 2, 3}, "display gone", 1}, {{1, 2}, "display gone", 0}, {{3}, "display gone", 1},
                           {{3}, "", 1}}) {
        SCOPED_TRACE(message + " " + std::to_string(failing.size()));
        test::LogCapture capture;
        opener.scheduleMiniaturize("Simulator", SimulatorAppOpener::kFirstDelay);
        worker.poll();
        for (const auto& [attempt, wait] : std::vector<std::pair<int, Clock::Duration>>{{1, 800ms}, {2, 400ms}, {3, 1300ms}}) {
            desktop->displayFailure.reset();
            if (failing.count(attempt)) desktop->displayFailure = Error("X11", 4, message);
            advance(wait);
        }
        desktop->displayFailure.reset();
        EXPECT_EQ(clock.sleeperCount(), 0u);
        const std::string text = capture.text();
        const std::string line = prefix + (message.empty() ? "unknown" : message) + "\n";
        EXPECT_EQ(text.find(line) != std::string::npos, logged == 1) << text;
        EXPECT_EQ(text.find("miniaturize") != std::string::npos, logged == 1) << text;
    }
}

TEST_F(SimulatorAppOpenerTests, ARunningAppIsFoundByNameElseByItsDesktopFileID) {
    desktop->apps = {app("bar.desktop", "Bar", "bar", "BarWin"), app("idle.desktop", "Idle", "idle")};
    desktop->windowList = {window(1, "bar", "bar", "BarWin"), window(2, "foo", "foo", "Foo")};
    struct Case {
        std::optional<std::string> bundleID, name;
        std::vector<std::uint64_t> iconified;  // empty: nothing scheduled
    };
    for (const auto& [bundleID, name, iconified] :
         std::vector<Case>{{"bar.desktop", "Foo", {2}},
                           {"bar.desktop", std::nullopt, {1}},
                           {"bar.desktop", "", {1}},
                           {std::nullopt, "Foo", {2}},
                           {"idle.desktop", std::nullopt, {}},
                           {"unknown.desktop", std::nullopt, {}},
                           {"", std::nullopt, {}},
                           {std::nullopt, std::nullopt, {}}}) {
        SCOPED_TRACE(bundleID.value_or("-") + " " + name.value_or("-"));
        desktop->iconified.clear();
        opener.miniaturizeRunningApp(bundleID, name, SimulatorAppOpener::kFirstDelay);
        worker.poll();
        EXPECT_EQ(clock.sleeperCount(), iconified.empty() ? 0u : 1u);
        advance(SimulatorAppOpener::kFirstDelay);
        EXPECT_EQ(desktop->iconified, iconified);
        finish();
    }
}

TEST_F(SimulatorAppOpenerTests, OpeningStartsTheSimulatorEntryUnlessItRunsAndAlwaysSchedules) {
    const DesktopEntry simulator = app("com.example.Simulator.desktop", "Simulator", "fake_simulator");
    struct Case {
        bool installed, running, launchFails;
        bool launched;
    };
    for (const auto& [installed, running, launchFails, launched] :
         std::vector<Case>{{true, false, false, true},
                           {true, true, false, false},
                           {false, false, false, false},
                           {true, false, true, false}}) {
        SCOPED_TRACE(std::to_string(installed) + std::to_string(running) + std::to_string(launchFails));
        desktop->apps = {app("other.desktop", "Other", "other")};
        if (installed) desktop->apps.push_back(simulator);
        desktop->windowList.clear();
        if (running) desktop->windowList = {window(3, "iPhone — iOS 17.2", "fake_simulator", "Simulator")};
        desktop->launchFailure.reset();
        if (launchFails) desktop->launchFailure = Error("DesktopSession", 2, "cannot start");
        desktop->launched.clear();

        opener.openSimulatorHostFriendly();
        worker.poll();
        EXPECT_EQ(desktop->launched, launched ? std::vector<DesktopEntry>{simulator} : std::vector<DesktopEntry>{});
        EXPECT_EQ(clock.sleeperCount(), 1u);
        EXPECT_TRUE(desktop->activated.empty());
        finish();
    }
}

TEST_F(SimulatorAppOpenerTests, AnInstanceStartedHereCountsAsRunningUntilItEnds) {
    const DesktopEntry simulator = app("com.example.Simulator.desktop", "Simulator", "fake_simulator");
    desktop->apps = {simulator};
    // Started and showing no window yet, as a fresh app on a fast host.
    opener.openSimulatorHostFriendly();
    opener.openSimulatorHostFriendly();
    EXPECT_EQ(desktop->launched.size(), 1u);
    // Once it has ended, an open starts it again, and that one counts alike.
    desktop->endLaunched();
    opener.openSimulatorHostFriendly();
    opener.openSimulatorHostFriendly();
    EXPECT_EQ(desktop->launched.size(), 2u);
    // Its window shows, then it ends and the window stays (another app
    // holds it): the window alone still says the app runs.
    desktop->windowList = {window(3, "iPhone — iOS 17.2", "fake_simulator", "Simulator")};
    desktop->endLaunched();
    opener.openSimulatorHostFriendly();
    EXPECT_EQ(desktop->launched.size(), 2u);
    worker.poll();
    EXPECT_EQ(clock.sleeperCount(), 5u);
    EXPECT_TRUE(desktop->activated.empty());
    finish();
}

TEST_F(SimulatorAppOpenerTests, OpensAtTheSameTimeStartTheAppOnce) {
    desktop->apps = {app("com.example.Simulator.desktop", "Simulator", "fake_simulator")};
    std::vector<std::thread> boots;
    for (int at = 0; at < 4; ++at) boots.emplace_back([&] { opener.openSimulatorHostFriendly(); });
    for (auto& boot : boots) boot.join();
    EXPECT_EQ(desktop->launched.size(), 1u);
    worker.poll();
    EXPECT_EQ(clock.sleeperCount(), 4u);
    finish();
}

// On a real display with a window manager: the request reaches the window
// manager, which iconifies the window.
TEST(SimulatorAppOpenerX11Tests, AWindowIsIconifiedOnTheScheduleUnderAWindowManager) {
    test::VirtualDisplay xvfb;
    if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb is not available";
    if (!test::TestWindowManager::available()) GTEST_SKIP() << "openbox is not available";
    test::X11TestClient client(xvfb.name());
    const Window simulator = client.createWindow(0, 0, 200, 150, "fake_simulator", "Simulator", "iPhone", 0);
    const Window other = client.createWindow(0, 0, 200, 150, "xlogo", "XLogo", "logo", 0);
    XSync(client.display(), False);
    test::TestWindowManager manager(xvfb.name());
    ASSERT_TRUE(client.waitUntil([&] {
        return client.managed(simulator) && client.managed(other) && client.wmState(simulator) == static_cast<unsigned long>(NormalState);
    }));

    // The attempts run on a worker thread of the test's own: one thread, so
    // the manual clock knows when a woken attempt is done.
    ManualClock clock;
    boost::asio::io_context worker;
    auto keepRunning = boost::asio::make_work_guard(worker);
    std::thread runner([&] { worker.run(); });
    SimulatorAppOpener opener(std::make_shared<X11DesktopSession>(xvfb.name()), clock, worker.get_executor());
    opener.scheduleMiniaturize("Simulator", SimulatorAppOpener::kFirstDelay);
    EXPECT_TRUE(clock.waitForSleepers(1));
    clock.advance(SimulatorAppOpener::kFirstDelay);
    EXPECT_TRUE(client.waitUntil([&] { return client.wmState(simulator) == static_cast<unsigned long>(IconicState); }));
    clock.advance(2s);
    EXPECT_EQ(clock.sleeperCount(), 0u);
    client.drain();
    EXPECT_EQ(client.wmState(other), static_cast<unsigned long>(NormalState));
    worker.stop();
    runner.join();
}

}  // namespace
}  // namespace velto
