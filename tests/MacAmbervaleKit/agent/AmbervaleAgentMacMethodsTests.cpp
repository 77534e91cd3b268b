#include "MacAmbervaleKit/agent/AmbervaleAgentMacMethods.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AgentTestSupport.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/media/AmbervaleMediaService.hpp"
#include "support/FakeDesktopSession.hpp"
#include "protocol/wire/Error.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using Result = boost::asio::awaitable<AmbervaleJSON>;
const std::string kMacPIN = "305528";

class AmbervaleAgentMacMethodsTests : public ::testing::Test {
protected:
    void SetUp() override {
        AmbervaleFileLogger::setLogsFolderForTesting(logs.path());
        DesktopEntry logo;
        logo.id = "xlogo.desktop";
        logo.name = "Logo";
        logo.exec = "xlogo";
        logo.path = "/usr/share/applications/xlogo.desktop";
        desktop->apps = {logo};
        DesktopWindow window;
        window.id = 0x400001;
        window.title = "logo";
        window.wmInstance = "xlogo";
        window.wmClass = "XLogo";
        window.viewable = true;
        window.width = 120;
        window.height = 90;
        desktop->windowList = {window};
        desktop->monitorList = {{311, "screen", 0, 0, 320, 240, false}};
        actor.start();
        actor.call([&] {
            server = std::make_shared<AmbervaleAgentServer>(actor, logs.path(), 0);
            server->setVerifyPairingPIN([](const std::string& candidate) { return candidate == kMacPIN; });
            media = test::handHostListeners(*server, actor);
            server->setMacAppsService(std::make_shared<const MacAppsService>(desktop));
            server->clock = &clock;
        });
    }
    void TearDown() override {
        actor.call([&] {
            server.reset();
            media.reset();
        });
        actor.stop();
    }

    AmbervaleJSON dispatch(const std::string& method, std::optional<AmbervaleJSON::Object> params = std::nullopt) {
        AmbervaleRPCRequest request("1", method, std::move(params), kMacPIN);
        return actor.run([&]() -> Result { co_return co_await server->dispatcher().dispatch(request, 1); });
    }

    // Dispatches on the actor and moves the clock 400 ms whenever the
    // handler sleeps, until it answers; counts those sleeps.
    AmbervaleJSON dispatchAdvancing(const std::string& method, AmbervaleJSON::Object params, int& sleeps) {
        AmbervaleRPCRequest request("1", method, std::move(params), kMacPIN);
        auto reply = actor.submit([&]() -> Result { co_return co_await server->dispatcher().dispatch(request, 1); });
        sleeps = 0;
        while (reply.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (!clock.waitForSleepers(1, std::chrono::milliseconds(50))) continue;
            clock.advance(std::chrono::milliseconds(400));
            ++sleeps;
        }
        return reply.get();
    }

    test::TempDir logs;
    ManualClock clock;
    std::shared_ptr<FakeDesktopSession> desktop = std::make_shared<FakeDesktopSession>();
    MainActor actor;
    std::shared_ptr<AmbervaleAgentServer> server;
    std::shared_ptr<AmbervaleMediaService> media;
};

TEST_F(AmbervaleAgentMacMethodsTests, ListsAnswerTheRecordsAsJSON) {
    EXPECT_EQ(dispatch("mac.apps.list"),
              AmbervaleJSON(AmbervaleJSON::Array{AmbervaleJSON::Object{
                  {"bundleID", "xlogo.desktop"}, {"name", "Logo"},
                  {"path", "/usr/share/applications/xlogo.desktop"}, {"isRunning", true}}}));
    const AmbervaleJSON window = AmbervaleJSON::Array{AmbervaleJSON::Object{
        {"windowID", 0x400001}, {"title", "logo"}, {"ownerName", "Logo"}, {"bundleID", "xlogo.desktop"},
        {"width", 120}, {"height", 90}}};
    EXPECT_EQ(dispatch("mac.windows.list"), window);
    EXPECT_EQ(dispatch("mac.windows.list", AmbervaleJSON::Object{{"bundleID", "xlogo.desktop"}}), window);
    // A filter of another JSON type counts as absent.
    EXPECT_EQ(dispatch("mac.windows.list", AmbervaleJSON::Object{{"bundleID", 5}}), window);
    EXPECT_EQ(dispatch("mac.windows.list", AmbervaleJSON::Object{{"bundleID", "other.desktop"}}),
              AmbervaleJSON(AmbervaleJSON::Array{}));
    EXPECT_EQ(dispatch("mac.displays.list"),
              AmbervaleJSON(AmbervaleJSON::Array{AmbervaleJSON::Object{
                  {"displayID", 311}, {"name", "Built-in / Main"}, {"width", 320}, {"height", 240}, {"isMain", true}}}));
}

