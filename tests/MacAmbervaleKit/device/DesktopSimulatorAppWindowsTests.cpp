#include "MacAmbervaleKit/device/DesktopSimulatorAppWindows.hpp"

#include <gtest/gtest.h>

#include <future>

#include "support/FakeDesktopSession.hpp"
#include "platform/X11DesktopSession.hpp"
#include "protocol/wire/Error.hpp"
#include "support/DesktopRecords.hpp"
#include "support/VirtualDisplay.hpp"
// Last: Xlib's macros would break the headers above.
#include "support/X11TestClient.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::window;

// The error a call raised, or none.
template <class F>
std::optional<Error> errorOf(F&& call) {
    try {
        call();
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

// A close running on a thread of its own, waiting on the manual clock. A
// test that fails half-way still ends it: the clock is moved on until the
// close has given up.
class BackgroundClose {
public:
    BackgroundClose(DesktopSimulatorAppWindows& windows, ManualClock& clock, std::string deviceName)
        : clock_(clock),
          result_(std::async(std::launch::async, [&windows, deviceName] {
              return errorOf([&] { windows.closeSimulatorWindow(deviceName); });
          })) {}
    ~BackgroundClose() {
        while (result_.valid() && result_.wait_for(10ms) != std::future_status::ready) {
            clock_.advance(DesktopSimulatorAppWindows::kCloseWait);
        }
    }
    std::optional<Error> result() { return result_.get(); }

private:
    ManualClock& clock_;
    std::future<std::optional<Error>> result_;
};

class DesktopSimulatorAppWindowsTests : public ::testing::Test {
protected:
    std::shared_ptr<FakeDesktopSession> desktop = std::make_shared<FakeDesktopSession>();
    ManualClock clock;
    DesktopSimulatorAppWindows windows{desktop, clock};
};

TEST_F(DesktopSimulatorAppWindowsTests, ABlankDeviceNameIsRefused) {
    desktop->windowList = {window(1, "iPhone — iOS 17.2", "simulator", "Simulator")};
    for (const std::string name : {"", "   ", "\t\n "}) {
        const auto error = errorOf([&] { windows.closeSimulatorWindow(name); });
        ASSERT_TRUE(error) << "'" << name << "'";
        EXPECT_EQ(error->domain(), "SimctlService");
        EXPECT_EQ(error->code(), 400);
        EXPECT_EQ(error->message(), "Device name required to close Simulator window");
    }
    EXPECT_TRUE(desktop->closed.empty());
}

TEST_F(DesktopSimulatorAppWindowsTests, OnlyTheDevicesSimulatorWindowsOfAtLeast120AreClosed) {
    desktop->windowList = {
        window(1, "IPHONE ÖLFELD — iOS 17.2", "simulator", "Simulator", 120, 120),
        window(2, "iphone ölfeld — iOS 17.2", "simulator", "Simulator", 119, 300),
        window(3, "iphone ölfeld — iOS 17.2", "simulator", "Simulator", 300, 119),
        window(4, "iphone ölfeld — iOS 17.2", "simulator", "SimulatorHelper"),
        window(5, "", "simulator", "Simulator"),
        window(6, "iPad — iOS 17.2", "simulator", "Simulator"),
        window(7, "Old iPhone Ölfeld Max — iOS 16.4", "simulator", "Simulator"),
    };
    EXPECT_EQ(windows.simulatorWindowTitles("iPhone Ölfeld"),
              (std::vector<std::string>{"IPHONE ÖLFELD — iOS 17.2", "Old iPhone Ölfeld Max — iOS 16.4"}));

    EXPECT_FALSE(errorOf([&] { windows.closeSimulatorWindow("  iPhone Ölfeld\n"); }));
    EXPECT_EQ(desktop->closed, (std::vector<std::uint64_t>{1, 7}));
    EXPECT_EQ(desktop->windowList.size(), 5u);
    EXPECT_TRUE(desktop->activated.empty());
    // The windows went at once: no wait.
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST_F(DesktopSimulatorAppWindowsTests, QuotesAndBackslashesInTheNameAreMatchedAsTheyAre) {
    desktop->windowList = {window(1, "a \"b\" \\c — iOS 17.2", "simulator", "Simulator"),
                           window(2, "a \\\"b\\\" \\\\c — iOS 17.2", "simulator", "Simulator")};
    EXPECT_FALSE(errorOf([&] { windows.closeSimulatorWindow("a \"b\" \\c"); }));
    EXPECT_EQ(desktop->closed, std::vector<std::uint64_t>{1});
}

TEST_F(DesktopSimulatorAppWindowsTests, NoMatchingWindowOrNoReadableDesktopIsNothingToClose) {
    desktop->windowList = {window(1, "iPad — iOS 17.2", "simulator", "Simulator")};
    EXPECT_FALSE(errorOf([&] { windows.closeSimulatorWindow("iPhone"); }));
    desktop->displayFailure = Error("X11", 2, "Cannot open X display :9.");
    EXPECT_FALSE(errorOf([&] { windows.closeSimulatorWindow("iPad"); }));
    EXPECT_TRUE(windows.simulatorWindowTitles("iPad").empty());
    EXPECT_TRUE(desktop->closed.empty());
}

TEST_F(DesktopSimulatorAppWindowsTests, WindowsThatStayOpenForTheWholeWaitAreNamed) {
    desktop->windowList = {window(5, "Pad — iOS 17.2", "simulator", "Simulator"),
                           window(6, "Pad Pro — iOS 17.2", "simulator", "Simulator")};
    desktop->keepsOpen = {5, 6};
    BackgroundClose closing(windows, clock, "pad");
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(DesktopSimulatorAppWindows::kCloseWait - DesktopSimulatorAppWindows::kClosePoll);
    EXPECT_EQ(clock.sleeperCount(), 1u) << "gave up before the wait was over";
    clock.advance(DesktopSimulatorAppWindows::kClosePoll);
    const auto error = closing.result();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "SimctlService");
    EXPECT_EQ(error->code(), 2);
    EXPECT_EQ(error->message(),
              "Could not close Simulator window(s): Pad — iOS 17.2, Pad Pro — iOS 17.2. Check Accessibility permission.");
    EXPECT_EQ(desktop->closed, (std::vector<std::uint64_t>{5, 6}));
}

TEST_F(DesktopSimulatorAppWindowsTests, AWindowThatGoesDuringTheWaitIsClosed) {
    desktop->windowList = {window(5, "Pad — iOS 17.2", "simulator", "Simulator")};
    desktop->keepsOpen = {5};
    BackgroundClose closing(windows, clock, "Pad");
    ASSERT_TRUE(clock.waitForSleepers(1));
    // The app closes it late; the closer is asleep meanwhile.
    desktop->windowList.clear();
    clock.advance(DesktopSimulatorAppWindows::kClosePoll);
    EXPECT_FALSE(closing.result());
}

// On a real display, with and without a window manager: a test window that
// honours WM_DELETE_WINDOW is asked to close, and another device's window
// is left alone.
class DesktopSimulatorAppWindowsX11Tests : public ::testing::TestWithParam<bool> {};

TEST_P(DesktopSimulatorAppWindowsX11Tests, TheDevicesWindowIsClosedAndAnotherDevicesStays) {
    const bool withWindowManager = GetParam();
    test::VirtualDisplay xvfb;
    if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb is not available";
    if (withWindowManager && !test::TestWindowManager::available()) GTEST_SKIP() << "openbox is not available";
    test::X11TestClient client(xvfb.name());
    const Window device = client.createWindow(0, 0, 200, 150, "fake_simulator", "Simulator",
                                              "a \"b\" \\c \xE2\x80\x94 iOS 17.2", 0);
    const Window other = client.createWindow(10, 10, 200, 150, "fake_simulator", "Simulator",
                                             "Other Phone \xE2\x80\x94 iOS 17.2", 0);
    std::optional<test::TestWindowManager> manager;
    if (withWindowManager) {
        XSync(client.display(), False);
        manager.emplace(xvfb.name());
        ASSERT_TRUE(client.waitUntil([&] { return client.managed(device) && client.managed(other); }));
    } else {
        client.setClientLists({device, other});
    }

    ManualClock clock;
    DesktopSimulatorAppWindows windows(std::make_shared<X11DesktopSession>(xvfb.name()), clock);
    BackgroundClose closing(windows, clock, "a \"b\" \\c");
    ASSERT_TRUE(client.waitUntil([&] { return client.deleteRequested(device); }));
    // The window is still there, so the closer waits for it to go.
    ASSERT_TRUE(clock.waitForSleepers(1));
    XDestroyWindow(client.display(), device);
    if (withWindowManager) {
        ASSERT_TRUE(client.waitUntil([&] { return !client.managed(device); }));
    } else {
        client.setClientLists({other});
    }
    clock.advance(DesktopSimulatorAppWindows::kClosePoll);
    EXPECT_FALSE(closing.result());

    client.drain();
    EXPECT_FALSE(client.deleteRequested(other));
    EXPECT_TRUE(client.managed(other));
    EXPECT_EQ(windows.simulatorWindowTitles("Other Phone"),
              std::vector<std::string>{"Other Phone \xE2\x80\x94 iOS 17.2"});
}

INSTANTIATE_TEST_SUITE_P(WindowManager, DesktopSimulatorAppWindowsX11Tests, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Openbox" : "None"; });

}  // namespace
}  // namespace velto
