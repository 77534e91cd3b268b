// The fake simulator app on a private owner display: one window per booted
// device of the stand-in's table, following the table as devices boot and
// shut down, and closing exactly the window a WM_DELETE_WINDOW names. The
// app announces "READY <n windows>" after every change; the test waits for
// those lines.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "support/DisplayCloser.hpp"
#include "support/ListenerProcesses.hpp"
#include "support/SimulatorStandIn.hpp"
#include "support/VirtualDisplay.hpp"

namespace velto {
namespace {

using Json = nlohmann::json;

const std::string kAppPhone = "7F3E0000-0000-4000-8000-000000000001";
const std::string kQuoted = "7F3E0000-0000-4000-8000-000000000002";
const std::string kAppPad = "7F3E0000-0000-4000-8000-000000000003";
const std::string kOld = "7F3E0000-0000-4000-8000-000000000004";

const std::string kPhoneTitle = "iPhone 15 \u2014 iOS 17.2";
const std::string kQuotedTitle = "a \"b\" \\c \u2014 iOS 17.2";
const std::string kPadTitle = "iPad Air \u2014 iOS 17.2";
const std::string kOldTitle = "iPhone SE \u2014 iOS 16.4";

// A top-level window of class "Simulator" as another client sees it.
struct SimulatorWindow {
    Window id = 0;
    std::string instance;
    std::string title;      // _NET_WM_NAME
    std::string plainName;  // WM_NAME
    bool plainNameIsUTF8 = false;
    long pid = 0;
    int width = 0;
    int height = 0;
};

class FakeSimulatorApp : public ::testing::Test {
protected:
    void SetUp() override {
        if (!owner.name().size()) GTEST_SKIP() << "Xvfb is not installed";
        test::writeFile(standIn / "devices.json", Json{{"devices", {
            {"com.apple.CoreSimulator.SimRuntime.iOS-17-2", {
                {{"udid", kAppPhone}, {"name", "iPhone 15"}, {"state", "Booted"}, {"isAvailable", true}},
                {{"udid", kQuoted}, {"name", "a \"b\" \\c"}, {"state", "Booted"}, {"isAvailable", true}},
                {{"udid", kAppPad}, {"name", "iPad Air"}, {"state", "Shutdown"}, {"isAvailable", true}}}},
            {"com.apple.CoreSimulator.SimRuntime.iOS-16-4", {
                {{"udid", kOld}, {"name", "iPhone SE"}, {"state", "Booted"}, {"isAvailable", true}}}}}}}.dump());
        viewer.reset(XOpenDisplay(owner.name().c_str()));
        ASSERT_TRUE(viewer);
        app = std::make_unique<test::SpawnedChild>(std::vector<std::string>{
            "/usr/bin/env", "DISPLAY=" + owner.name(), "VELTO_SIM_STANDIN_DIR=" + standIn.path().string(),
            std::string(VELTO_BINARY_DIR) + "/tests/programs/fake_simulator"});
    }

    std::vector<SimulatorWindow> windows() {
        Display* d = viewer.get();
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count);
        std::vector<SimulatorWindow> found;
        for (unsigned i = 0; i < count; ++i) {
            XClassHint hint{};
            if (!XGetClassHint(d, children[i], &hint)) continue;
            const std::string instance = hint.res_name, appClass = hint.res_class;
            XFree(hint.res_name);
            XFree(hint.res_class);
            if (appClass != "Simulator") continue;
            SimulatorWindow window;
            window.id = children[i];
            window.instance = instance;
            Atom plainType = 0;
            window.title = property(children[i], "_NET_WM_NAME", nullptr);
            window.plainName = property(children[i], "WM_NAME", &plainType);
            window.plainNameIsUTF8 = plainType == XInternAtom(d, "UTF8_STRING", False);
            const std::string pid = property(children[i], "_NET_WM_PID", nullptr);
            if (pid.size() == sizeof(long)) std::memcpy(&window.pid, pid.data(), sizeof(long));
            XWindowAttributes attributes{};
            XGetWindowAttributes(d, children[i], &attributes);
            window.width = attributes.width;
            window.height = attributes.height;
            found.push_back(window);
        }
        if (children) XFree(children);
        return found;
    }
    std::set<std::string> titles() {
        std::set<std::string> shown;
        for (const auto& window : windows()) shown.insert(window.title);
        return shown;
    }
    // A property's bytes (format-32 items as longs, as Xlib hands them over).
    std::string property(Window window, const char* name, Atom* type) {
        Atom actualType = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(viewer.get(), window, XInternAtom(viewer.get(), name, False), 0, 1024, False,
                               AnyPropertyType, &actualType, &format, &items, &after, &data) != Success) {
            return "";
        }
        const std::size_t size = format == 32 ? items * sizeof(long) : items * static_cast<std::size_t>(format / 8);
        std::string bytes(reinterpret_cast<const char*>(data), data ? size : 0);
        if (data) XFree(data);
        if (type) *type = actualType;
        return bytes;
    }
    // Reads the app's announcements until it shows this many windows.
    void waitForWindows(std::size_t count) {
        const std::string wanted = "READY " + std::to_string(count);
        for (std::string line = app->readLine(); line != wanted; line = app->readLine()) {
            ASSERT_FALSE(line.empty()) << "the app ended before it showed " << count << " windows";
        }
    }