// The app's window is there at the first probe: it becomes the default
// capture target at once, with no wait.
TEST_F(AmbervaleAgentMacMethodsTests, LaunchAndFocusMakeTheAppsWindowTheCaptureTarget) {
    const AmbervaleJSON target = AmbervaleJSON::Object{{"kind", "window"},      {"windowID", 0x400001},
                                                       {"bundleID", "xlogo.desktop"}, {"label", "logo"},
                                                       {"targetKey", "win:4194305"}};
    int sleeps = 0;
    EXPECT_EQ(dispatchAdvancing("mac.apps.launch", AmbervaleJSON::Object{{"name", "logo"}}, sleeps), target);
    EXPECT_EQ(sleeps, 0);
    ASSERT_EQ(desktop->launched.size(), 1u);
    EXPECT_EQ(desktop->launched[0].id, "xlogo.desktop");
    EXPECT_EQ(dispatchAdvancing("mac.apps.focus", AmbervaleJSON::Object{{"bundleID", "xlogo.desktop"}}, sleeps),
              target);
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(desktop->activated, (std::vector<std::uint64_t>{0x400001}));
    EXPECT_EQ(actor.call([&] { return media->mediaRouter().defaultKey(); }), "win:4194305");
}

// A launched app that shows no window is probed every 400 ms for 6 s and
// answers true, leaving the capture target alone.
TEST_F(AmbervaleAgentMacMethodsTests, LaunchWithoutAWindowAnswersTrueAfterTheWait) {
    DesktopEntry viewer;
    viewer.id = "viewer.desktop";
    viewer.name = "Viewer";
    viewer.exec = "viewer";
    desktop->apps.push_back(viewer);
    int sleeps = 0;
    EXPECT_EQ(dispatchAdvancing("mac.apps.launch", AmbervaleJSON::Object{{"bundleID", "viewer.desktop"}}, sleeps),
              AmbervaleJSON(true));
    EXPECT_EQ(sleeps, 15);
    EXPECT_EQ(actor.call([&] { return media->mediaRouter().defaultKey(); }), "default");
}

// The window that turns up between two probes is the one taken.
TEST_F(AmbervaleAgentMacMethodsTests, PollFindsAWindowThatAppearsLater) {
    const std::vector<DesktopWindow> logoWindows = desktop->windowList;
    desktop->windowList.clear();
    auto found = actor.submit([&] {
        return AmbervaleAgentMacMethods::pollAppWindow(server->methodContext(), "xlogo.desktop", std::nullopt,
                                                       std::chrono::seconds(2));
    });
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(std::chrono::milliseconds(400));
    ASSERT_TRUE(clock.waitForSleepers(1));
    desktop->windowList = logoWindows;
    clock.advance(std::chrono::milliseconds(400));
    const auto window = found.get();
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->windowID, 0x400001);
}

TEST_F(AmbervaleAgentMacMethodsTests, ServiceErrorsAreTheReply) {
    struct Case {
        std::string method;
        AmbervaleJSON::Object params;
        std::string message;
    };
    const std::vector<Case> cases{
        {"mac.apps.launch", AmbervaleJSON::Object{}, "Need bundleID, name, or path to launch"},
        {"mac.apps.focus", AmbervaleJSON::Object{{"name", "Viewer"}}, "App not running"},
        {"mac.apps.launch", AmbervaleJSON::Object{{"name", "../logo"}}, "Couldn\u2019t launch ../logo"},
    };
    for (const auto& c : cases) {
        try {
            dispatch(c.method, c.params);
            ADD_FAILURE() << c.method;
        } catch (const Error& error) {
            EXPECT_EQ(error.message(), c.message);
        }
    }
    desktop->displayFailure = Error("X11", 4, "Lost the connection to X display :5.");
    EXPECT_THROW(dispatch("mac.displays.list"), Error);
}

}  // namespace
}  // namespace velto
