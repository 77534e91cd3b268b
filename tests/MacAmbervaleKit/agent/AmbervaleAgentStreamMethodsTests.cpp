#include "MacAmbervaleKit/agent/AmbervaleAgentStreamMethods.hpp"

#include <gtest/gtest.h>

#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"
#include "MacAmbervaleKit/device/input/AmbervaleInputService.hpp"
#include "MacAmbervaleKit/media/AmbervaleMediaService.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/media/AmbervaleMediaSessionRouter.hpp"
#include "support/FakeProcessRunner.hpp"
#include "protocol/wire/Error.hpp"
#include "support/FakeMediaStreamEngine.hpp"
#include "support/FakeTeamIsolation.hpp"
#include "support/LogCapture.hpp"

namespace velto {
namespace {

using Result = boost::asio::awaitable<AmbervaleJSON>;
using test::FakeMediaStreamEngine;

const std::string kStreamPIN = "305528";
const std::string kTargetRefusal =
    "simulators.focus/mac.stream.setTarget needs a device UDID, a window ID or a display ID to start a capture "
    "session. Nothing was changed.";

// The stream methods over a server whose capture sessions run on fake
// engines; the simulator tool answers nothing, so no device can be looked up.
class AmbervaleAgentStreamMethodsTests : public ::testing::Test {
protected:
    void SetUp() override {
        simctl.setFallback([](const ProcessRequest&) { return ProcessResult{}; });
        actor.start();
        actor.call([&] {
            server = std::make_shared<AmbervaleAgentServer>(actor, logs.path(), 0,
                                                            std::make_shared<test::FakeTeamIsolation>());
            server->setVerifyPairingPIN([](const std::string& candidate) { return candidate == kStreamPIN; });
            server->setSimctlService(std::make_shared<SimctlService>(simctl));
            // The media and input ports the runtime hands the server; neither
            // listens here.
            media = std::make_shared<AmbervaleMediaService>(actor, nullptr);
            media->mediaPort = 41000;
            input = std::make_shared<AmbervaleInputService>(actor, nullptr);
            input->inputPort = 41001;
            server->setMediaService(media);
            server->setInputService(input);
            router = std::make_shared<AmbervaleMediaSessionRouter>(actor.executor(), clock, [] {
                return std::make_shared<FakeMediaStreamEngine>();
            });
            media->setMediaRouter(router, seeded);
            router->installFallback("default", seeded, seeded->currentTarget());
        });
    }
    void TearDown() override {
        actor.call([&] {
            router->stopAll();
            server.reset();
            media.reset();
            input.reset();
        });
        actor.stop();
    }

    AmbervaleJSON dispatch(const std::string& method, std::optional<AmbervaleJSON::Object> params = std::nullopt) {
        const AmbervaleRPCRequest request("1", method, std::move(params), kStreamPIN);
        return actor.run([&]() -> Result { co_return co_await server->dispatcher().dispatch(request, 1); });
    }
    std::string failure(const std::string& method, AmbervaleJSON::Object params) {
        try {
            dispatch(method, std::move(params));
            return "no error";
        } catch (const std::exception& error) {
            return error.what();
        }
    }
    std::string defaultKey() { return actor.call([&] { return router->defaultKey(); }); }

