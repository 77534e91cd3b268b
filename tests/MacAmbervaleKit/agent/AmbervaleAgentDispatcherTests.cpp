#include "MacAmbervaleKit/agent/AmbervaleAgentDispatcher.hpp"

#include <gtest/gtest.h>

#include <set>

#include <memory>
#include <string>

#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"
#include "support/FakeTeamIsolation.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/device/input/AmbervaleInputService.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "protocol/wire/AmbervaleHostInfo.hpp"
#include "protocol/wire/Error.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using Result = boost::asio::awaitable<AmbervaleJSON>;

const std::string kDispatcherPIN = "305528";

class AmbervaleAgentDispatcherTests : public ::testing::Test {
protected:
    void SetUp() override {
        AmbervaleFileLogger::setLogsFolderForTesting(logs.path());
        actor.start();
        actor.call([&] {
            server = std::make_shared<AmbervaleAgentServer>(actor, logs.path(), 0, isolation);
            server->setVerifyPairingPIN([](const std::string& candidate) { return candidate == kDispatcherPIN; });
        });
    }
    void TearDown() override {
        actor.call([&] { server.reset(); });
        actor.stop();
    }

    AmbervaleJSON dispatch(const AmbervaleRPCRequest& request, AmbervaleAgentConnectionID connection = 1) {
        return actor.run([&]() -> Result { co_return co_await server->dispatcher().dispatch(request, connection); });
    }
    std::string failure(const AmbervaleRPCRequest& request) {
        try {
            dispatch(request);
            return "no error";
        } catch (const Error& error) {
            return error.message();
        }
    }

    test::TempDir logs;
    std::shared_ptr<test::FakeTeamIsolation> isolation = std::make_shared<test::FakeTeamIsolation>();
    MainActor actor;
    std::shared_ptr<AmbervaleAgentServer> server;
};

TEST_F(AmbervaleAgentDispatcherTests, PingAnswersPongWhateverItsParams) {
    EXPECT_EQ(dispatch(AmbervaleRPCRequest("1", "ping")), AmbervaleJSON("pong"));
    EXPECT_EQ(dispatch(AmbervaleRPCRequest("2", "ping", AmbervaleJSON::Object{{"x", AmbervaleJSON::Array{1, "y"}}})),
              AmbervaleJSON("pong"));
}

TEST_F(AmbervaleAgentDispatcherTests, InfoDescribesThisHostWithTheInputPort) {
    actor.call([&] {
        // The input port the runtime hands the server, not yet listening.
        auto input = std::make_shared<AmbervaleInputService>(actor, nullptr);
        input->inputPort = 41234;
        server->setInputService(input);
    });
    auto info = dispatch(AmbervaleRPCRequest("1", "ambervale.info")).decode<AmbervaleHostInfo>();
    EXPECT_EQ(info, AmbervaleHostInfo::current(41234));
    EXPECT_EQ(info.inputPort, std::optional<std::int64_t>(41234));
    EXPECT_EQ(info.protocolVersion, 2);
}

