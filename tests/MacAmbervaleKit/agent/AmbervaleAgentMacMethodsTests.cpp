#include "MacAmbervaleKit/agent/AmbervaleAgentMacMethods.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "platform/FakeDesktopSession.hpp"
#include "protocol/wire/Error.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using Result = boost::asio::awaitable<AmbervaleJSON>;
const std::string kPIN = "305528";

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
            server->setVerifyPairingPIN([](const std::string& candidate) { return candidate == kPIN; });
            AmbervaleAgentMacMethods::route(*server, desktop);
        });
    }
    void TearDown() override {
        actor.call([&] { server.reset(); });
        actor.stop();
    }

    AmbervaleJSON dispatch(const std::string& method, std::optional<AmbervaleJSON::Object> params = std::nullopt) {
        AmbervaleRPCRequest request("1", method, std::move(params), kPIN);
        return actor.run([&]() -> Result { co_return co_await server->dispatcher().dispatch(request, 1); });
    }

    test::TempDir logs;
    std::shared_ptr<FakeDesktopSession> desktop = std::make_shared<FakeDesktopSession>();
    MainActor actor;
    std::shared_ptr<AmbervaleAgentServer> server;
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

TEST_F(AmbervaleAgentMacMethodsTests, LaunchAndFocusActOnTheDesktop) {
    EXPECT_EQ(dispatch("mac.apps.launch", AmbervaleJSON::Object{{"name", "logo"}}), AmbervaleJSON(true));
    ASSERT_EQ(desktop->launched.size(), 1u);
    EXPECT_EQ(desktop->launched[0].id, "xlogo.desktop");
    EXPECT_EQ(dispatch("mac.apps.focus", AmbervaleJSON::Object{{"bundleID", "xlogo.desktop"}}), AmbervaleJSON(true));
    EXPECT_EQ(desktop->activated, (std::vector<std::uint64_t>{0x400001}));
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
