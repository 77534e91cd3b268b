#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AgentTestSupport.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/UnprovenLogBudget.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "support/FakeTeamIsolation.hpp"
#include "support/TestSupport.hpp"

namespace velto::test {

// A running agent server on 127.0.0.1 with scripted team isolation, for
// the log, USB-share and signing methods. Subclasses route their stores in
// `routeMethods`, on the main actor, before the server starts.
class ClientMethodsFixture : public ::testing::Test {
protected:
    static constexpr const char* kPIN = "583920";

    void SetUp() override {
        AmbervaleFileLogger::setLogsFolderForTesting(logs.path());
        // The lines of clients without proof that the process's earlier tests
        // wrote spent the host's shared budget for them, faster or slower as
        // the machine runs: each test starts with it full.
        UnprovenLogBudget::shared()->refillForTesting();
        actor.start();
        actor.call([&] {
            server = std::make_shared<AmbervaleAgentServer>(actor, projects.path(), 0, isolation);
            listenOnLoopback(*server, kPIN);
            routeMethods(*server);
            server->start();
        });
        agentPort = actor.call([&] { return server->boundPort().value(); });
    }

    void TearDown() override {
        actor.call([&] {
            server->stop();
            server.reset();
        });
        actor.stop();
    }

    virtual void routeMethods(AmbervaleAgentServer&) {}

    // The reply to one request on a connection of its own.
    Json ask(const std::string& method, const Json& params = nullptr, const Json& pin = kPIN) {
        LoopbackClient client(agentPort);
        client.sendRequest(makeRequest(method, "r", params, pin));
        return client.readReply();
    }

    static std::string errorText(const Json& reply) {
        return reply.contains("error") ? reply["error"]["message"].get<std::string>() : "(no error) " + reply.dump();
    }

    TempDir logs;
    TempDir projects;
    std::shared_ptr<FakeTeamIsolation> isolation = std::make_shared<FakeTeamIsolation>(projects.path() / "Tenants");
    MainActor actor;
    std::shared_ptr<AmbervaleAgentServer> server;
    std::uint16_t agentPort = 0;
};

}  // namespace velto::test