TEST_F(AmbervaleAgentDispatcherTests, EveryOtherMethodSaysItIsNotAvailableOnceThroughTheGates) {
    using M = AmbervaleRPCMethod;
    // Methods whose subsystem serves them already.
    const std::set<M> served{
        M::ping, M::ambervaleInfo, M::sessionHello, M::portsList, M::portsKill, M::simulatorsList,
        M::simulatorsBoot, M::simulatorsShutdown, M::simulatorsFocus, M::simulatorsCloseWindow, M::appsInstall,
        M::appsLaunch, M::appsTerminate, M::macAppsList, M::macAppsLaunch, M::macAppsFocus, M::macWindowsList,
        M::macDisplaysList, M::scriptsExec, M::scriptsRun, M::automationsList, M::automationsSave,
        M::automationsDelete, M::automationsRun, M::scriptsList, M::scriptsSave, M::scriptsDelete,
        M::scriptsPurge, M::skillsList, M::skillsSave, M::skillsDelete, M::skillsContent, M::logsReport,
        M::usbClientSharesList, M::usbClientSharesAnnounce, M::usbClientSharesEnd, M::signingStatus,
        M::signingImportP12, M::signingImportProfile, M::signingImportAscKey, M::signingRemove, M::mcpList,
        M::mcpSave, M::mcpDelete, M::mcpTools, M::mcpCall, M::agentHostStart, M::agentHostPoll, M::agentHostCancel,
        M::streamInfo, M::macStreamSetTarget, M::macStreamGetTarget, M::webrtcOffer, M::webrtcAnswer, M::webrtcIce,
        M::webrtcHangup,
    };
    for (auto method : kAmbervaleRPCMethods.allCases()) {
        if (served.contains(method)) continue;
        const std::string name(rawValue(method));
        EXPECT_EQ(failure(AmbervaleRPCRequest("1", name, std::nullopt, kDispatcherPIN)), name + " is not available on this host yet");
    }
}

TEST_F(AmbervaleAgentDispatcherTests, TheGatesRunBeforeAnyHandler) {
    bool ran = false;
    actor.call([&] {
        server->dispatcher().route(AmbervaleRPCMethod::simulatorsBoot, [&ran](const AmbervaleAgentCall&) -> Result {
            ran = true;
            co_return AmbervaleJSON(true);
        });
    });
    EXPECT_EQ(failure(AmbervaleRPCRequest("1", "simulators.boot")), AmbervaleLanAuth::credentialRequiredMessage);
    EXPECT_FALSE(actor.call([&] { return ran; }));
    EXPECT_EQ(dispatch(AmbervaleRPCRequest("2", "simulators.boot", std::nullopt, kDispatcherPIN)), AmbervaleJSON(true));
    EXPECT_TRUE(actor.call([&] { return ran; }));
}

// What a handler is told of its caller, as a value it can compare.
AmbervaleJSON callerJSON(const AmbervaleAgentCall& call) {
    return AmbervaleJSON::Object{
        {"id", call.request.id},
        {"teammate", call.caller.teammate() ? AmbervaleJSON(*call.caller.teammate()) : AmbervaleJSON::null()},
        {"party", call.caller.party},
        {"owner", call.caller.speaksForOwner()},
        {"tenant", call.tenantEnvironment ? AmbervaleJSON(call.tenantEnvironment->at("VELTO_TENANT_ID"))
                                          : AmbervaleJSON::null()}};
}

constexpr const char* kDispatchedMember = "11111111-2222-3333-4444-555555555555";

// What the member's request `id` is seen as: the member's, in its party.
AmbervaleJSON memberCall(const std::string& id) {
    return AmbervaleJSON::Object{{"id", id},
                                 {"teammate", kDispatchedMember},
                                 {"party", std::string("teammate ") + kDispatchedMember},
                                 {"owner", false},
                                 {"tenant", kDispatchedMember}};
}

TEST_F(AmbervaleAgentDispatcherTests, HandlersGetTheRequestTheCallerAndTheTenantEnvironment) {
    isolation->setArmed(true);
    isolation->addTicket("t", {kDispatchedMember, "member"});
    AmbervaleJSON seen;
    actor.call([&] {
        server->dispatcher().route(AmbervaleRPCMethod::simulatorsList, [&seen](const AmbervaleAgentCall& call) -> Result {
            seen = callerJSON(call);
            co_return AmbervaleJSON(true);
        });
    });
    dispatch(AmbervaleRPCRequest("hello", "session.hello", AmbervaleJSON::Object{{"ticket", "t"}}), 9);
    dispatch(AmbervaleRPCRequest("list", "simulators.list"), 9);
    EXPECT_EQ(actor.call([&] { return seen; }),
              memberCall("list"));
}