    test::VirtualDisplay owner{{}, "1024x768x24"};
    test::SimulatorStandIn standIn;
    std::unique_ptr<Display, test::DisplayCloser> viewer;
    std::unique_ptr<test::SpawnedChild> app;
};

TEST_F(FakeSimulatorApp, ShowsOneWindowPerBootedDeviceWithItsClassTitleAndPid) {
    waitForWindows(3);
    const auto shown = windows();
    ASSERT_EQ(shown.size(), 3u);
    std::set<std::string> shownTitles;
    for (const auto& window : shown) {
        shownTitles.insert(window.title);
        EXPECT_EQ(window.instance, "Simulator");
        EXPECT_EQ(window.plainName, window.title);
        EXPECT_TRUE(window.plainNameIsUTF8);
        EXPECT_EQ(window.pid, app->pid());
        EXPECT_GE(window.width, 200);
        EXPECT_GE(window.height, 400);
    }
    EXPECT_EQ(shownTitles, (std::set<std::string>{kPhoneTitle, kQuotedTitle, kOldTitle}));
}

TEST_F(FakeSimulatorApp, FollowsTheTableAsDevicesBootAndShutDown) {
    waitForWindows(3);
    ASSERT_TRUE(standIn.simctl({"boot", kAppPad}).succeeded());
    waitForWindows(4);
    EXPECT_EQ(titles(), (std::set<std::string>{kPhoneTitle, kQuotedTitle, kPadTitle, kOldTitle}));

    ASSERT_TRUE(standIn.simctl({"shutdown", kAppPhone}).succeeded());
    waitForWindows(3);
    EXPECT_EQ(titles(), (std::set<std::string>{kQuotedTitle, kPadTitle, kOldTitle}));
}

TEST_F(FakeSimulatorApp, ADeleteRequestClosesExactlyThatWindowUntilTheDeviceBootsAgain) {
    waitForWindows(3);
    Window quoted = 0;
    for (const auto& window : windows()) {
        if (window.title == kQuotedTitle) quoted = window.id;
    }
    ASSERT_NE(quoted, 0u);
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = quoted;
    request.xclient.message_type = XInternAtom(viewer.get(), "WM_PROTOCOLS", False);
    request.xclient.format = 32;
    request.xclient.data.l[0] = static_cast<long>(XInternAtom(viewer.get(), "WM_DELETE_WINDOW", False));
    request.xclient.data.l[1] = CurrentTime;
    XSendEvent(viewer.get(), quoted, False, NoEventMask, &request);
    XFlush(viewer.get());
    waitForWindows(2);
    EXPECT_EQ(titles(), (std::set<std::string>{kPhoneTitle, kOldTitle}));

    // Every run of the tool rewrites the table and brings one announcement;
    // the device is still booted, and its window stays closed.
    ASSERT_TRUE(standIn.simctl({"list", "devices", "-j"}).succeeded());
    EXPECT_EQ(app->readLine(), "READY 2");
    ASSERT_TRUE(standIn.simctl({"shutdown", kQuoted}).succeeded());
    EXPECT_EQ(app->readLine(), "READY 2");
    ASSERT_TRUE(standIn.simctl({"boot", kQuoted}).succeeded());
    waitForWindows(3);
    EXPECT_EQ(titles(), (std::set<std::string>{kPhoneTitle, kQuotedTitle, kOldTitle}));
}

TEST_F(FakeSimulatorApp, EndsOnTermWithItsWindowsGone) {
    waitForWindows(3);
    ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
    const int status = app->reap();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    XSync(viewer.get(), False);
    EXPECT_TRUE(windows().empty());
}

// The app writes its input lines itself; the test reads the file until the
// line shows, bounded only as a guard against a hang.
bool inputLogged(const std::filesystem::path& folder, const std::string& line) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        if (std::filesystem::exists(folder / "simulator-input.log", error) &&
            test::readFile(folder / "simulator-input.log").find(line) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST_F(FakeSimulatorApp, LogsEachInputEventWithItsSyntheticFlag) {
    waitForWindows(3);
    Window phone = 0;
    for (const auto& window : windows()) {
        if (window.title == kPhoneTitle) phone = window.id;
    }
    ASSERT_NE(phone, 0u);
    Display* d = viewer.get();
    XEvent press{};
    press.xbutton.type = ButtonPress;
    press.xbutton.window = phone;
    press.xbutton.root = DefaultRootWindow(d);
    press.xbutton.x = 10;
    press.xbutton.y = 20;
    press.xbutton.button = 1;
    press.xbutton.same_screen = True;
    ASSERT_NE(XSendEvent(d, phone, False, ButtonPressMask, &press), 0);
    XSync(d, False);
    EXPECT_TRUE(inputLogged(standIn.path(), "INPUT ButtonPress button=1 x=10 y=20 state=0 synthetic=YES"));

    // Moving the server's own pointer into the window is input the server
    // made, not one a client sent.
    XWarpPointer(d, None, phone, 0, 0, 0, 0, 30, 40);
    XSync(d, False);
    EXPECT_TRUE(inputLogged(standIn.path(), "INPUT MotionNotify x=30 y=40 state=0 synthetic=NO"));
}

}  // namespace
}  // namespace velto