    test::LogCapture log;
    test::TempDir logs;
    FakeProcessRunner simctl;
    ManualClock clock;
    MainActor actor;
    std::shared_ptr<FakeMediaStreamEngine> seeded = std::make_shared<FakeMediaStreamEngine>();
    std::shared_ptr<AmbervaleMediaSessionRouter> router;
    std::shared_ptr<AmbervaleAgentServer> server;
    std::shared_ptr<AmbervaleMediaService> media;
    std::shared_ptr<AmbervaleInputService> input;
};

TEST_F(AmbervaleAgentStreamMethodsTests, StreamInfoDescribesTheDefaultSession) {
    EXPECT_EQ(dispatch("stream.info"), AmbervaleJSON(AmbervaleJSON::Object{
                                           {"mediaPort", 41000},
                                           {"width", 1280},
                                           {"height", 720},
                                           {"transport", "framed-jpeg"},
                                           {"sessionKey", "default"},
                                           {"sessionCount", 1},
                                           {"sessionLimit", 4},
                                           {"inputPort", 41001},
                                       }));
}

TEST_F(AmbervaleAgentStreamMethodsTests, WebRTCPointsAtTheFramedStreamAndMakesNoSession) {
    const AmbervaleJSON answer = dispatch("webrtc.offer", AmbervaleJSON::Object{{"sdp", "v=0\r\n"}});
    EXPECT_EQ(answer, AmbervaleJSON(AmbervaleJSON::Object{
                          {"type", "answer"},
                          {"sdp", "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Velto\r\nt=0 0\r\n"},
                          {"transport", "framed-jpeg"},
                          {"mediaPort", 41000},
                      }));
    EXPECT_EQ(AmbervaleAgentStreamMethods::kAnswerSDP.size(), 47u);
    for (const char* method : {"webrtc.answer", "webrtc.ice", "webrtc.hangup"}) {
        EXPECT_EQ(dispatch(method, AmbervaleJSON::Object{{"candidate", AmbervaleJSON::Array{1, "x"}}}),
                  AmbervaleJSON(true))
            << method;
    }
    EXPECT_EQ(actor.call([&] { return router->sessionCount(); }), 1u);
}

TEST_F(AmbervaleAgentStreamMethodsTests, SetTargetMakesTheTargetsSessionTheDefault) {
    const struct {
        AmbervaleJSON::Object params;
        AmbervaleStreamTarget shown;
        std::string key;
    } cases[] = {
        {{{"kind", "display"}, {"displayID", 2}}, AmbervaleStreamTarget::display(2), "disp:2"},
        {{{"kind", "window"}, {"windowID", 12.7}, {"bundleID", "com.example.editor"}, {"label", "Notes"}},
         AmbervaleStreamTarget::window(12, "com.example.editor", "Notes"),
         "win:12"},
    };
    for (const auto& c : cases) {
        AmbervaleStreamTarget expected = c.shown;
        expected.targetKey = c.key;
        EXPECT_EQ(dispatch("mac.stream.setTarget", c.params).decode<AmbervaleStreamTarget>(), expected) << c.key;
        EXPECT_EQ(defaultKey(), c.key);
        EXPECT_EQ(dispatch("mac.stream.getTarget").decode<AmbervaleStreamTarget>(), expected) << c.key;
    }
}

TEST_F(AmbervaleAgentStreamMethodsTests, TargetsThatNameNothingAreTheRoutersRefusal) {
    const AmbervaleJSON::Object cases[] = {
        {{"kind", "window"}, {"windowID", 0}},
        {{"kind", "window"}, {"windowID", "12"}},
        {{"kind", "simulator"}},
        {{"kind", "display"}},
        {},
    };
    int index = 0;
    for (const auto& params : cases) {
        EXPECT_EQ(failure("mac.stream.setTarget", params), kTargetRefusal) << "case " << index++;
    }
    EXPECT_EQ(defaultKey(), "default");
}

// The simulator tool cannot name the device here, so the request's label
// stands in for its name.
TEST_F(AmbervaleAgentStreamMethodsTests, ASimulatorTargetBecomesTheServersFocus) {
    dispatch("mac.stream.setTarget", AmbervaleJSON::Object{{"kind", "simulator"}, {"udid", "ABC-1"}, {"label", "Pad"}});
    EXPECT_EQ(defaultKey(), "sim:abc-1");
    EXPECT_EQ(actor.call([&] { return media->lastFocusedDeviceName; }), "Pad");
    EXPECT_EQ(actor.call([&] { return media->lastFocusedDeviceUDID; }), "ABC-1");
    EXPECT_EQ(actor.call([&] { return router->session("sim:abc-1")->target; }),
              AmbervaleStreamTarget::simulator("ABC-1", "Pad"));
}

}  // namespace
}  // namespace velto