// Who a request acts for is what the gates found when they let it in: a
// connection forgotten while its teammate's launch is made (the host ended
// it) leaves the request the teammate's, never the owner's, and its work
// queued under the teammate's party.
TEST_F(AmbervaleAgentDispatcherTests, ARequestStaysItsTeammatesWhenTheGatesForgetTheConnectionBeforeItRuns) {
    isolation->setArmed(true);
    isolation->addTicket("t", {kDispatchedMember, "member"});
    AmbervaleJSON seen;
    const AmbervaleRPCRequest exec("exec", "scripts.exec", AmbervaleJSON::Object{{"path", "a.sh"}});
    actor.call([&] {
        server->dispatcher().route(AmbervaleRPCMethod::scriptsExec, [&seen](const AmbervaleAgentCall& call) -> Result {
            seen = callerJSON(call);
            co_return AmbervaleJSON(true);
        });
        server->gates().setPrepareTeammate([](const std::string& userID) {
            return TeammateLaunch{userID, {{"VELTO_TENANT_ID", userID}}, "/", {}};
        });
    });
    dispatch(AmbervaleRPCRequest("hello", "session.hello", AmbervaleJSON::Object{{"ticket", "t"}}), 4);
    const AmbervaleJSON answered = actor.run([&]() -> Result {
        auto& dispatcher = server->dispatcher();
        auto admitted = dispatcher.admit(exec, 4);
        server->gates().forget(4);
        co_await dispatcher.prepare(admitted);
        co_return co_await dispatcher.run(exec, admitted);
    });
    EXPECT_EQ(answered, AmbervaleJSON(true));
    EXPECT_EQ(actor.call([&] { return seen; }),
              memberCall("exec"));
}

// A teammate's program method reaches its handler only with the launch
// that confines it: without one it is refused, not run as the host.
TEST_F(AmbervaleAgentDispatcherTests, ATeammatesProgramMethodWithoutItsLaunchIsRefusedNotRunAsTheHost) {
    int runs = 0;
    const AmbervaleRPCRequest exec("exec", "scripts.exec", AmbervaleJSON::Object{{"path", "a.sh"}});
    const std::string refusal = actor.run([&]() -> boost::asio::awaitable<std::string> {
        server->dispatcher().route(AmbervaleRPCMethod::scriptsExec, [&runs](const AmbervaleAgentCall&) -> Result {
            ++runs;
            co_return AmbervaleJSON(true);
        });
        AmbervaleAgentDispatcher::Admitted admitted;
        admitted.method = AmbervaleRPCMethod::scriptsExec;
        admitted.caller = AmbervaleAgentCaller{ITeamIsolation::Claims{kDispatchedMember, "member"}, true, "teammate"};
        try {
            co_await server->dispatcher().run(exec, admitted);
        } catch (const Error& error) {
            co_return error.message();
        }
        co_return std::string("no error");
    });
    EXPECT_EQ(refusal, "scope_denied: the teammate's programs run only in its own sandbox, and none was made");
    EXPECT_EQ(actor.call([&] { return runs; }), 0);
}

TEST_F(AmbervaleAgentDispatcherTests, AnUnknownMethodIsUnknownEvenUnderIsolationWithoutATicket) {
    isolation->setArmed(true);
    try {
        dispatch(AmbervaleRPCRequest("1", "simulators.reboot"));
        FAIL() << "an unknown method was dispatched";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), -32601);
        EXPECT_EQ(error.message(), "Unknown method simulators.reboot");
    }
}

TEST_F(AmbervaleAgentDispatcherTests, SessionHelloCannotBeRoutedAway) {
    actor.call([&] {
        EXPECT_THROW(server->dispatcher().route(AmbervaleRPCMethod::sessionHello,
                                                [](const AmbervaleAgentCall&) -> Result { co_return AmbervaleJSON(); }),
                     Error);
    });
    EXPECT_EQ(dispatch(AmbervaleRPCRequest("1", "session.hello")),
              AmbervaleJSON(AmbervaleJSON::Object{{"ok", true}, {"isolation", false}}));
}

}  // namespace
}  // namespace velto
